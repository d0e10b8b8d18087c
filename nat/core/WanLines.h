// The WAN lines as the main loop keeps them: which addresses each line and
// the LAN own (told to the driver link whenever they change), the watcher
// that notices address and link changes, each line's traffic of the last
// second (from the kernel's interface counters), and the pings that warm
// each line's DNS servers before the packet threads start.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "nat/translate/Adapters.h"

namespace zr {
class Clock;
class LinkCounters;
class Netlink;
class NetlinkWatcher;
class Pinger;
}  // namespace zr

namespace zr::nat {

class DriverLink;

struct WanLinesParts {
  DriverLink* driver = nullptr;
  Netlink* netlink = nullptr;
  LinkCounters* counters = nullptr;
  Pinger* pinger = nullptr;
  const Clock* clock = nullptr;
};

// An adapter's address record: its handle and up to six numeric addresses.
struct LineAddressRecord {
  uint32_t adapter = 0;
  std::array<uint32_t, 6> addresses{};
  bool operator==(const LineAddressRecord&) const = default;
};

class WanLines {
 public:
  static constexpr uint32_t kSameAddressLogEvery = 20;
  static constexpr uint32_t kSameAddressLimit = 100;
  static constexpr int kPingWaitSeconds = 1;

  explicit WanLines(const WanLinesParts& parts);
  ~WanLines();

  // Reads the addresses of every bound line and of the LAN and tells the
  // driver link those that changed; when nothing changed, asks to be run
  // again on the next pass of the main loop, up to 101 times.
  void UpdateLineAddresses();
  bool RetryAddressUpdate() const { return retryAddressUpdate_; }

  // Polled without waiting on every pass of the main loop: true when an
  // address or a link of the machine changed since the last poll.
  bool AddressListChanged();
  // What the last change added and removed (by interface index).
  const AdapterSnapshot& Snapshot() const { return snapshot_; }

  // Once a second: each bound line's bytes per second from its counters.
  void SampleLineStats();

  // Before the packet threads start: ping each bound line's DNS servers
  // (two echoes to each of two servers, four to a single one).
  void PrimeLines();

  const std::array<uint32_t, 6>& LanAddresses() const { return lanAddresses_; }
  const std::array<uint32_t, 6>& LineAddresses(int line) const { return lineAddresses_[line]; }
  uint32_t SameAddressCount() const { return sameAddressCount_; }

 private:
  bool Arm();

  WanLinesParts parts_;
  std::array<LineAddressRecord, 4> lineAddressesSent_;
  bool retryAddressUpdate_ = false;
  uint32_t sameAddressCount_ = 0;
  std::array<uint32_t, 6> lanAddresses_{};
  std::array<std::array<uint32_t, 6>, 4> lineAddresses_{};

  std::unique_ptr<NetlinkWatcher> watcher_;
  std::string watcherMessage_;
  AdapterSnapshot snapshot_;

  std::array<uint64_t, 4> statPrevA_{}, statPrevB_{};
  std::array<uint32_t, 4> statTick_{};
  std::array<bool, 4> statReady_{};
  std::array<std::string, 4> statInterface_;
};

}  // namespace zr::nat
