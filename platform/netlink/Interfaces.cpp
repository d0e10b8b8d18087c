/*
 * Lookups over an interface list. Mac copies at most six hardware bytes and leaves the rest zero.
 * Each FindInterface returns a pointer to the first match by linear scan, valid only while the
 * list is unchanged.
 */
#include "platform/netlink/Netlink.h"

namespace zr {

MacAddress InterfaceInfo::Mac() const {
  MacAddress mac{};
  for (size_t i = 0; i < mac.size() && i < hwLength; ++i) mac[i] = hwAddress[i];
  return mac;
}

const InterfaceInfo* FindInterface(const std::vector<InterfaceInfo>& list, std::string_view name) {
  for (const InterfaceInfo& info : list)
    if (info.name == name) return &info;
  return nullptr;
}

const InterfaceInfo* FindInterface(const std::vector<InterfaceInfo>& list, uint32_t ifindex) {
  for (const InterfaceInfo& info : list)
    if (info.ifindex == ifindex) return &info;
  return nullptr;
}

}  // namespace zr
