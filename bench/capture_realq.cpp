// The capture path on the real netfilter queue, for bench/capture_bench.sh
// (run inside the lab namespaces; every mode ends by itself within its
// seconds).
//
//   capture_realq send ADDRESS PORT COUNT SECONDS SIZE
//       UDP datagrams of SIZE bytes to ADDRESS:PORT as fast as the socket
//       takes them, at most COUNT of them and for at most SECONDS.
//   capture_realq bare LANIF SECONDS
//       the peer: the queue alone, one rule for UDP port 9 arriving on LANIF,
//       every packet answered DROP and counted.
//   capture_realq accept LANIF WANIF WANADDRESS SECONDS [aggregates]
//       the floor under the engine for bench scripts that compare with the
//       kernel's NAT: what leaves LANIF for elsewhere and what arrives on
//       WANIF for WANADDRESS goes through the queue and is accepted in
//       batches; the kernel's NAT, set up by the caller, translates. With
//       "aggregates" the queue hands over GSO/GRO aggregates whole, as the
//       engine's TCP queues do.
//   capture_realq engine LANIF WANIF SECONDS
//       the engine's path: the driver link bound to LANIF and WANIF with its
//       own rule tables, the read thread filling the pool and the handle
//       thread dispatching to handlers that do nothing.
// Each receiving mode prints "<mode> packets N seconds S pps P dropped D".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nat/core/DriverLinkLinux.h"
#include "nat/core/EnginePacketThreads.h"
#include "nat/core/NatStrings.h"
#include "nat/translate/Adapters.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/Clock.h"
#include "platform/iptables/QueueRules.h"
#include "platform/netlink/Netlink.h"
#include "platform/queue/QueueCapture.h"
#include "platform/registry/Registry.h"
#include "platform/registry/fake_registry.h"
#include "platform/resolv/DnsServers.h"
#include "platform/sender/fake_frame_sender.h"

using namespace zr;
using namespace zr::nat;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kMaxSeconds = 60;
constexpr long kMaxCount = 20'000'000;

double Since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

int Send(const char* address, int port, long count, int seconds, int size) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    perror("send socket");
    return 1;
  }
  std::vector<char> payload(static_cast<size_t>(size), 'z');
  constexpr int kBatch = 64;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), payload.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const auto start = Steady::now();
  long sent = 0;
  while (sent < count && Since(start) < seconds) {
    int n = sendmmsg(fd, msgs, static_cast<unsigned>(std::min<long>(kBatch, count - sent)), 0);
    if (n > 0) sent += n;
  }
  std::printf("send packets %ld seconds %.2f pps %.0f\n", sent, Since(start), sent / Since(start));
  close(fd);
  return 0;
}

class CountingSink final : public CaptureSink {
 public:
  explicit CountingSink(Verdict verdict) : verdict_(verdict) {}
  Verdict OnPacket(const CapturedPacket&) override {
    ++packets;
    return verdict_;
  }
  long packets = 0;

 private:
  Verdict verdict_;
};

uint64_t KernelDrops(QueueCapture& queue) {
  auto stats = queue.KernelStats(kQueueSessions);
  return stats ? stats->queueDropped + stats->userDropped : 0;
}

// The queue alone: the rules installed, every packet answered with one
// verdict, in batches, for the given time; prints "<label> packets ...".
int QueueAlone(const char* label, const std::vector<QueueRule>& installed, Verdict verdict, int seconds,
               bool aggregates = false) {
  auto queue = MakeLinuxQueueCapture();
  auto rules = MakeIptablesQueueRules();
  uint16_t queues[] = {kQueueSessions};
  QueueOptions options = EngineQueueOptions(aggregates);
  if (aggregates) options.aggregateQueues = {kQueueSessions};
  if (Status s = queue->Open(queues, options); !s) {
    std::fprintf(stderr, "queue: %s\n", s.error().text.c_str());
    return 1;
  }
  if (Status s = rules->Install(installed); !s) {
    std::fprintf(stderr, "rules: %s\n", s.error().text.c_str());
    return 1;
  }
  CountingSink sink(verdict);
  Steady::time_point first{};
  Steady::time_point last{};
  const auto start = Steady::now();
  while (Since(start) < seconds) {
    auto n = queue->Receive(sink, 20);
    if (n && *n > 0) {
      if (first == Steady::time_point{}) first = Steady::now();
      last = Steady::now();
    }
  }
  const double busy = first == Steady::time_point{} ? 0 : std::chrono::duration<double>(last - first).count();
  std::printf("%s packets %ld seconds %.2f pps %.0f dropped %llu\n", label, sink.packets, busy,
              busy > 0 ? sink.packets / busy : 0.0, static_cast<unsigned long long>(KernelDrops(*queue)));
  (void)rules->Remove();
  queue->Close();
  return 0;
}

int Bare(const std::string& lanIf, int seconds) {
  QueueRule rule;
  rule.inInterface = lanIf;
  rule.protocol = 17;
  rule.dstPortLow = rule.dstPortHigh = 9;
  rule.queueNumber = kQueueSessions;
  return QueueAlone("bare", {rule}, Verdict::kDrop, seconds);
}

// The floor under any engine on the queue: what leaves the LAN for
// elsewhere and what arrives on the line for its address goes through the
// queue and is accepted, and the kernel's own NAT (set up by the caller)
// does the translation.
int Accept(const std::string& lanIf, const std::string& wanIf, const char* wanAddress, int seconds, bool aggregates) {
  QueueRule out;
  out.inInterface = lanIf;
  out.dstType = QueueRule::DstType::kNotLocal;
  out.queueNumber = kQueueSessions;
  QueueRule in;
  in.inInterface = wanIf;
  in.queueNumber = kQueueSessions;
  in.dstMask = 0xFFFFFFFFu;
  if (inet_pton(AF_INET, wanAddress, &in.dstAddress) != 1) {
    std::fprintf(stderr, "not an address: %s\n", wanAddress);
    return 2;
  }
  return QueueAlone("accept", {out, in}, Verdict::kAccept, seconds, aggregates);
}

