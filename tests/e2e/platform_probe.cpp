// A small program that drives the packet platform layers from the namespace
// tests: it captures from the queue, loads and removes queue rules, sends
// frames, hands packets to the host, lists interfaces, watches for changes
// and asks ARP. Each command prints lines the test scripts match.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Bytes.h"
#include "platform/arp/ArpProbe.h"
#include "platform/iptables/QueueRules.h"
#include "platform/netlink/Netlink.h"
#include "platform/queue/QueueCapture.h"
#include "platform/sender/FrameSender.h"

namespace zr {
namespace {

// The SIGTERM and SIGINT handlers in main set this flag; volatile sig_atomic_t keeps a write from
// a handler well defined, and Capture's loop checks the flag between receive calls.
volatile sig_atomic_t g_stop = 0;

// Parses dotted IPv4 text into network byte order and exits with status 2 on bad text, so no
// command goes on with a bad address.
uint32_t Ip(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    std::fprintf(stderr, "bad address %s\n", text.c_str());
    std::exit(2);
  }
  return a.s_addr;
}

// Takes an address in network byte order, as Ip returns and as packet headers hold it.
std::string Dotted(uint32_t net) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{net};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string MacText(const uint8_t* m) {
  // Holds 17 characters (six hex pairs and five colons) plus the terminating NUL.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

bool ParseMac(const std::string& text, uint8_t* out) {
  unsigned v[6];
  // Needs six colon-separated hex fields; out is written only after all six have parsed.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// Prints the error code and text to stderr and returns exit status 1, so callers can return its
// result directly.
int Fail(const Error& e) {
  std::fprintf(stderr, "error %d: %s\n", e.code, e.text.c_str());
  return 1;
}

// Exits with status 2 when no interface has the name, so callers never receive null.
const InterfaceInfo* Interface(const std::vector<InterfaceInfo>& list, const std::string& name) {
  const InterfaceInfo* info = FindInterface(list, name);
  if (!info) {
    std::fprintf(stderr, "no interface %s\n", name.c_str());
    std::exit(2);
  }
  return info;
}

// Computes the Internet checksum: 16-bit big-endian words are summed, an odd last byte counts as
// the high byte of a word, carries are folded back in, and the total is complemented. The sum
// argument seeds the total so a pseudo-header can be included. Example: a sum of 0x1fffe folds to
// 0xffff, and the result is 0.
uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += LoadBe16(p + i);
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A 20-byte IPv4 header without options, checksum filled in.
void WriteIpHeader(uint8_t* ip, size_t total, uint16_t id, uint8_t protocol, uint32_t src, uint32_t dst) {
  std::memset(ip, 0, 20);
  // Sets version 4 with a header length of 5 words (20 bytes).
  ip[0] = 0x45;
  StoreBe16(ip + 2, static_cast<uint16_t>(total));
  StoreBe16(ip + 4, id);
  // Offset 8 is the TTL and offset 9 the protocol; the addresses are copied as given, already in
  // network order.
  ip[8] = 64;
  ip[9] = protocol;
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  // The checksum field is still zero from the memset when the header is summed, as the checksum
  // requires.
  StoreBe16(ip + 10, Checksum(ip, 20));
}

// capture QUEUES COUNT TIMEOUT_MS accept|drop [QMAXLEN] [PAUSE_MS]
// COUNT 0: until SIGTERM. PAUSE_MS: sleep after each receive (a slow reader).
int Capture(int argc, char** argv) {
  // Needs the queues, count, timeout and verdict.
  if (argc < 4) return 2;
  std::vector<uint16_t> queues;
  std::stringstream list(argv[0]);
  // QUEUES is a comma-separated list; for example, "0,1" opens queues 0 and 1.
  for (std::string q; std::getline(list, q, ',');) queues.push_back(static_cast<uint16_t>(std::stoi(q)));
  long count = std::atol(argv[1]);
  int timeoutMs = std::atoi(argv[2]);
  // Any word other than "accept" gives drop.
  Verdict verdict = std::strcmp(argv[3], "accept") == 0 ? Verdict::kAccept : Verdict::kDrop;
  QueueOptions options;
  if (argc > 4) options.maxQueueLength = static_cast<uint32_t>(std::atol(argv[4]));
  int pauseMs = argc > 5 ? std::atoi(argv[5]) : 0;

  std::unique_ptr<QueueCapture> capture = MakeLinuxQueueCapture();
  if (Status s = capture->Open(queues, options); !s) return Fail(s.error());
  // Printed only after Open succeeds, and flushed at once, so the driving script knows when to
  // start sending traffic.
  std::printf("ready\n");
  std::fflush(stdout);

  struct Printer : CaptureSink {
    Verdict verdict;
    long seen = 0;
    Verdict OnPacket(const CapturedPacket& p) override {
      ++seen;
      // The protocol and addresses are read at IPv4 offsets 9, 12 and 16 only when the payload
      // holds a full 20-byte header; shorter payloads print 0 and "-".
      uint8_t proto = p.payload.size() >= 20 ? p.payload[9] : 0;
      std::string src = "-", dst = "-";
      if (p.payload.size() >= 20) {
        uint32_t a, b;
        std::memcpy(&a, p.payload.data() + 12, 4);
        std::memcpy(&b, p.payload.data() + 16, 4);
        src = Dotted(a);
        dst = Dotted(b);
      }
      std::printf("pkt queue=%u in=%u mac=%s len=%zu wire=%u proto=%u src=%s dst=%s\n", p.queue, p.inIfindex,
                  p.hasSourceMac ? MacText(p.sourceMac.data()).c_str() : "none", p.payload.size(), p.wireLength, proto,
                  src.c_str(), dst.c_str());
      // Every packet gets the one verdict taken from the command line.
      return verdict;
    }
  } sink;
  sink.verdict = verdict;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Stops on a signal, once COUNT packets are seen (never when COUNT is 0), or at the deadline,
  // whichever comes first.
  while (!g_stop && (count == 0 || sink.seen < count) && std::chrono::steady_clock::now() < deadline) {
    // Each call is passed 50, and g_stop, the count and the deadline are checked again between
    // calls.
    Result<int> r = capture->Receive(sink, 50);
    if (!r) return Fail(r.error());
    std::fflush(stdout);
    // The slow-reader pause follows only calls whose result was nonzero.
    if (pauseMs && *r) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  CaptureCounters c = capture->Counters();
  std::printf("counters packets=%llu truncated=%llu malformed=%llu enobufs=%llu verdictErrors=%llu\n",
              (unsigned long long)c.packets, (unsigned long long)c.truncated, (unsigned long long)c.malformed,
              (unsigned long long)c.enobufs, (unsigned long long)c.verdictErrors);
  // Kernel statistics are printed only for queues whose query succeeds.
  for (uint16_t q : queues) {
    Result<QueueKernelStats> k = capture->KernelStats(q);
    if (k)
      std::printf("kstats queue=%u waiting=%u dropped=%llu userDropped=%llu\n", q, k->waiting,
                  (unsigned long long)k->queueDropped, (unsigned long long)k->userDropped);
  }
  capture->Close();
  return 0;
}

// rules install SPEC... | rules remove
// SPEC: key=value,... with in, proto (tcp|udp|icmp), src, dst (a.b.c.d/len,
// "!" first to negate), dport/sport (a-b), queue, notlocal, action (queue|notrack|return)
int Rules(int argc, char** argv) {
  if (argc < 1) return 2;
  std::unique_ptr<QueueRules> rules = MakeIptablesQueueRules();
  // Any first word other than "remove" installs, using the specs from the second argument on.
  if (std::strcmp(argv[0], "remove") == 0) {
    Status s = rules->Remove();
    return s ? 0 : Fail(s.error());
  }
  std::vector<QueueRule> list;
  for (int i = 1; i < argc; ++i) {
    QueueRule r;
    std::stringstream spec(argv[i]);
    for (std::string item; std::getline(spec, item, ',');) {
      auto eq = item.find('=');
      // A key without '=' gets an empty value.
      std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
      auto net = [&](uint32_t& addr, uint32_t& mask, bool& negate) {
        negate = !value.empty() && value[0] == '!';
        std::string v = negate ? value.substr(1) : value;
        auto slash = v.find('/');
        // Without "/len" the address is a single host, /32.
        int len = slash == std::string::npos ? 32 : std::stoi(v.substr(slash + 1));
        addr = Ip(v.substr(0, slash));
        // A length of 0 is handled separately because shifting a 32-bit value by 32 is undefined;
        // for example, /24 gives 0xffffff00, stored in network order like the address.
        mask = len == 0 ? 0 : htonl(~uint32_t{0} << (32 - len));
      };
      auto range = [&](uint16_t& low, uint16_t& high) {
        auto dash = value.find('-');
        low = static_cast<uint16_t>(std::stoi(value.substr(0, dash)));
        // "1000-2000" gives 1000 and 2000; "53" gives 53 for both ends.
        high = dash == std::string::npos ? low : static_cast<uint16_t>(std::stoi(value.substr(dash + 1)));
      };
      // Unknown keys are ignored; an unknown proto gives 0 and an unknown action gives queue.
      if (key == "in") r.inInterface = value;
      else if (key == "proto") r.protocol = value == "tcp" ? 6 : value == "udp" ? 17 : value == "icmp" ? 1 : 0;
      else if (key == "src") net(r.srcAddress, r.srcMask, r.srcNegate);
      else if (key == "dst") net(r.dstAddress, r.dstMask, r.dstNegate);
      else if (key == "dport") range(r.dstPortLow, r.dstPortHigh);
      else if (key == "sport") range(r.srcPortLow, r.srcPortHigh);
      else if (key == "queue") r.queueNumber = static_cast<uint16_t>(std::stoi(value));
      else if (key == "notlocal") r.dstType = QueueRule::DstType::kNotLocal;
      else if (key == "action") r.action = value == "notrack" ? QueueRule::Action::kNoTrack
                                         : value == "return" ? QueueRule::Action::kReturn
                                                             : QueueRule::Action::kQueue;
    }
    // One rule is built per argument, and all of them are installed together in one call.
    list.push_back(r);
  }
  Status s = rules->Install(list);
  return s ? 0 : Fail(s.error());
}

// send IFNAME COUNT DSTMAC SRCIP DSTIP DPORT [INTERVAL_MS]: UDP frames with
// payload "zr-frame-<n>", one at a time when COUNT is 1, else queued and
// flushed. With an interval every frame is sent alone, INTERVAL_MS apart,
// and refusals are counted rather than fatal (the interface may vanish).
int Send(int argc, char** argv) {
  if (argc < 6) return 2;
  Result<std::vector<InterfaceInfo>> list = MakeLinuxNetlink()->ListInterfaces();
  if (!list) return Fail(list.error());
  const InterfaceInfo* info = Interface(*list, argv[0]);
  long count = std::atol(argv[1]);
  // Ethernet header: destination MAC at 0, own MAC at 6, EtherType 0x0800 (IPv4) at 12, and the IP
  // packet from 14.
  uint8_t frame[128] = {};
  if (!ParseMac(argv[2], frame)) return 2;
  MacAddress own = info->Mac();
  std::memcpy(frame + 6, own.data(), 6);
  StoreBe16(frame + 12, 0x0800);
  std::unique_ptr<FrameSender> sender = MakeLinuxFrameSender();
  Result<LinkFraming> framing = sender->Bind(info->ifindex);
  if (!framing) return Fail(framing.error());
  // Bind reports whether the link carries Ethernet frames or bare IP, and this line tells the
  // script which one it got.
  std::printf("framing=%s\n", *framing == LinkFraming::kEthernet ? "ethernet" : "ip");
  for (long n = 0; n < count; ++n) {
    uint8_t* ip = frame + 14;
    char payload[32];
    // For n = 0 the payload "zr-frame-0" is 10 bytes, so total is 38 and the frame is 52 bytes.
    int plen = std::snprintf(payload, sizeof payload, "zr-frame-%ld", n);
    size_t total = 20 + 8 + static_cast<size_t>(plen);
    // The payload grows by a byte at n = 10, 100 and so on, so the whole IP and UDP area is
    // cleared on each pass before the buffer is reused.
    std::memset(ip, 0, total);
    // The IP id is n truncated to 16 bits.
    WriteIpHeader(ip, total, static_cast<uint16_t>(n), 17, Ip(argv[3]), Ip(argv[4]));
    uint8_t* udp = ip + 20;
    // The source port is fixed at 40000.
    StoreBe16(udp, 40000);
    StoreBe16(udp + 2, static_cast<uint16_t>(std::atoi(argv[5])));
    StoreBe16(udp + 4, static_cast<uint16_t>(8 + plen));
    std::memcpy(udp + 8, payload, static_cast<size_t>(plen));
    // Builds the UDP pseudo-header sum: the source and destination addresses as four 16-bit words,
    // the protocol 17, and the UDP length 8 + plen. Checksum then adds the UDP header and data to
    // it.
    uint32_t pseudo = LoadBe16(ip + 12) + LoadBe16(ip + 14) + LoadBe16(ip + 16) + LoadBe16(ip + 18) + 17 + 8 + plen;
    // The checksum field at udp + 6 is still zero when the segment is summed.
    StoreBe16(udp + 6, Checksum(udp, 8 + static_cast<size_t>(plen), pseudo));
    std::span<const uint8_t> f(frame, 14 + total);
    // With an interval, each frame is sent alone and a refusal is printed rather than ending the
    // run.
    if (argc > 6) {
      Status s = sender->Send(info->ifindex, f);
      if (!s) std::printf("refused %s\n", s.error().text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[6])));
      continue;
    }
    // A single frame is sent at once; several are queued and left for Flush.
    Status s = count == 1 ? sender->Send(info->ifindex, f) : sender->Queue(info->ifindex, f);
    if (!s) return Fail(s.error());
  }
  // Flush returns how many queued frames were refused.
  size_t refused = sender->Flush();
  SenderCounters c = sender->Counters();
  std::printf("sent %llu refused %zu failures %llu\n", (unsigned long long)c.frames, refused,
              (unsigned long long)c.failures);
  return 0;
}

// deliver SRCIP DSTIP: an ICMP echo request given to this host's stack.
int Deliver(int argc, char** argv) {
  if (argc < 2) return 2;
  // Sized for a 20-byte IP header, an 8-byte ICMP header and 8 bytes of data.
  uint8_t ip[28 + 8] = {};
  WriteIpHeader(ip, sizeof ip, 1, 1, Ip(argv[0]), Ip(argv[1]));
  uint8_t* icmp = ip + 20;
  // Type 8 (echo request) with code 0; the identifier goes at offset 4 and sequence 1 at offset 6.
  icmp[0] = 8;
  StoreBe16(icmp + 4, 0x7a72);
  StoreBe16(icmp + 6, 1);
  std::memcpy(icmp + 8, "zr-host!", 8);
  // The ICMP checksum covers its header and data, 16 bytes, while the field is still zero.
  StoreBe16(icmp + 2, Checksum(icmp, 16));
  // The bare IP packet goes to this host's own stack, not out through an interface.
  Status s = MakeLinuxFrameSender()->DeliverToHost(ip);
  if (!s) return Fail(s.error());
  std::printf("delivered\n");
  return 0;
}

// netlink list | netlink neigh IFNAME IP | netlink watch TIMEOUT_MS
int NetlinkCmd(int argc, char** argv) {
  if (argc < 1) return 2;
  std::unique_ptr<Netlink> nl = MakeLinuxNetlink();
  std::string what = argv[0];
  if (what == "list") {
    Result<std::vector<InterfaceInfo>> list = nl->ListInterfaces();
    if (!list) return Fail(list.error());
    for (const InterfaceInfo& i : *list) {
      // Prints one line per interface; gw shows "none" without a default route, and each address
      // is appended with its prefix and any peer.
      std::printf("if %u %s hw=%s mtu=%u type=%u up=%d running=%d gw=%s", i.ifindex, i.name.c_str(),
                  MacText(i.hwAddress.data()).c_str(), i.mtu, i.hwType, i.up, i.running,
                  i.hasDefaultRoute ? Dotted(i.defaultGateway).c_str() : "none");
      for (const InterfaceAddress& a : i.addresses)
        std::printf(" addr=%s/%u%s%s", Dotted(a.address).c_str(), a.prefixLength, a.peer ? " peer=" : "",
                    a.peer ? Dotted(a.peer).c_str() : "");
      std::printf("\n");
    }
    return 0;
  }
  if (what == "neigh" && argc >= 3) {
    Result<std::vector<InterfaceInfo>> list = nl->ListInterfaces();
    if (!list) return Fail(list.error());
    // Interface exits with status 2 for an unknown name before any lookup is made.
    Result<MacAddress> mac = nl->LookupNeighbour(Interface(*list, argv[1])->ifindex, Ip(argv[2]));
    if (!mac) return Fail(mac.error());
    std::printf("neigh %s\n", MacText(mac->data()).c_str());
    return 0;
  }
  if (what == "watch" && argc >= 2) {
    Result<std::unique_ptr<NetlinkWatcher>> w = nl->Watch();
    if (!w) return Fail(w.error());
    std::printf("watching\n");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[1]));
    // Until the deadline, each pass waits up to 50 ms on the watcher's descriptor and then drains
    // it; the first change prints "changed" and exits 0.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{(*w)->Fd(), POLLIN, 0};
      poll(&p, 1, 50);
      Result<bool> changed = (*w)->Drain();
      if (!changed) return Fail(changed.error());
      if (*changed) {
        std::printf("changed\n");
        return 0;
      }
    }
    // If nothing changes before the deadline, it prints "quiet" and exits with status 1.
    std::printf("quiet\n");
    return 1;
  }
  // Reached for an unknown subcommand or too few arguments.
  return 2;
}

