#include "nat/core/WanLines.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "nat/core/DriverLink.h"
#include "platform/clock/Clock.h"
#include "platform/netlink/Netlink.h"
#include "platform/ping/Ping.h"
#include "platform/sysfs/LinkCounters.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {

// a.b.c.d of a numeric address; ten rotating buffers, so one log line can
// show six addresses.
const char* DottedNumeric(uint32_t address) {
  static thread_local char buffers[10][16];
  static thread_local int next = 0;
  char* out = buffers[next];
  next = (next + 1) % 10;
  snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
  return out;
}

// The first six non-zero addresses of an interface, numeric.
std::array<uint32_t, 6> NumericAddresses(const std::vector<InterfaceInfo>& list, uint32_t ifindex) {
  std::array<uint32_t, 6> out{};
  const InterfaceInfo* info = FindInterface(list, ifindex);
  if (!info) return out;
  size_t n = 0;
  for (const InterfaceAddress& a : info->addresses) {
    if (n == out.size()) break;
    if (a.address != 0) out[n++] = ntohl(a.address);
  }
  return out;
}

}  // namespace

WanLines::WanLines(const WanLinesParts& parts) : parts_(parts), snapshot_(*parts.netlink) {
  // All ones: the first update always differs and tells the driver link
  // every bound line's addresses.
  for (LineAddressRecord& r : lineAddressesSent_) {
    r.adapter = 0xFFFFFFFFu;
    r.addresses.fill(0xFFFFFFFFu);
  }
}

WanLines::~WanLines() = default;

void WanLines::UpdateLineAddresses() {
  DriverLink& driver = *parts_.driver;
  const LineBindings& b = driver.Bindings();
  retryAddressUpdate_ = false;

  auto listed = parts_.netlink->ListInterfaces();
  const std::vector<InterfaceInfo> none;
  const std::vector<InterfaceInfo>& list = listed ? *listed : none;

  std::array<LineAddressRecord, 4> records{};
  for (int i = 0; i < kMaxLines; ++i) {
    const uint32_t adapter = b.lineAdapter[i].load();
    if (adapter == kNoAdapter) continue;
    // Each line reads its own interface, a dial-up line as much as any:
    // every line knows exactly which interface it runs on.
    lineAddresses_[i] = NumericAddresses(list, adapter);
    records[i] = {adapter, lineAddresses_[i]};
  }
  if (b.lanAdapter != kNoAdapter) lanAddresses_ = NumericAddresses(list, b.lanAdapter);

  if (records != lineAddressesSent_) {
    for (int i = 0; i < kMaxLines; ++i) {
      if (b.lineAdapter[i].load() == kNoAdapter) continue;
      driver.SetAdapterAddresses(records[i].adapter, records[i].addresses);
      const auto& a = records[i].addresses;
      ZR_LOG_ALWAYS(3, "Set No.%d Wan line with IP Address = %s****%s****%s****%s****%s****%s \n", i,
                    DottedNumeric(a[0]), DottedNumeric(a[1]), DottedNumeric(a[2]), DottedNumeric(a[3]),
                    DottedNumeric(a[4]), DottedNumeric(a[5]));
    }
  } else {
    // A dial-up line that reconnects may show its old address for a while:
    // look again on every pass of the main loop, for about five seconds.
    if (sameAddressCount_ % kSameAddressLogEvery == 0)
      ZR_LOG_ALWAYS(1, "Get the Same Wan IP,then UpdateAdapterIPAddress again.\n");
    retryAddressUpdate_ = true;
    if (++sameAddressCount_ > kSameAddressLimit) {
      sameAddressCount_ = 0;
      retryAddressUpdate_ = false;
    }
  }
  lineAddressesSent_ = records;
  if (b.lanAdapter != kNoAdapter) driver.SetAdapterAddresses(b.lanAdapter, lanAddresses_);
}

bool WanLines::Arm() {
  auto watcher = parts_.netlink->Watch();
  if (!watcher) {
    watcherMessage_ = watcher.error().text;
    ZR_LOG(2, "address watcher: %s\n", watcherMessage_.c_str());
    return false;
  }
  watcher_ = std::move(*watcher);
  watcherMessage_.clear();
  snapshot_.RefreshAdapters();
  return true;
}

bool WanLines::AddressListChanged() {
  if (!watcher_) {
    // Armed for the first time, or again after a failure: what changed
    // meanwhile is unknown, so a re-armed watcher counts as a change.
    const bool rearmed = !watcherMessage_.empty();
    if (!Arm()) return false;
    return rearmed;
  }
  Result<bool> drained = watcher_->Drain();
  if (!drained) {
    watcherMessage_ = drained.error().text;
    watcher_.reset();
    return false;
  }
  if (!*drained) return false;
  snapshot_.RefreshAdapters();
  return true;
}

void WanLines::SampleLineStats() {
  DriverLink& driver = *parts_.driver;
  const LineBindings& b = driver.Bindings();
  LineRates& rates = driver.Rates();
  const uint32_t now = parts_.clock->TickMs();
  for (int i = 0; i < kMaxLines; ++i) {
    const std::string& name = b.lineIfName[i];
    if (b.lineAdapter[i].load() == kNoAdapter || name.empty()) {
      statReady_[i] = false;
      continue;
    }
    auto counts = parts_.counters->Read(name);
    if (!counts) {
      statReady_[i] = false;
      continue;
    }
    // A line on another interface (a dial-up that came back as ppp1)
    // starts over: its counters have nothing to do with the old ones.
    if (!statReady_[i] || statInterface_[i] != name) {
      statPrevA_[i] = counts->txBytes;
      statPrevB_[i] = counts->rxBytes;
      statTick_[i] = now;
      statInterface_[i] = name;
      statReady_[i] = true;
      continue;
    }
    const uint32_t elapsed = now - statTick_[i];
    if (elapsed == 0) continue;
    auto perSecond = [elapsed](uint64_t total, uint64_t previous) {
      // Counters that went backwards were reset: no traffic to speak of.
      if (total < previous) return uint32_t{0};
      uint64_t rate = (total - previous) * 1000 / elapsed;
      return static_cast<uint32_t>(std::min<uint64_t>(rate, std::numeric_limits<uint32_t>::max()));
    };
    rates.rateA[i].store(perSecond(counts->txBytes, statPrevA_[i]), std::memory_order_relaxed);
    rates.rateB[i].store(perSecond(counts->rxBytes, statPrevB_[i]), std::memory_order_relaxed);
    statPrevA_[i] = counts->txBytes;
    statPrevB_[i] = counts->rxBytes;
    statTick_[i] = now;
  }
}

void WanLines::PrimeLines() {
  const LineBindings& b = parts_.driver->Bindings();
  for (int i = 0; i < kMaxLines; ++i) {
    if (b.lineAdapter[i].load() == kNoAdapter || b.lineDns1Text[i].empty()) continue;
    // A ping that cannot be started is skipped; the line works without it.
    if (b.lineDns2[i] != 0 && !b.lineDns2Text[i].empty()) {
      (void)parts_.pinger->Ping(b.lineDns1Text[i], 2, kPingWaitSeconds);
      (void)parts_.pinger->Ping(b.lineDns2Text[i], 2, kPingWaitSeconds);
    } else {
      (void)parts_.pinger->Ping(b.lineDns1Text[i], 4, kPingWaitSeconds);
    }
  }
}

}  // namespace zr::nat
