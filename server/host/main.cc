// vpas: the Vexlor Print Admin server program.
#include <string>
#include <vector>

#include "server/host/server_main.h"

int main(int argc, char** argv) {
  return vpas::host::RunServer(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
