// What the DHCP service's tests share: a clock that threads may read while
// the test moves it, a console directory with the service's four files, and
// Dhcp4Client, which speaks DHCP to a handler or a server through the fake
// socket and reads the replies back.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/AddressText.h"
#include "console/DhcpFiles.h"
#include "dhcp/DhcpMessage.h"
#include "dhcp/DhcpServer.h"
#include "dhcp/fake_dhcp_socket.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/Clock.h"
#include "platform/netlink/fake_netlink.h"

namespace zr::dhcp::test {

uint32_t Ip(const char* dotted);
Mac MacOf(uint8_t last, uint8_t first = 0x02);

class SharedClock final : public Clock {
 public:
  uint32_t TickMs() const override { return tick_.load(); }
  std::time_t Now() const override { return 1700000000 + tick_.load() / 1000; }
  void Advance(uint32_t ms) { tick_ += ms; }

 private:
  std::atomic<uint32_t> tick_{100000};
};

// A console directory in a fresh temporary folder.
struct ConsoleFiles {
  std::string lanIp = "192.0.2.1";
  std::string lanMask = "255.255.255.0";
  std::string poolStart = "192.0.2.100", poolEnd = "192.0.2.199";
  std::vector<std::string> gateways{"192.0.2.1"}, dns{"192.0.2.1"}, wins;
  std::vector<console::DhcpRange> ranges;
  std::vector<console::HoldRecord> holds;
  bool writeDhcpIni = true, writeConsoleIni = true, writeHold = true, writeRange = true;

  // Writes the files into a new directory; returns it with its trailing '/'.
  std::string Write() const;
};
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string MakeTempDir();

struct Reply {
  uint8_t op = 0;
  uint8_t type = 0;       // option 53
  uint32_t yiaddr = 0;
  uint32_t xid = 0;
  Mac chaddr{};
  std::vector<uint8_t> codes;  // the option codes in their order, end included
  uint32_t serverId = 0, mask = 0, lease = 0;
  std::vector<uint32_t> routers, dns, wins;
  size_t length = 0;
};
std::optional<Reply> DecodeReply(const std::vector<uint8_t>& bytes);

// Datagrams of one client, and the exchanges of RFC 2131 against a handler.
class Dhcp4Client {
 public:
  Dhcp4Client(Mac mac, std::string hostName = "") : mac_(mac), hostName_(std::move(hostName)) {}

  std::vector<uint8_t> Discover() const;
  // SELECTING: ciaddr 0, option 50 and (when serverId) option 54.
  std::vector<uint8_t> RequestSelecting(uint32_t address, uint32_t serverId) const;
  // RENEWING / REBOOTING with the address in ciaddr.
  std::vector<uint8_t> RequestRenewing(uint32_t ciaddr) const;
  std::vector<uint8_t> Release(uint32_t ciaddr) const;
  std::vector<uint8_t> Decline(uint32_t address) const;
  // Any message with the given options after the cookie.
  std::vector<uint8_t> Message(uint8_t type, uint32_t ciaddr, const std::vector<uint8_t>& extraOptions) const;

  // Sends to the handler and returns the reply it broadcast, if any.
  std::optional<Reply> Exchange(DhcpHandler& handler, FakeDhcpSocket& socket, const std::vector<uint8_t>& request);
  // DISCOVER, OFFER, REQUEST, ACK; the acknowledged address or nothing.
  std::optional<uint32_t> DoDora(DhcpHandler& handler, FakeDhcpSocket& socket, uint32_t serverId);

  const Mac& mac() const { return mac_; }
  uint32_t xid() const { return xid_; }

 private:
  Mac mac_;
  std::string hostName_;
  uint32_t xid_ = 0x1234abcd;
};

// A handler over a pool built from files, with fakes around it: the usual
// fixture of the message-handling tests.
struct HandlerRig {
  explicit HandlerRig(const ConsoleFiles& files, MessageThread* notify = nullptr);
  SharedClock clock;
  CTimer timer{clock};
  CMessager messager{clock};
  FakeNetlink netlink;
  FakeArpProbe* arp = nullptr;  // owned by probe
  std::unique_ptr<CFwIPMAC> probe;
  AddressPool pool{clock, timer, messager};
  FakeDhcpSocket socket;
  std::unique_ptr<DhcpHandler> handler;
  std::string dir;
  bool loaded = false;

  // Lets the sweep run once: the timer's fired flag is raised by moving
  // the clock a whole period.
  void SweepAfter(uint32_t ms);
};

}  // namespace zr::dhcp::test
