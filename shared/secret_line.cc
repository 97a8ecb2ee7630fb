// The password line reader shared by vpas's password commands and vpactl.
#include "shared/secret_line.h"

#include <termios.h>
#include <unistd.h>

namespace vpas {

// Reads one password line; on a terminal it prints the prompt, saves the terminal settings, clears
// ECHO, and after getline restores them and writes the newline the hidden Enter did not show. A
// trailing carriage return is dropped, and a last line without a newline still counts as read.
bool ReadSecretLine(std::istream& in, std::ostream& err, const std::string& prompt, bool fromTerminal,
                    std::string& out) {
  termios saved{};
  if (fromTerminal) {
    err << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  const bool ok = static_cast<bool>(std::getline(in, out));
  if (fromTerminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    err << "\n";
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok || !out.empty();
}

}  // namespace vpas
