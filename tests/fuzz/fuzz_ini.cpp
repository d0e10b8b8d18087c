// The console's ini reader over any text, with every lookup the services
// make: the sections and keys the file holds, and the catalogue's numbers.
// A lookup answers with the first entry of the first section of that name,
// as the console's reader does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"

using namespace zr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IniFile ini;
  ini.LoadText(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto& sections = ini.Sections();
  for (size_t s = 1; s < sections.size(); ++s) {
    const IniSection& section = sections[s];
    int found = ini.FindSection(section.name);
    if (found < 1 || static_cast<size_t>(found) > s || sections[static_cast<size_t>(found)].name != section.name) std::abort();
    for (const IniEntry& e : section.entries) {
      if (e.isNote) continue;
      std::string value = ini.GetString(section.name, e.key);
      // The first section of the name answers, with its first such key.
      const IniSection& first = sections[static_cast<size_t>(found)];
      int k = ini.FindKey(found, e.key);
      if (k >= 0 ? value != first.entries[static_cast<size_t>(k)].value : !value.empty()) std::abort();
      int32_t i = 0;
      uint32_t u = 0;
      std::string v;
      (void)ini.GetInt(section.name, e.key, i);
      (void)ini.GetUInt(section.name, e.key, u);
      (void)ini.GetValue(section.name, e.key, v);
      (void)ini.GetIntOrZero(section.name, e.key);
      (void)ini.GetUIntOrZero(section.name, e.key);
      (void)ini.GetBool(section.name, e.key);
      for (ini::Reader reader : {ini::Reader::Int, ini::Reader::UInt, ini::Reader::IntOrZero, ini::Reader::UIntOrZero}) {
        (void)ini::ReadNumber(ini, section.name.c_str(), e.key, reader, 7);
      }
    }
  }
  for (const ini::NumberSetting* setting :
       {&ini::kNatNatport, &ini::kNatLogsUdpPort, &ini::kFwLogsUdpPort, &ini::kFwFwport, &ini::kDhcpDhcpPort,
        &ini::kDhcpCtrport, &ini::kNatFtpListen, &ini::kNatFtpConnect, &ini::kNatPortForUdpConnect,
        &ini::kNatUnloggedCount, &ini::kFwSetLevel, &ini::kNatLanIp, &ini::kNatLanIpMask, &ini::kDhcpLanIp,
        &ini::kDhcpLanIpMask, &ini::kNatBankWidthAssignType}) {
    (void)ini::ReadNumber(ini, *setting);
  }
  return 0;
}
