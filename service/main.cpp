// The tolvane executable: start-up and serving live in the service library.
#include <iostream>
#include <string_view>
#include <vector>

#include "service/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return tolvane::runService(args, std::cerr);
}
