// Local date-time text.
#include "shared/date_time_text.h"

#include <ctime>

namespace vpas {

std::string DateTimeText(std::chrono::system_clock::time_point moment) {
  std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  localtime_r(&t, &local);
  char text[128];
  // strftime returns 0 when the text would not fit in 128 bytes, so such a moment yields an empty
  // string.
  size_t n = std::strftime(text, sizeof text, "%x %X", &local);
  return std::string(text, n);
}

}  // namespace vpas
