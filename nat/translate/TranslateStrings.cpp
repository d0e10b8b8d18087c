#include "nat/translate/TranslateStrings.h"

#include <cstdint>
#include <cstdio>

namespace zr::nat {

namespace {
// 125 has no English text in the console's table, and 126 no Chinese one;
// each borrows a rendering of the other so that no language logs an empty
// line.
constexpr StringEntry kEntries[] = {
    {122, "SNAT %s try connect local port %d!", "SNAT %s 企图连接本机端口 %d!"},
    {123, "Found lawless IP %s!", "检测到非法IP %s!"},
    {125, "SNAT %s: the number of connections exceeds the preset value! Possibly an attack by a virus on the LAN.",
     "SNAT %s 连接数已超出预定值! 可能受到来自内网病毒的攻击。"},
    {126, "DNAT %s try connect local %s port %d!", "DNAT %s try connect local %s port %d!"},
    {134, "can not get the ip's MAC address, please confirm the computer which bind the ip have been started !",
     "获得%s的MAC地址失败，该计算机可能关机或该IP不存在!"},
};
}  // namespace

const StringTable& TranslateStrings() {
  static const StringTable table(kEntries);
  return table;
}

const char* FormatAddress(uint32_t address) {
  thread_local char buffers[10][16];
  thread_local unsigned next = 0;
  char* out = buffers[next];
  next = (next + 1) % 10;
  std::snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return out;
}

}  // namespace zr::nat
