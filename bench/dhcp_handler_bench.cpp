// The DHCP server's own cost per client, in process: one DISCOVER, OFFER,
// REQUEST, ACK exchange through DhcpHandler with a probe that answers at
// once and a socket that only keeps the reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "base/Bytes.h"
#include "dhcp/DhcpServer.h"
#include "dhcp/fake_dhcp_socket.h"
#include "platform/arp/fake_arp_probe.h"
#include "platform/clock/fake_clock.h"
#include "platform/netlink/fake_netlink.h"

namespace {

using namespace zr;
using namespace zr::dhcp;

class DiscardSocket final : public DhcpSocket {
 public:
  int Fd() const override { return -1; }
  Result<size_t> Receive(std::span<uint8_t>) override { return MakeError(EAGAIN, "none"); }
  Status SendBroadcast(std::span<const uint8_t> d) override {
    last.assign(d.begin(), d.end());
    return {};
  }
  std::vector<uint8_t> last;
};

std::vector<uint8_t> Request(uint32_t client, uint8_t type, uint32_t requested) {
  std::vector<uint8_t> d(bootp::kMinRequest, 0);
  d[bootp::kOp] = 1;
  d[bootp::kHtype] = 1;
  d[bootp::kHlen] = 6;
  StoreBe32(d.data() + bootp::kXid, client);
  uint8_t* mac = d.data() + bootp::kChaddr;
  mac[0] = 0x02;
  mac[1] = 0xbe;
  StoreBe32(mac + 2, client);
  uint8_t* o = d.data() + bootp::kFixedSize;
  std::memcpy(o, bootp::kCookie, 4);
  o += 4;
  *o++ = option::kMessageType;
  *o++ = 1;
  *o++ = type;
  if (requested) {
    *o++ = option::kRequestedIp;
    *o++ = 4;
    StoreBe32(o, requested);
    o += 4;
  }
  *o = option::kEnd;
  return d;
}

void BM_DoraExchange(benchmark::State& state) {
  FakeClock clock(1000);
  CTimer timer(clock);
  CMessager messager(clock);
  FakeNetlink netlink;
  netlink.interfaces.push_back(FakeNetlink::Ethernet(3, "lan0", MacAddress{2, 0, 0, 0, 0, 1}, {{"198.18.0.1", 15}}));
  CFwIPMAC probe(std::make_unique<FakeArpProbe>(), netlink);
  PoolSettings settings;
  settings.reply.lanIp = 0xC6120001;  // 198.18.0.1
  settings.reply.lanMask = 0xFFFE0000;
  settings.reply.gateway[0] = settings.reply.dns[0] = settings.reply.lanIp;
  probe.init(settings.reply.lanIp);
  DiscardSocket socket;
  std::unique_ptr<AddressPool> pool;
  std::unique_ptr<DhcpHandler> handler;
  auto fresh = [&] {
    pool = std::make_unique<AddressPool>(clock, timer, messager);
    pool->SetSettings(settings);
    pool->SetRanges({{0xC6120100, 0xC61208FF}});  // 198.18.1.0 - 198.18.8.255
    pool->BuildPool();
    handler = std::make_unique<DhcpHandler>(*pool, probe, socket);
  };
  fresh();
  uint32_t client = 0;
  for (auto _ : state) {
    ++client;
    handler->HandleDatagram(Request(client, kDhcpDiscover, 0));
    uint32_t offered = LoadBe32(socket.last.data() + bootp::kYiaddr);
    if (socket.last[242] != kDhcpOffer) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
      continue;
    }
    handler->HandleDatagram(Request(client, kDhcpRequest, offered));
    socket.last[242] = 0;
    benchmark::DoNotOptimize(socket.last.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoraExchange);

}  // namespace
