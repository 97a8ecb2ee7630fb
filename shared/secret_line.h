// Reading a password line from standard input, without echo when it is a terminal.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace vpas {

// Reads one line from `in` into `out` (a trailing "\r" dropped). When
// `fromTerminal`, `prompt` goes to `err` first and standard input's echo is
// off while the line is typed. False when nothing could be read.
bool ReadSecretLine(std::istream& in, std::ostream& err, const std::string& prompt, bool fromTerminal,
                    std::string& out);

}  // namespace vpas
