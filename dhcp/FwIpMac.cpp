/*
 * Finds the LAN interface and asks the ARP probe about one address at a time. init must succeed
 * before Ask, which otherwise reports kFailed. GetReMoteIPMAC only converts the address and
 * collapses the three answers to yes or no.
 */
#include "dhcp/FwIpMac.h"

#include <arpa/inet.h>

#include <cerrno>

namespace zr::dhcp {

Result<LanLink> FindLanLink(Netlink& netlink, uint32_t lanIp) {
  auto list = netlink.ListInterfaces();
  if (!list) return list.error();
  // The interface addresses are compared in network order, so the host-order lanIp is converted
  // once.
  const uint32_t wanted = htonl(lanIp);
  for (const InterfaceInfo& i : *list) {
    for (const InterfaceAddress& a : i.addresses) {
      if (a.address == wanted) return LanLink{i.ifindex, i.name};
    }
  }
  return MakeError(ENODEV, "no interface holds the LAN address");
}

CFwIPMAC::CFwIPMAC(std::unique_ptr<ArpProbe> probe, Netlink& netlink) : probe_(std::move(probe)), netlink_(netlink) {}

bool CFwIPMAC::init(uint32_t lanIp) {
  // Cleared first so that a failed re-init leaves Ask refusing rather than using an old link.
  ready_ = false;
  if (!probe_) return false;
  auto link = FindLanLink(netlink_, lanIp);
  if (!link) return false;
  link_ = *link;
  ready_ = true;
  return true;
}

ProbeAnswer CFwIPMAC::Ask(uint32_t ip, Mac& mac) {
  if (!ready_) return ProbeAnswer::kFailed;
  ArpRequest request;
  request.ifindex = link_.ifindex;
  request.target = htonl(ip);
  request.sender = 0;
  request.timeoutMs = kProbeTimeoutMs;
  request.attempts = kProbeAttempts;
  auto answer = probe_->Probe(request);
  if (answer) {
    mac = *answer;
    return ProbeAnswer::kAnswered;
  }
  // Only ETIMEDOUT counts as silence; any other error means the probe failed, not that the address
  // is free.
  return answer.error().code == ETIMEDOUT ? ProbeAnswer::kSilent : ProbeAnswer::kFailed;
}

bool CFwIPMAC::GetReMoteIPMAC(uint32_t ipNetworkOrder, Mac& mac) {
  return Ask(ntohl(ipNetworkOrder), mac) == ProbeAnswer::kAnswered;
}

}  // namespace zr::dhcp
