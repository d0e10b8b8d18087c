/*
 * Lists the four packaged programs with their service names and turns each into a unit file named
 * after its unitName, through the same ServiceUnitSpec and UnitFileText that an install uses.
 */
#include "packaging/PackageUnits.h"

#include "dhcp/DhcpService.h"
#include "dialer/DialService.h"
#include "firewall/FirewallService.h"
#include "nat/core/NatService.h"

namespace zr::pkg {

std::vector<PackagedProgram> PackagedPrograms() {
  return {
      {"ZRNat", &nat::kNatServiceNames},
      {"Firewall", &fw::kFirewallServiceNames},
      {"LanDhcp", &dhcp::kDhcpServiceNames},
      {"LineDialSvc", &dial::kDialServiceNames},
  };
}

Result<std::vector<PackagedUnit>> PackageUnits(const std::string& sbinDir) {
  std::vector<PackagedUnit> units;
  for (const PackagedProgram& p : PackagedPrograms()) {
    auto text = UnitFileText(ServiceUnitSpec(*p.names, sbinDir + "/" + p.program, ""));
    // The first failing program stops the build, and its name prefixes the error text.
    if (!text) return Error{text.error().code, std::string(p.program) + ": " + text.error().text};
    units.push_back({std::string(p.names->unitName) + ".service", std::move(*text)});
  }
  return units;
}

}  // namespace zr::pkg
