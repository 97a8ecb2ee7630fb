// vpas: the Vexlor Print Admin server program.
#include <malloc.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_stack.h"
#include "server/host/server_main.h"

int main(int argc, char** argv) {
  // before the first thread: hundreds of session threads need no 8 MiB stacks,
  // and no malloc arena each, whose freed pages would stay resident
  vpas::platform::SetDefaultThreadStack(vpas::platform::kServerThreadStack);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  return vpas::host::RunServer(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
