// vpas: the Vexlor Print Admin server program.
#include <malloc.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/thread_stack.h"
#include "server/host/server_main.h"
#include "server/monitor/render_child.h"

int main(int argc, char** argv) {
  // a picture child renders one file and exits: no settings, log, lock file or database of the server's
  if (argc > 1 && std::string_view(argv[1]) == vpas::monitor::kRenderPictureSwitch) {
    return vpas::monitor::RenderPictureMain(argc, argv);
  }
  // before the first thread: hundreds of session threads need no 8 MiB stacks,
  // and no malloc arena each, whose freed pages would stay resident
  vpas::platform::SetDefaultThreadStack(vpas::platform::kServerThreadStack);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  return vpas::host::RunServer(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
