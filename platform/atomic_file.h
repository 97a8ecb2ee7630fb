// Replacing a file whole so that a crash or a full disk leaves either the old or the new text, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vpas::platform {

// Writes data to a fresh temporary file beside path, fsyncs it, renames it over
// path and fsyncs the directory. The new file keeps the mode of the one it
// replaces (and its owner when root writes it, so that an administrator's edit
// does not take the file from the service account); a new file gets newFileMode.
// False with `error` set on any failure; path is then unchanged and the
// temporary file removed. Thread-safe: each call has its own temporary file.
bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t newFileMode, std::string& error);

}  // namespace vpas::platform
