// Page counts of PDF spool files, read with qpdf.
//
// Design note. The count is the number of leaves of the document's page tree
// as qpdf lists them; the /Count entries are not believed, so a lying /Count
// changes nothing. qpdf repairs what it can (a broken cross-reference table is
// rebuilt by scanning the file), and a file it cannot open, that is not a PDF,
// that needs a password, or whose page tree loops or is deeper than any real
// one, counts -1. The decoded data a file may ask for (its object and
// cross-reference streams) is limited in proportion to the file's size, so a
// few bytes cannot ask for gigabytes. Any error from qpdf gives -1; a count
// that would pass the int32 range stays at its largest value.
//
// Every function may run on any thread: none keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vpas::monitor {

// The pages of the PDF file at `path`; -1 when it is missing, empty, not a
// regular file, or cannot be counted (see above).
int32_t CountPdfPages(const std::string& path);

// The same count over a PDF held in memory.
int32_t CountPdfPagesIn(std::string_view bytes);

}  // namespace vpas::monitor
