// zrctl: the gateway's console for Linux administrators. Writes the console
// directory and the registry values from one readable configuration, shows
// any console file, and talks to the services' control channels.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "console/DialCredential.h"
#include "platform/registry/Registry.h"
#include "tools/zrctl/Cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zr::zrctl::CliContext context{zr::ProcessRegistry(),
                                [] { return zr::console::ReadDialKeyText(zr::console::DialKeyFilePath()); }};
  try {
    return zr::zrctl::RunZrctl(args, std::cout, std::cerr, context);
  } catch (const std::exception& e) {
    // Nothing in zrctl throws on purpose; should something still do, the
    // administrator gets a message and a failure, not an abort.
    std::cerr << "zrctl: " << e.what() << "\n";
    return 1;
  }
}
