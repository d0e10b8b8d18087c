/*
 * Holds the DHCP string table and formats its entries for notices and the log. DhcpStrings builds
 * the table once from the static entries on the first call. NotifyDhcpString shows an entry as it
 * stands, while LogDhcpString formats it with the caller's arguments and logs the result.
 */
#include "dhcp/DhcpStrings.h"

#include <cstdarg>
#include <cstdio>

#include "platform/notify/Notify.h"
#include "runtime/Logging.h"

namespace zr::dhcp {

namespace {
// The console's texts, spelling included.
constexpr StringEntry kEntries[] = {
    {102, "Listen the port %d failed,check the port,please", "监听端口%d失败,请检查端口是否被占用"},
    {103, "Read the information of register failed", "读取注册信息错误"},
    {104, "Read the file of DHCP.ini failed,check the file,please", "读取配置文件DHCP.ini失败,请检查文件是否丢失"},
    {108, "DHCP service", "DHCP服务"},
    {109, "Not specify the Lan IP or subnet mask,Input them first,please!", "没有配置内网IP或子网掩码,请先进行系统配置!"},
    {110, "Read the file of ZRCtrl.ini failed,check the file,please",
     "读取配置文件ZRCtrl.ini失败,请该文件可能丢失或损坏"},
    {111, "Listen the port %d failed,check the port,please", "监听端口%d失败,请检查端口是否被占用"},
    {112, "Lanch the thread of communication with Ctrl failed", "启动同控制台通讯线程失败"},
    {113, "Specify the range of assignable IP first,please!", "请先配置可分配的IP范围"},
    {114, "Hold IP %d.%d.%d.%d is allready used by the computer with the MAC 0x%02x-%02x-%02x-%02x-%02x-%02x",
     "保留的IP地址%d.%d.%d.%d已经被MAC地址为0x%02x-%02x-%02x-%02x-%02x-%02x的计算机占用"},
    {115, "There is no free IP!", "没有可分配的空闲IP!"},
    {116, "Read the file of DhcpHold.DAT failed,check the file,please", "读取文件DhcpHold.DAT失败,请检查文件是否丢失"},
    {117, "Read the file of DhcpIP.DAT failed,check the file,please", "读取文件DhcpIP.DAT失败,请检查文件是否丢失"},
};
}  // namespace

const StringTable& DhcpStrings() {
  // A function-local static is constructed once, on the first call, even when several threads
  // reach it together.
  static const StringTable table(kEntries);
  return table;
}

void NotifyDhcpString(const char* caption, int id, unsigned icon) {
  Notify(caption, DhcpStrings().Load(id), icon);
}

void LogDhcpString(int level, int id, ...) {
  // The format is one of the table's own texts, never outside input.
  char text[1024] = {};
  va_list args;
  va_start(args, id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, DhcpStrings().Load(id), args);
#pragma GCC diagnostic pop
  va_end(args);
  // The text goes through "%s" so that a percent sign in it is not read as a format again; the
  // site id is derived from the string id.
  LogAtSite(LogSiteId("dhcp/DhcpStrings", static_cast<uint32_t>(id)), level, "%s", text);
}

}  // namespace zr::dhcp
