// Where a CUPS scheduler keeps a job's documents: the RequestRoot of its configuration and the file names under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vpas::platform {

inline constexpr std::string_view kDefaultRequestRoot = "/var/spool/cups";

// The RequestRoot directive of a cups-files.conf text (cupsd.conf before
// CUPS 1.6): directive names ignore case, '#' starts a comment line, the
// last directive counts; the default when there is none.
std::string CupsRequestRoot(std::string_view configText);

// The file that holds document `document` of job `jobId`: "<root>/d00042-001".
std::string CupsDocumentFile(std::string_view requestRoot, uint32_t jobId, int document = 1);

}  // namespace vpas::platform
