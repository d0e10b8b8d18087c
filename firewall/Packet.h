// The firewall's packet library: everything the firewall asks of the
// kernel goes through these calls, made from its main thread one at a time
// (the rule-hit callback is the only thing that comes back, on a thread of
// the library). Results are 32-bit, nonzero for success, as the firewall
// has always relied on them.
//
// PacketLinux.h puts nftables, NFLOG and rtnetlink behind them; FakePacket
// (fake_packet.h) records every call so the firewall's logic is tested
// without root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "firewall/PacketRecords.h"

namespace zr::fw {

// Reports, back to back (a length that is not a multiple of 20 is refused
// by the receiver); returns 0 when handled, 1 when dropped as a repeat.
using RuleHitCallback = std::function<uint32_t(std::span<const uint8_t> reports)>;

class Packet {
 public:
  virtual ~Packet() = default;

  // Reaches the kernel's filter (0: it cannot be used).
  virtual uint32_t FwInitialize(uint32_t reserved) = 0;
  // Removes every rule and shaping setting of ours and lets go of the kernel.
  virtual uint32_t FwExitInitialize(uint32_t reserved) = 0;
  // Registers (or, with an empty callback, removes) the rule-hit callback.
  virtual uint32_t PacketSetReadFwLogPacketCallback(RuleHitCallback callback, uint32_t reserved) = 0;
  virtual uint32_t SetFwReadLogTimeOut(uint32_t milliseconds) = 0;
  virtual uint32_t SetNewQosRuleFlag(uint32_t flag) = 0;

  // Removes the filter rules of one adapter (which: kClearAllKinds).
  virtual uint32_t ClearFwRuleTable(uint32_t adapter, uint8_t which) = 0;
  // Installs one rule table (kind and adapter inside it); a copy is taken.
  virtual uint32_t SetFwRuleTable(std::span<const uint8_t> table) = 0;
  // The adapters (u32 count, 524-byte entries); valid until the next call;
  // nullopt on failure.
  virtual std::optional<std::span<const uint8_t>> PacketGetLowerAdapterInfo() = 0;
  // The adapter's own addresses (a 28-byte AddressRecord).
  virtual uint32_t SetAdapterIPAddress(std::span<const uint8_t, kAddressRecordSize> record) = 0;

  // Shaping of the WAN lines.
  virtual uint32_t ClearServiceRule() = 0;
  virtual uint32_t SetQOSProrate(std::span<const uint8_t, kProrateBlockSize> block) = 0;
  virtual uint32_t SetQosServiceRule(std::span<const uint8_t, kQosRuleListSize> list) = 0;

  // A QoS load gives every bound line a clear, then its settings and rules
  // (or, with QoS off, the clear alone). Between these two marks the library
  // knows the clears belong to the lines being set, so setting one line
  // never takes another's shaping; at the end it knows which lines the load
  // named. `complete` is false when the load stopped at a refused line (the
  // lines after it keep what they had). A clear outside the marks (at stop)
  // clears every line at once.
  virtual void BeginQosUpdate() {}
  virtual void EndQosUpdate(bool /*complete*/) {}

  // A rule reload clears and then sets the tables of every adapter; between
  // these two marks the library may hold the changes back and apply them
  // together, so that no packet ever meets an adapter without its rules.
  // Calls outside the marks take effect at once.
  virtual void BeginRuleUpdate() {}
  virtual void EndRuleUpdate() {}
};

// Marks one QoS load for the life of the object; Complete() once every
// line was given its settings.
class QosUpdate {
 public:
  explicit QosUpdate(Packet& packet) : packet_(packet) { packet_.BeginQosUpdate(); }
  ~QosUpdate() { packet_.EndQosUpdate(complete_); }
  void Complete() { complete_ = true; }
  QosUpdate(const QosUpdate&) = delete;
  QosUpdate& operator=(const QosUpdate&) = delete;

 private:
  Packet& packet_;
  bool complete_ = false;
};

// Marks one rule update for the life of the object.
class RuleUpdate {
 public:
  explicit RuleUpdate(Packet& packet) : packet_(packet) { packet_.BeginRuleUpdate(); }
  ~RuleUpdate() { packet_.EndRuleUpdate(); }
  RuleUpdate(const RuleUpdate&) = delete;
  RuleUpdate& operator=(const RuleUpdate&) = delete;

 private:
  Packet& packet_;
};

}  // namespace zr::fw
