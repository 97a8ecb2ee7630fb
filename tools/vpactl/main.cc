// The vpactl program: the administrator's command line for a running vpas.
#include <iostream>
#include <string>
#include <vector>

#include "tools/vpactl/vpactl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vpas::vpactl::Run(args, std::cin, std::cout, std::cerr);
}
