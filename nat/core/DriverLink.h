// The engine's one link to the packet path: it learns the adapters, binds the
// LAN adapter and the WAN lines, loads the adapter configuration from the
// console ini file, reads captured packets and sends frames, passes address
// lists and rule tables down, and picks the WAN line of a new connection.
//
// The configuration steps shared by every variant live here; the variant
// (the Linux one over netfilter queue and AF_PACKET, or the fake of the unit
// tests) supplies the adapter lookups and the packet I/O.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nat/core/PacketHandlers.h"
#include "nat/core/PacketRecord.h"
#include "runtime/IniFile.h"
#include "base/Result.h"

namespace zr::nat {

class PacketPool;

inline constexpr int kMaxLines = 4;
inline constexpr uint32_t kNoAdapter = 0xFFFFFFFFu;

using MacAddress = std::array<uint8_t, 6>;

// Session kinds asked of SelectLine.
enum LineKind : int { kLineTcp = 1, kLineUdp = 2, kLineIcmp = 3 };

// A word one thread writes while another reads it: atomic, and still
// copied whole when a driver link's tables are copied (tests reset a fake
// driver link by assigning a fresh one).
template <class T>
struct SharedWord : std::atomic<T> {
  using std::atomic<T>::atomic;
  using std::atomic<T>::operator=;
  SharedWord() : std::atomic<T>(T{}) {}
  SharedWord(const SharedWord& other) : std::atomic<T>(other.load(std::memory_order_relaxed)) {}
  SharedWord& operator=(const SharedWord& other) {
    this->store(other.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

// Line selection policies ("BankWidthAssignType"); any other value fills
// the lines in order.
enum LinePolicy : uint32_t { kPolicyDownload = 0, kPolicyVpn = 1, kPolicyFewestSessions = 2 };

// Each line's traffic of the last second in bytes per second: rateB what
// came in (compared with the download bandwidth), rateA what went out
// (compared with the VPN bandwidth). Written once a second by the main
// loop, read by the line selection.
struct LineRates {
  std::array<SharedWord<uint32_t>, 4> rateA{};
  std::array<SharedWord<uint32_t>, 4> rateB{};
};

// The console's "c": bytes of the capture batches read and of the frames
// sent, since the last reset.
struct TrafficCounters {
  SharedWord<uint64_t> bytesReceived{0};
  SharedWord<uint64_t> bytesSent{0};
};

// What LoadConfig reads from the console ini file about the lines; the
// line selection and the translation handlers read it without a lock (the
// main loop rewrites it at most every 5 s).
struct LineSettings {
  std::array<uint32_t, kMaxLines> lineEnabled{1, 0, 0, 0};
  std::array<uint32_t, kMaxLines> downloadBandwidth{};
  std::array<uint32_t, kMaxLines> vpnBandwidth{};
  std::array<uint32_t, kMaxLines> lineMtuConfig{};
  uint32_t bandwidthAssignType = 0;
  int32_t ftpListen = 21;
  int32_t ftpConnect = 20;
};

// The line bindings found by BindAdapters and CheckLines.
struct LineBindings {
  uint32_t lanAdapter = kNoAdapter;
  uint32_t lanBoundIp = 0, lanBoundMask = 0;  // numeric, as the ini file holds them
  MacAddress lanMac{};
  uint16_t lanMtu = 0;
  std::array<SharedWord<uint32_t>, kMaxLines> lineAdapter{kNoAdapter, kNoAdapter, kNoAdapter, kNoAdapter};
  std::array<uint32_t, kMaxLines> lineAdapterPrev{kNoAdapter, kNoAdapter, kNoAdapter, kNoAdapter};
  // Network order; atomic because dispatch reads it for every packet.
  std::array<SharedWord<uint32_t>, kMaxLines> lineIp{};
  std::array<uint32_t, kMaxLines> lineMask{};
  std::array<MacAddress, kMaxLines> lineMac{};
  std::array<MacAddress, kMaxLines> gatewayMac{};
  std::array<uint16_t, kMaxLines> lineMtu{};
  std::array<uint32_t, kMaxLines> lineDns1{}, lineDns2{};  // network order
  std::array<std::string, kMaxLines> lineDns1Text, lineDns2Text;
  std::array<uint32_t, kMaxLines> lineIsDialup{};
  std::array<SharedWord<uint32_t>, kMaxLines> lineBroken{};
  // The interface each bound line runs on (for a dial-up line, its pppd's
  // interface); main loop thread only.
  std::array<std::string, kMaxLines> lineIfName;
  std::string lanIfName;
};

class DriverLink {
 public:
  DriverLink();
  virtual ~DriverLink() = default;

  // Results of BindAdapters and CheckLines besides a string id.
  static constexpr int kUnchanged = -1;
  static constexpr int kBindingChanged = -2;
  static constexpr int kLineAddressChanged = -3;

  virtual bool Open() = 0;
  virtual void Close() = 0;
  // Close, Open, ResetAdapters and a fresh adapter list.
  virtual bool Reopen() = 0;
  // 0 or a string id (102 ... 119).
  virtual int LoadConfig() = 0;
  // -1 unchanged, -2 changed, or a string id.
  virtual int BindAdapters() = 0;
  // 132 no line, -3 a line's address changed, -1 otherwise.
  virtual int CheckLines() = 0;
  // Line index 0..3 for a new session of the kind, -1 when no line is usable.
  virtual int SelectLine(int kind) = 0;

  // Waits at most timeoutMs for captured packets and lays them into `batch`
  // as packet records, back to back; the number of bytes filled (0 after a
  // quiet wait). Only the read thread calls it.
  virtual Result<size_t> ReadBatch(std::span<uint8_t> batch, int timeoutMs) = 0;
  // The batch a read may fill and the largest record it may hold: the read
  // thread's buffer and the pool's slots are made to fit them.
  virtual size_t ReadBatchSize() const { return 65536; }
  virtual size_t RecordCapacity() const { return kSlotRecordCapacity; }
  // What the read thread does each pass: waits at most timeoutMs, reads a
  // batch and splits it into the pool (SplitBatch); the bytes read. A
  // capture that builds its records itself may lay them into free slots
  // directly instead, with the pool's rules (a record that finds no free
  // slot is lost, the handle thread is woken for each).
  virtual Result<size_t> ReadIntoPool(PacketPool& pool, int timeoutMs);

  // Sends the record's frame out on a line: only when the line is enabled
  // and bound; the record's adapter and Ethernet addresses are set to the
  // line's own and its gateway's first. Sends may be queued until
  // FlushSends (the handle thread flushes after every batch it takes).
  virtual bool SendToLine(PacketRecord& record, int line) = 0;
  // Sends the record unchanged: to the LAN (adapter = the LAN's), or back to
  // this host when its flag is 1.
  virtual bool SendToLan(PacketRecord& record) = 0;
  virtual void FlushSends() {}
  // The handle thread of a run ends: a variant may log what its capture
  // and its sends met.
  virtual void LogRunSummary() {}
  // A rule table for the capture: 12-byte header (adapter, kind, count)
  // and 36-byte entries.
  virtual bool LoadRuleTable(std::span<const uint8_t> table) = 0;
  // Around the tables of one packet-thread start: the tables loaded between
  // the two replace all earlier ones, and a capture that compiles them may
  // do so once at the end.
  virtual void BeginRuleTables() {}
  virtual void EndRuleTables() {}
  // The addresses an adapter owns (handle and six numeric IPv4 addresses).
  virtual bool SetAdapterAddresses(uint32_t adapter, const std::array<uint32_t, 6>& addresses) = 0;

  uint16_t GetLanMtu() const { return bindings_.lanMtu; }
  uint16_t GetLineMtu(int line) const { return bindings_.lineMtu[line]; }

  ConsoleConfig& Config() { return config_; }
  const LineSettings& Settings() const { return settings_; }
  LineSettings& Settings() { return settings_; }
  const LineBindings& Bindings() const { return bindings_; }
  LineBindings& Bindings() { return bindings_; }
  const std::string& ConsoleDir() const { return consoleDir_; }
  uint32_t LanIp() const { return lanIp_; }
  uint32_t LanMask() const { return lanMask_; }

  // A line is usable when it is enabled and bound.
  bool LineUsable(int line) const {
    return settings_.lineEnabled[line] == 1 && bindings_.lineAdapter[line].load(std::memory_order_relaxed) != kNoAdapter;
  }

  // The console's device name of line i (an interface or dial-up link name).
  const std::string& WanDeviceName(int line) const { return wanDeviceName_[line]; }
  const std::string& LanDeviceName() const { return lanDeviceName_; }

  LineRates& Rates() { return rates_; }
  const LineRates& Rates() const { return rates_; }
  TrafficCounters& Traffic() { return traffic_; }

  // The main loop found a line with a new address or interface while the
  // packet threads run: the handle thread rebuilds the capture's rule
  // tables (and the port-mapping rules behind them) at its next pass.
  void RequestRuleReload() { ruleReloadRequest_.store(1, std::memory_order_release); }
  bool TakeRuleReloadRequest() { return ruleReloadRequest_.exchange(0, std::memory_order_acq_rel) != 0; }

  // The session tables' side of the line selection, set by the handle
  // thread for its run; null while no tables exist (policies 2 and 3 then
  // see empty lines).
  void SetOccupancy(const SessionOccupancy* occupancy) { occupancy_.store(occupancy, std::memory_order_release); }
  const SessionOccupancy* Occupancy() const { return occupancy_.load(std::memory_order_acquire); }

 protected:
  // The steps of LoadConfig that only read the console ini file: opens
  // `config` (102), stores the line settings, the device names (104, 116)
  // and the LAN address and mask (113, 114). 0 when all is there; the
  // variant then looks the LAN adapter up (103, 112).
  int ReadConsoleSettings();

  // SelectLine by "BankWidthAssignType" over the usable lines, their rates
  // and the session tables' usage.
  int SelectLineByPolicy(int kind) const;

  // The console ini file as LoadConfig last opened it. Its before-load hook
  // is where the engine refreshes its session time-outs.
  ConsoleConfig config_;
  LineSettings settings_;
  LineBindings bindings_;
  std::string consoleDir_;
  uint32_t lanIp_ = 0, lanMask_ = 0;  // numeric, as the ini file holds them
  std::string lanDeviceName_;
  std::array<std::string, kMaxLines> wanDeviceName_;
  LineRates rates_;
  TrafficCounters traffic_;
  SharedWord<const SessionOccupancy*> occupancy_{nullptr};
  SharedWord<uint32_t> ruleReloadRequest_{0};

 private:
  // The batch of ReadIntoPool, allocated at the first read (read thread).
  std::vector<uint8_t> readBatch_;
};

}  // namespace zr::nat