class CountingHandlers final : public PacketHandlers {
 public:
  bool BeginRun(DriverRuleArrays&) override { return true; }
  void EndRun() override {}
  void ReloadRules(DriverRuleArrays&) override {}
  int OutboundIcmp(PacketRecord&, PacketInfo&) override { return Count(); }
  int OutboundTcp(PacketRecord&, PacketInfo&) override { return Count(); }
  int OutboundUdp(PacketRecord&, PacketInfo&) override { return Count(); }
  int DnatReplyTcp(PacketRecord&, PacketInfo&) override { return Count(); }
  int DnatReplyUdp(PacketRecord&, PacketInfo&) override { return Count(); }
  int InboundIcmp(PacketRecord&, PacketInfo&) override { return Count(); }
  int InboundTcp(PacketRecord&, PacketInfo&) override { return Count(); }
  int InboundUdp(PacketRecord&, PacketInfo&) override { return Count(); }
  int DnatInboundTcp(PacketRecord&, PacketInfo&) override { return Count(); }
  int DnatInboundUdp(PacketRecord&, PacketInfo&) override { return Count(); }
  void SweepIdle(uint32_t) override {}
  void FlushLineSessions(int) override {}

  std::atomic<long> packets{0};
  std::atomic<int64_t> firstNs{0}, lastNs{0};

 private:
  int Count() {
    int64_t now = Steady::now().time_since_epoch().count();
    if (packets.fetch_add(1, std::memory_order_relaxed) == 0) firstNs = now;
    lastNs.store(now, std::memory_order_relaxed);
    return 0;
  }
};

int Engine(const std::string& lanIf, const std::string& wanIf, int seconds) {
  // The console's settings in a directory of our own, found through an
  // in-process registry.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zr-realq-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream ini(dir / "ZRCtrl.ini");
    ini << "[CtrSysinfo]\nLanAdpterDeviceName=" << lanIf << "\nWanAdpterDeviceName=" << wanIf
        << "\nLanIP=3221225985\nLanIPmask=4294967040\n";
    for (int n = 1; n <= 4; ++n) ini << "DownloadBankWidth" << n << "=0\nVpnBandwidth" << n << "=0\nMtu" << n << "=0\n";
  }
  FakeRegistry registry;
  SetProcessRegistry(&registry);
  (void)registry.SetValue(kConsoleKey, "inipath", RegValue::String((dir / "ZRCtrl.ini").string()));

  auto netlink = MakeLinuxNetlink();
  auto queue = MakeLinuxQueueCapture();
  auto rules = MakeIptablesQueueRules();
  FakeFrameSender sender;  // the engine's frames are not the point here
  FakeDnsServers dns;
  dns.fallback = {htonl(0xC6336435)};
  FakeArpProbe arp;
  LineAddressTable lines;
  SystemClock clock;
  DriverLinkLinuxParts parts;
  parts.netlink = netlink.get();
  parts.queue = queue.get();
  parts.sender = &sender;
  parts.rules = rules.get();
  parts.dns = &dns;
  parts.arp = &arp;
  parts.lineAddresses = &lines;
  parts.clock = &clock;
  DriverLinkLinux link(parts);
  int code = 1;
  if (link.Open() && link.LoadConfig() == 0 && link.BindAdapters() < 0 && link.CheckLines() != kStrNoWanAdapter) {
    CountingHandlers handlers;
    std::atomic<uint32_t> running{1};
    EnginePacketThreads threads(link, handlers, running, clock);
    threads.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = 0;
    threads.Join();
    const double busy = (handlers.lastNs - handlers.firstNs) / 1e9;
    const PoolCounters& pool = threads.Pool()->Counters();
    std::printf("engine packets %ld seconds %.2f pps %.0f dropped %llu poolfull %llu\n", handlers.packets.load(), busy,
                busy > 0 ? handlers.packets / busy : 0.0, static_cast<unsigned long long>(link.Losses().kernel),
                static_cast<unsigned long long>(pool.poolFull.load()));
    code = 0;
  } else {
    std::fprintf(stderr, "engine did not bind %s and %s\n", lanIf.c_str(), wanIf.c_str());
  }
  link.Close();
  SetProcessRegistry(nullptr);
  std::filesystem::remove_all(dir);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto seconds = [](const char* text) { return std::clamp(std::atoi(text), 1, kMaxSeconds); };
  if (mode == "send" && argc == 7) {
    return Send(argv[2], std::atoi(argv[3]), std::clamp(std::atol(argv[4]), 1L, kMaxCount), seconds(argv[5]),
                std::clamp(std::atoi(argv[6]), 1, 1472));
  }
  if (mode == "bare" && argc == 4) return Bare(argv[2], seconds(argv[3]));
  if (mode == "engine" && argc == 5) return Engine(argv[2], argv[3], seconds(argv[4]));
  if (mode == "accept" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "aggregates")))
    return Accept(argv[2], argv[3], argv[4], seconds(argv[5]), argc == 7);
  std::fprintf(stderr,
               "usage: %s send ADDRESS PORT COUNT SECONDS SIZE | bare LANIF SECONDS | engine LANIF WANIF SECONDS"
               " | accept LANIF WANIF WANADDRESS SECONDS [aggregates]\n",
               argv[0]);
  return 2;
}
