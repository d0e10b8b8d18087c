// The zrctl command line:
//   zrctl apply CONFIG [--dir DIR] [--root DIR] [--check]
//   zrctl show PATH [--kind KIND] [--reveal-credentials]
//   zrctl nat status|restart|reload-policy|reload-binding|url-report on|off|traffic|diag LETTER
//   zrctl fw status|reload-rules|reload-qos
//   zrctl dhcp leases|watch [--seconds N]
// Channel commands take --port N, --report-port N, --dir DIR (whose
// ZRCtrl.ini names the ports; else the one "inipath" names, else the
// defaults) and --timeout MS.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "tools/zrctl/ConfigSchema.h"

namespace zr::zrctl {

struct CliContext {
  Registry& registry;
  KeyTextSource keyText;  // the dialer's key text, asked for only when needed
};

// The exit status: 0 done, 1 failed (the reason on err), 2 wrong usage.
int RunZrctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CliContext& context);

}  // namespace zr::zrctl
