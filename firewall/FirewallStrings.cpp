/*
 * Holds the firewall's numbered texts in a constant array, each in an English and a Chinese form.
 * The array is wrapped in a single StringTable, through which FwText looks texts up by the ids of
 * FirewallStrings.h.
 */
#include "firewall/FirewallStrings.h"

namespace zr::fw {

namespace {
// The texts are the console's own, spelling included: support staff search
// for them as they stand.
constexpr StringEntry kEntries[] = {
    {105, "Unable to  read firewall rule file!", "读规则文件出错!"},
    {106, "Allocate memory failed!", "内存分配失败!"},
    {107, "Creat Windows socket failed!", "创建Socket失败!"},
    {108, "Socket listen failed!", "Socket监听出错!"},
    {110,
     "%s rule %s become effective,rule description %s ,this IP packet will be: %s,Source  IP address:%s,"
     "destination IP address:%s,Source Port:%u,destination port:%u\r\n",
     "%s 规则 %s 生效,规则描述 %s ,数据包被 %s,源 IP：%s,目标 IP：%s,源端口：%u,目标端口：%u\r\n"},
    {111,
     "ICMP rule %s become effective,rule description %s ,this IP Packet will be:%s,Source IP address:%s,"
     "destination IP address:%s,ICMP tyep:0x%d,ICMP code=0x%x\r\n",
     "ICMP规则 %s 生效,规则描述 %s ,数据包被 %s,源 IP：%s,目标IP：%s,ICMP类型代码=0x%d,ICMP标识代码=0x%x\r\n"},
    {112, "Rejected", "拒绝"},
    {113, "Passed", "放行"},
    {117, "Firewall service already run!", "已经有一个防火墙的服务程序在运行。"},
    {118,
     "Firewall workd abnormality.Please comfirm:\n1.Network property config in console is right.\n"
     "2.IP filter not bind to you selected network adapter in console!\n",
     "防火墙不能正常运行。可能由于如下原因：\n1、您没有在控制台配置正确的网卡信息。\n"
     "2、您在控制台配置选择的网卡没有在邦定ZEDudera。\n"},
    {119, "Firewall driver can't be load.Please check whetehr is Installed!",
     "防火墙驱动程序未正常加载，请检查驱动是否安装!"},
    {122, "Firewall", "防火墙"},
};
}  // namespace

// A function-local static is built once, on the first call, and C++ makes that first
// initialisation thread-safe. kEntries is constant static data, so it outlives the table whatever
// the table keeps of it.
const StringTable& FirewallStrings() {
  static const StringTable table(kEntries);
  return table;
}

}  // namespace zr::fw
