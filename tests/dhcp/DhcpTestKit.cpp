/*
 * Implements the shared DHCP test helpers. These are builders for addresses and MACs, temporary
 * console directories that a gtest environment removes at the end of the run, and writers for the
 * two ini files and two record files the pool loads. They also include a decoder of server
 * replies, a client that composes BOOTP/DHCP requests and drives a handler through the fake
 * socket, and the HandlerRig fixture. In HandlerRig the order matters: files are written first,
 * then the settings are loaded. The probe is initialized with the LAN address from those settings,
 * then the hold and range files are read, and the pool is built only when every step succeeded.
 */
#include "tests/dhcp/DhcpTestKit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "base/Bytes.h"

namespace zr::dhcp::test {

// Throws rather than returning 0, so a mistyped address stops the test instead of silently meaning
// 0.0.0.0.
uint32_t Ip(const char* dotted) {
  auto v = console::ParseIpv4(dotted);
  if (!v) throw std::invalid_argument(dotted);
  return *v;
}

// Only the first and last bytes vary, so tests tell clients apart by `last`.
Mac MacOf(uint8_t last, uint8_t first) { return Mac{first, 0x00, 0x5e, 0x00, 0x53, last}; }

namespace {
// The console directories of the run, removed when the tests end.
class TempDirs final : public ::testing::Environment {
 public:
  void Add(std::string dir) {
    // Locked because Add may be called from more than one thread; TearDown reads the list after
    // the tests have ended.
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  void TearDown() override {
    // Removal errors are ignored, so a directory already gone does not fail the run.
    std::error_code ignored;
    for (const auto& d : dirs_) std::filesystem::remove_all(d, ignored);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};
// Registered during static initialization; gtest takes ownership of the environment and runs its
// TearDown once after all tests.
TempDirs* const g_tempDirs = static_cast<TempDirs*>(::testing::AddGlobalTestEnvironment(new TempDirs));
}  // namespace

namespace {
constexpr char kTempPrefix[] = "/tmp/zr-dhcp-test-";
}  // namespace

std::string MakeTempDir() {
  // mkdtemp replaces the XXXXXX in place, so the name must be a writable array; its prefix matches
  // kTempPrefix, which WriteBytes checks.
  char name[] = "/tmp/zr-dhcp-test-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
  g_tempDirs->Add(name);
  return name;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Console files are written into the run's own temporary folders only: a
  // directory left empty would put "DhcpHold.DAT" into whatever folder the
  // tests were started from.
  if (path.rfind(kTempPrefix, 0) != 0) {
    ADD_FAILURE() << "console file outside a test folder: " << path;
    return;
  }
  // Truncates, so the pool tests can overwrite a file the rig already wrote.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ConsoleFiles::Write() const {
  std::string dir = MakeTempDir() + "/";
  // The ini files hold addresses as decimal numbers of the host-order value; Ip throws on
  // malformed text.
  auto number = [](const std::string& dotted) { return std::to_string(Ip(dotted.c_str())); };
  if (writeDhcpIni) {
    std::ofstream ini(dir + "DHCP.ini");
    ini << "[DHCP]\nIPPoolName=office\n";
    // An empty pool start or end is written as 0; with both at 0 the pool refuses the settings
    // with kStrNoRange.
    ini << "IPPoolStart=" << (poolStart.empty() ? "0" : number(poolStart)) << "\n";
    ini << "IPPoolEnd=" << (poolEnd.empty() ? "0" : number(poolEnd)) << "\n";
    ini << "IPPoolMask=" << number("255.255.255.0") << "\n";
    for (size_t i = 0; i < gateways.size(); ++i) ini << "IPPoolGetWay_" << i + 1 << "=" << number(gateways[i]) << "\n";
    for (size_t i = 0; i < dns.size(); ++i) ini << "IPPoolDns_" << i + 1 << "=" << number(dns[i]) << "\n";
    for (size_t i = 0; i < wins.size(); ++i) ini << "IPPoolWins_" << i + 1 << "=" << number(wins[i]) << "\n";
  }
  if (writeConsoleIni) {
    std::ofstream ini(dir + "ZRCtrl.ini");
    ini << "[CtrSysinfo]\n";
    ini << "LanIP=" << (lanIp.empty() ? "0" : number(lanIp)) << "\n";
    ini << "LanIPmask=" << (lanMask.empty() ? "0" : number(lanMask)) << "\n";
  }
  // The hold writer returns a result that is dereferenced here without a check, while the range
  // writer returns the bytes directly.
  if (writeHold) WriteBytes(dir + "DhcpHold.DAT", *console::WriteDhcpHoldFile(holds));
  if (writeRange) WriteBytes(dir + "DhcpIP.DAT", console::WriteDhcpRangeFile(ranges));
  return dir;
}

std::optional<Reply> DecodeReply(const std::vector<uint8_t>& b) {
  // At least the fixed BOOTP fields plus the 4-byte cookie, or there is nothing to decode.
  if (b.size() < bootp::kFixedSize + 4) return std::nullopt;
  Reply r;
  r.length = b.size();
  r.op = b[bootp::kOp];
  r.xid = LoadBe32(b.data() + bootp::kXid);
  r.yiaddr = LoadBe32(b.data() + bootp::kYiaddr);
  std::memcpy(r.chaddr.data(), b.data() + bootp::kChaddr, 6);
  // Options are read only after the magic cookie matches.
  if (std::memcmp(b.data() + bootp::kFixedSize, bootp::kCookie, 4) != 0) return std::nullopt;
  auto addresses = [](const uint8_t* p, size_t n) {
    std::vector<uint32_t> list;
    for (size_t i = 0; i + 4 <= n; i += 4) list.push_back(LoadBe32(p + i));
    return list;
  };
  // Walks code-length-value options; the end code is recorded in codes and then stops the walk.
  for (size_t at = bootp::kFixedSize + 4; at < b.size();) {
    uint8_t code = b[at];
    r.codes.push_back(code);
    if (code == option::kEnd) break;
    // Both the length byte and the whole value must lie inside the datagram, else the reply is
    // rejected.
    if (at + 2 > b.size() || at + 2 + b[at + 1] > b.size()) return std::nullopt;
    const uint8_t* v = b.data() + at + 2;
    size_t n = b[at + 1];
    switch (code) {
      case option::kMessageType: r.type = v[0]; break;
      case option::kServerId: r.serverId = LoadBe32(v); break;
      case option::kSubnetMask: r.mask = LoadBe32(v); break;
      case option::kLeaseTime: r.lease = LoadBe32(v); break;
      case option::kRouters: r.routers = addresses(v, n); break;
      case option::kDns: r.dns = addresses(v, n); break;
      case option::kNetbiosNameServers: r.wins = addresses(v, n); break;
      default: break;
    }
    // Skips the code byte, the length byte and n value bytes.
    at += 2 + n;
  }
  return r;
}

std::vector<uint8_t> Dhcp4Client::Message(uint8_t type, uint32_t ciaddr, const std::vector<uint8_t>& extra) const {
  // Options start with the cookie and the message-type option (code, length 1, type).
  std::vector<uint8_t> options(bootp::kCookie, bootp::kCookie + 4);
  options.insert(options.end(), {option::kMessageType, 1, type});
  if (!hostName_.empty()) {
    options.push_back(option::kHostName);
    options.push_back(static_cast<uint8_t>(hostName_.size()));
    options.insert(options.end(), hostName_.begin(), hostName_.end());
  }
  options.insert(options.end(), extra.begin(), extra.end());
  options.push_back(option::kEnd);

  // Zero-padded up to kMinRequest when the options are short; options always start at kFixedSize.
  std::vector<uint8_t> d(std::max(bootp::kMinRequest, bootp::kFixedSize + options.size()), 0);
  d[bootp::kOp] = bootp::kBootRequest;
  // Hardware type 1 with a 6-byte address: the MAC copied into chaddr below.
  d[bootp::kHtype] = 1;
  d[bootp::kHlen] = 6;
  StoreBe32(d.data() + bootp::kXid, xid_);
  StoreBe32(d.data() + bootp::kCiaddr, ciaddr);
  std::memcpy(d.data() + bootp::kChaddr, mac_.data(), 6);
  std::copy(options.begin(), options.end(), d.begin() + bootp::kFixedSize);
  return d;
}

namespace {
std::vector<uint8_t> AddressOption(uint8_t code, uint32_t address) {
  // Code, length 4, then the address in network byte order.
  std::vector<uint8_t> o{code, 4, 0, 0, 0, 0};
  StoreBe32(o.data() + 2, address);
  return o;
}
}  // namespace

std::vector<uint8_t> Dhcp4Client::Discover() const { return Message(kDhcpDiscover, 0, {}); }

std::vector<uint8_t> Dhcp4Client::RequestSelecting(uint32_t address, uint32_t serverId) const {
  std::vector<uint8_t> extra = AddressOption(option::kRequestedIp, address);
  // A serverId of 0 leaves option 54 out.
  if (serverId) {
    auto s = AddressOption(option::kServerId, serverId);
    extra.insert(extra.end(), s.begin(), s.end());
  }
  return Message(kDhcpRequest, 0, extra);
}

std::vector<uint8_t> Dhcp4Client::RequestRenewing(uint32_t ciaddr) const { return Message(kDhcpRequest, ciaddr, {}); }

std::vector<uint8_t> Dhcp4Client::Release(uint32_t ciaddr) const { return Message(kDhcpRelease, ciaddr, {}); }

std::vector<uint8_t> Dhcp4Client::Decline(uint32_t address) const {
  return Message(kDhcpDecline, 0, AddressOption(option::kRequestedIp, address));
}

std::optional<Reply> Dhcp4Client::Exchange(DhcpHandler& handler, FakeDhcpSocket& socket,
                                           const std::vector<uint8_t>& request) {
  // Each exchange takes the next xid and stamps it into a copy of the request, overriding the xid
  // written when the request was built.
  ++xid_;
  std::vector<uint8_t> d = request;
  StoreBe32(d.data() + bootp::kXid, xid_);
  // A reply is recognized by the sent list growing; if the handler sent nothing, there is no
  // reply.
  size_t before = socket.Sent().size();
  handler.HandleDatagram(d);
  auto sent = socket.Sent();
  if (sent.size() == before) return std::nullopt;
  return DecodeReply(sent.back());
}

std::optional<uint32_t> Dhcp4Client::DoDora(DhcpHandler& handler, FakeDhcpSocket& socket, uint32_t serverId) {
  auto offer = Exchange(handler, socket, Discover());
  // Stops at the first missing or wrong-typed reply, so a NAK or silence ends the exchange with
  // nothing.
  if (!offer || offer->type != kDhcpOffer) return std::nullopt;
  auto ack = Exchange(handler, socket, RequestSelecting(offer->yiaddr, serverId));
  if (!ack || ack->type != kDhcpAck) return std::nullopt;
  return ack->yiaddr;
}

HandlerRig::HandlerRig(const ConsoleFiles& files, MessageThread* notify) {
  dir = files.Write();
  netlink.interfaces.push_back(FakeNetlink::Ethernet(3, "lan0", MacOf(1, 0x0a), {{files.lanIp.empty() ? "192.0.2.1" : files.lanIp, 24}}));
  auto fake = std::make_unique<FakeArpProbe>();
  // The raw pointer is taken before ownership moves into probe, which keeps the fake alive as long
  // as the rig.
  arp = fake.get();
  probe = std::make_unique<CFwIPMAC>(std::move(fake), netlink);
  pool.SetNotifyThread(notify);
  // A no-op pause, so retries inside the loads return at once.
  pool.SetRetryPause([](int) {});
  // Short-circuits at the first failing step; probe init needs the LAN address from LoadConfig,
  // and BuildPool runs only when all four steps succeeded.
  loaded = pool.LoadConfig(dir) && probe->init(pool.Settings().reply.lanIp) && pool.LoadHoldFile(dir) &&
           pool.LoadRangeFile(dir);
  if (loaded) pool.BuildPool();
  // The sweep timer's period is kOfferLifeMs, counted from the clock at construction.
  pool.SetSweepTimer(timer.AddTimer(nullptr, 1, kOfferLifeMs, 0));
  handler = std::make_unique<DhcpHandler>(pool, *probe, socket);
}

void HandlerRig::SweepAfter(uint32_t ms) {
  // The clock moves first so CountdownStep sees the period elapsed and raises the flag that Sweep
  // then acts on.
  clock.Advance(ms);
  timer.CountdownStep();
  pool.Sweep();
}

}  // namespace zr::dhcp::test
