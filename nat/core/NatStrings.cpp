/*
 * Holds the engine's messages, each an id with an English and a Chinese text, in one StringTable
 * built on first use. It also logs the text of an id.
 */
#include "nat/core/NatStrings.h"

namespace zr::nat {

namespace {
// The texts are the console's; their spelling is kept as the console shows it.
constexpr StringEntry kEntries[] = {
    {102, "RU Rozi ini file no found! Please first check RU Rozi Config.(ErrCode=4000)\n",
     "ZR 控制台的ini路径没有找着! 请检查ZR 控制台的设置.(错误号4000)\n"},
    {103, "Donn't config Zedudera.\nSpecify inside adapter error!(ErrCode=4001)\n",
     "内网网卡的配置有误! 或者没有配置Zedudera,请检查属性.(错误号4001)\n"},
    {104, "Adapter Error!(ErrCode=4002)\n", "网卡没有配置好(错误号4002).\n"},
    {105, "Outside adapter invalid!(ErrCode=4003)\n",
     "外网网卡无效! 如果是拨号, 请检查连接是否正常.(错误号4003)\n"},
    {106, "Outside adapter's gateway invalid!(ErrCode=4004)\n",
     "取外网网卡的网关(%s)MAC地址出错!\n该网关不可用! 请重新配置外网网卡.(错误号4004)\n"},
    {107, "DNAT rule file error!(ErrCode=4005)\n", "DNAT的规则文件被损坏! 请在控制台下重新配置.(错误号4005)\n"},
    {108, "NAT already run!(ErrCode=4006)\n", "NAT服务已经启动!(错误号4006)\n"},
    {109, "NAT service not init!(ErrCode=4007)\n", "NAT 驱动无法初始化!(错误号4007)\n"},
    {110, "Get adapter's MAC error!(ErrCode=4008)\n", "取网卡MAC地址出错!(错误号4008)\n"},
    {111, "Inside adapter hasn't ip address!(ErrCode=4009)\n", "内网网卡没有指定ip地址!(错误号4009)\n"},
    {112, "Inside adapter's ip invalid!(ErrCode=4010)\n", "控制台指定的内网网卡的ip地址是无效的!(错误号4010)\n"},
    {113, "Specify inside ip not found.(ErrCode=4011)\n",
     "指定的内网ip在配置文件中没有找到! 请重新配置.(错误号4011)\n"},
    {114, "Specify sub mask not found.(ErrCode=4012)\n",
     "指定的内网子网掩码在配置文件中没有找到!请重新配置.(错误号4012)\n"},
    {115, "Specify DNS error!(ErrCode=4013)\n", "对外网卡的DNS Server出错!(错误号4013)\n"},
    {116, "Inside adapter can't same with outside adapter.(ErrCode=4014)\n",
     "内网网卡和外网网卡不能是同一个!(错误号4014)\n"},
    {117, "Specify IP and sub mask invalid!(ErrCode=4015)\n", "内网ip地址或内网子网掩码无效! 请检查.(错误号4015)\n"},
    {118, "Other error!(ErrCode=4999)\n", "...(错误号4999)"},
    {119, "Outside adapter's Gateway invalid!(ErrCode=4016)\n",
     "外网网卡的默认网关配置错误, 请修改该网卡的属性.(错误号4016)\n"},
    {127, "Bind Ip with MAC file error!", "读MAC IP绑定文件失败, 请重新生成."},
    {129, "Ovant ini file error!", "读取控制台ini文件出错!"},
    {131, "the whole day.", "全天"},
    {132, "No WAN adapter.", "没有一个外网网卡"},
};
}  // namespace

// A function-local static, built once on the first call; C++ makes that first initialization safe
// even when several threads call at once.
const StringTable& NatStrings() {
  static const StringTable table(kEntries);
  return table;
}

}  // namespace zr::nat

#include "runtime/Logging.h"

namespace zr::nat {

// The text is passed through "%s", so a '%' in it (like the "%s" in the Chinese text of id 106) is
// printed as it stands and not read as a format. The shown ids 102..132 map to sites
// 0x7A000066..0x7A000084.
void LogNatString(int id) {
  // Site numbers of string ids stay clear of the hashed file/line sites by
  // living in their own small range.
  LogAtSite(0x7A000000u + static_cast<uint32_t>(id), 0, "%s", NatStrings().Load(id));
}

}  // namespace zr::nat
