// DHCP datagrams as the LAN's DHCP server takes them: the message reader on
// its own, and the handler answering a run of datagrams against a small
// pool through the fake socket, with time moving between them.
//
// An input is a run of records: a control byte, a length (u16
// little-endian) and the bytes. Control bits: 0x80 move the clock by the
// low six bits in seconds and let the sweep run; 0x40 the bytes are the
// options of a request from the client whose MAC ends in the first byte
// (the fixed part and the cookie are made here), else they are the whole
// datagram; 0x20 a host on the LAN answers ARP for 192.0.2.(100 + low five
// bits) from now on.
//
// What must hold whatever the datagrams: no read or write past a buffer
// (the sanitizers watch), every reply is a BOOTREPLY of at most 320 bytes
// with the cookie and a message type, and no address stands in two of the
// pool's lists (free, offered, acknowledged, leased) at once.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "base/Bytes.h"
#include "dhcp/AddressPool.h"
#include "dhcp/DhcpMessage.h"
#include "dhcp/DhcpServer.h"
#include "dhcp/FwIpMac.h"
#include "dhcp/fake_dhcp_socket.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/fake_clock.h"
#include "platform/netlink/fake_netlink.h"

namespace {

using namespace zr;
using namespace zr::dhcp;

constexpr uint32_t kLan = 0xC0000201;        // 192.0.2.1
constexpr uint32_t kFirst = 0xC0000264;      // 192.0.2.100
constexpr uint32_t kLast = 0xC0000283;       // 192.0.2.131: a pool small enough to run out

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckReply(const std::vector<uint8_t>& r) {
  if (r.size() < bootp::kFixedSize + 7 || r.size() > kMaxReplySize) Fault("reply of a wrong length");
  if (r[bootp::kOp] != bootp::kBootReply) Fault("reply is no BOOTREPLY");
  if (std::memcmp(r.data() + bootp::kFixedSize, bootp::kCookie, 4) != 0) Fault("reply without the cookie");
  if (r[bootp::kFixedSize + 4] != option::kMessageType) Fault("reply does not open with its message type");
}

void CheckLists(const AddressPool& pool) {
  std::set<uint32_t> seen;
  auto take = [&](uint32_t a) {
    if (!seen.insert(a).second) Fault("an address stands in two lists");
  };
  for (uint32_t a : pool.FreeList()) take(a);
  for (const auto& r : pool.WaitList()) take(r.address);
  for (const auto& r : pool.InureList()) take(r.address);
  std::vector<LeaseRecord> used;
  pool.CopyLeases(used);
  for (const auto& r : used) take(r.address);
}

std::vector<uint8_t> Request(uint8_t client, std::span<const uint8_t> options) {
  std::vector<uint8_t> d(bootp::kFixedSize + 4, 0);
  d[bootp::kOp] = bootp::kBootRequest;
  d[bootp::kHtype] = 1;
  d[bootp::kHlen] = bootp::kEthernetLength;
  StoreBe32(d.data() + bootp::kXid, 0x5EED0000u | client);
  const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, client};
  std::memcpy(d.data() + bootp::kChaddr, mac, 6);
  std::memcpy(d.data() + bootp::kFixedSize, bootp::kCookie, 4);
  d.insert(d.end(), options.begin(), options.end());
  if (d.size() < bootp::kMinRequest) d.resize(bootp::kMinRequest, 0);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock(100000);
  CTimer timer(clock);
  // Its slots are large and it carries nothing here (no notice thread is
  // set): one for all inputs.
  static FakeClock messagerClock(100000);
  static CMessager& messager = *new CMessager(messagerClock);
  FakeNetlink netlink;
  netlink.interfaces.push_back(FakeNetlink::Ethernet(3, "lan0", {0x0a, 0, 0, 0, 0, 1}, {{"192.0.2.1", 24}}));
  auto arpOwned = std::make_unique<FakeArpProbe>();
  FakeArpProbe& arp = *arpOwned;
  CFwIPMAC probe(std::move(arpOwned), netlink);
  AddressPool pool(clock, timer, messager);
  pool.SetRetryPause([](int) {});
  PoolSettings settings;
  settings.poolName = "fuzz";
  settings.poolStart = kFirst;
  settings.poolEnd = kLast;
  settings.poolMask = 0xFFFFFF00;
  settings.reply.lanIp = kLan;
  settings.reply.lanMask = 0xFFFFFF00;
  settings.reply.gateway = {kLan, 0, 0, 0};
  settings.reply.dns = {kLan, 0, 0, 0};
  pool.SetSettings(settings);
  HoldRecord byMac;
  byMac.name = "printer";
  byMac.address = kFirst + 20;
  byMac.mac = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x07};
  byMac.bindMac = 1;
  HoldRecord byName;
  byName.name = "scanner";
  byName.address = kFirst + 21;
  byName.hostName = "scanner";
  byName.bindName = 1;
  pool.SetHolds({byMac, byName});
  pool.SetRanges({{kFirst, kFirst + 15}, {kFirst + 16, kLast}});
  if (!probe.init(kLan)) Fault("no LAN interface for the probe");
  pool.BuildPool();
  pool.SetSweepTimer(timer.AddTimer(nullptr, 1, kOfferLifeMs, 0));
  FakeDhcpSocket socket;
  DhcpHandler handler(pool, probe, socket);

  size_t at = 0;
  while (size - at >= 3) {
    uint8_t control = data[at];
    size_t length = std::min<size_t>(LoadLe16(data + at + 1), size - at - 3);
    std::span<const uint8_t> bytes(data + at + 3, length);
    at += 3 + length;

    if (control & 0x80) {
      clock.Advance((control & 0x3F) * 1000u);
      timer.CountdownStep();
      pool.DrainLost();
      pool.Sweep();
    }
    if (control & 0x20) {
      uint32_t address = kFirst + (control & 0x1F);
      MacAddress mac{0x02, 0x00, 0x5E, 0x00, 0x99, static_cast<uint8_t>(control)};
      arp.Answer(htonl(address), mac);
    }
    std::vector<uint8_t> datagram;
    if (control & 0x40) {
      datagram = Request(bytes.empty() ? 0 : bytes[0], bytes.empty() ? bytes : bytes.subspan(1));
    } else {
      datagram.assign(bytes.begin(), bytes.end());
    }
    (void)ParseOptions(datagram);
    socket.ClearSent();
    handler.HandleDatagram(datagram);
    for (const auto& reply : socket.Sent()) CheckReply(reply);
    CheckLists(pool);
  }
  return 0;
}
