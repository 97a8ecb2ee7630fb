// Writing a whole buffer to a file descriptor through short writes and interrupted calls.
#pragma once

#include <string_view>

namespace vpas::platform {

// Writes every byte of data to fd, retrying short writes and EINTR. False on
// the first failing write with errno telling why (EIO for a write that took
// nothing); the bytes before it may have been written.
bool WriteAll(int fd, std::string_view data);

}  // namespace vpas::platform
