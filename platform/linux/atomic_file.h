// Replacing a file whole so that a crash or a full disk leaves either the old or the new text, never a mix.
#pragma once

#include <string>
#include <string_view>

namespace vpas::platform {

// Writes data to path.tmp, fsyncs it, renames it over path and fsyncs the
// directory. False with `error` set on any failure; path is then unchanged and
// the temporary file removed.
bool WriteFileAtomically(const std::string& path, std::string_view data, std::string& error);

}  // namespace vpas::platform
