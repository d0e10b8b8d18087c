// ZRNat: the NAT engine of the gateway.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "nat/core/DriverLinkLinux.h"
#include "nat/core/EnginePacketThreads.h"
#include "nat/core/NatProgram.h"
#include "nat/core/NatService.h"
#include "nat/core/NatStrings.h"
#include "platform/clock/Clock.h"
#include "platform/ras/PppdRemoteAccess.h"
#include "platform/shm/SharedRunFlags.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

using namespace zr;
using namespace zr::nat;

// Prints the usage and exits 0 on a help request. Otherwise it sets up logging and the run flags,
// builds the NatProgram and returns the code of NatService's command-line handling.
int main(int argc, char** argv) {
  // Asking for help opens nothing: no log socket, no shared run flags.
  if (ParseHostCommandLine(argc, argv, false).operation == HostOperation::Help) {
    std::fputs(HostUsage(kNatServiceNames, argv[0]).c_str(), stdout);
    return 0;
  }
  LogRelayClient log;
  {
    ConsoleConfig config(NatStrings());
    int32_t port = 0;
    bool found = config.Open() && config.GetInt("ServicePort", "LogsUDPPort", port);
    // The port comes from the console config. When it is missing or outside 1..65535 (0 or 70000,
    // say), kDefaultLogPort is used, always on 127.0.0.1.
    log.SetUDPPort(found && port > 0 && port <= 65535 ? static_cast<unsigned>(port) : kDefaultLogPort, "127.0.0.1");
  }
  log.Init();
  log.SetDebugPid(4);
  SetLogModule(kModuleNat);
  SetLogClient(&log);

  std::unique_ptr<SharedRunFlags> sharedFlags;
  if (auto opened = OpenSharedRunFlags(DefaultRunFlagsName())) sharedFlags = std::move(opened.value());
  LocalRunFlags localFlags;
  // When the shared run flags cannot be opened, process-local words stand in, and the program
  // still runs.
  RunFlagWords& flags = sharedFlags ? sharedFlags->Words() : localFlags.Words();

  NatProgramSettings settings;
  if (const char* dir = std::getenv("ZR_RESOLV_DIR")) settings.dnsSettingsDir = dir;
  // pppd's link files are where the dialer looks for them.
  settings.pppRunDir = PppdSettingsFromEnvironment().runDir;
  // Any value of ZR_QUEUE_GSO but "0" turns aggregates on; leaving it unset keeps the setting's
  // default.
  if (const char* gso = std::getenv("ZR_QUEUE_GSO")) settings.aggregates = std::string(gso) != "0";
  NatProgram program(flags.natThreadsRunning, ProcessClock(), settings);

  NatService service(NatServiceParts{&program.Driver(), &program.Threads(), &flags,
                                     [&program](NatManager&) { return program.Hooks(); }});
  int code = service.ParseCommandLine(argc, argv);
  // The log client is unset before `log` is destroyed at the end of main, so nothing logs through
  // a dangling pointer.
  SetLogClient(nullptr);
  return code;
}