// arp IFNAME TARGET [SENDER] [TIMEOUT_MS]
int Arp(int argc, char** argv) {
  if (argc < 2) return 2;
  Result<std::vector<InterfaceInfo>> list = MakeLinuxNetlink()->ListInterfaces();
  if (!list) return Fail(list.error());
  ArpRequest r;
  r.ifindex = Interface(*list, argv[0])->ifindex;
  r.target = Ip(argv[1]);
  // The sender and timeout keep ArpRequest's defaults unless they are given.
  if (argc > 2) r.sender = Ip(argv[2]);
  if (argc > 3) r.timeoutMs = std::atoi(argv[3]);
  // The elapsed time covers only the probe and is printed on success and failure alike.
  auto start = std::chrono::steady_clock::now();
  Result<MacAddress> mac = MakeLinuxArpProbe()->Probe(r);
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!mac) {
    // A timeout prints "timeout" and any other error prints its text; both exit with status 1.
    std::printf("%s after %ld ms\n", mac.error().code == ETIMEDOUT ? "timeout" : mac.error().text.c_str(), ms);
    return 1;
  }
  std::printf("mac %s after %ld ms\n", MacText(mac->data()).c_str(), ms);
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) {
  // Both handlers only set g_stop, and of the commands only Capture checks it.
  signal(SIGTERM, [](int) { zr::g_stop = 1; });
  signal(SIGINT, [](int) { zr::g_stop = 1; });
  // Line buffering makes each printed line reach a piped reader as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s capture|rules|send|deliver|netlink|arp ...\n", argv[0]);
    return 2;
  }
  std::string cmd = argv[1];
  // Each command sees its own arguments from index 0; an unknown command gives exit status 2.
  if (cmd == "capture") return zr::Capture(argc - 2, argv + 2);
  if (cmd == "rules") return zr::Rules(argc - 2, argv + 2);
  if (cmd == "send") return zr::Send(argc - 2, argv + 2);
  if (cmd == "deliver") return zr::Deliver(argc - 2, argv + 2);
  if (cmd == "netlink") return zr::NetlinkCmd(argc - 2, argv + 2);
  if (cmd == "arp") return zr::Arp(argc - 2, argv + 2);
  return 2;
}
