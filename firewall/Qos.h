// The QoS settings of the WAN lines: the shaping parameters of each bound
// line (its bandwidth, four priority levels and their shares) and the
// service rules of both directions, read from "ZRCtrl.ini", "QosBWAD.ini",
// "GQosRule.rul" and "GQosRuleRecv.rul" and handed to the packet library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/AdapterBinding.h"
#include "firewall/Packet.h"

namespace zr::fw {

// LoadQos results.
enum QosResult : uint32_t { kQosOk = 0, kQosNoConfig = 3, kQosRefused = 5 };
// ReadQosRules results.
enum QosFileResult : uint32_t {
  kQosFileOk = 0,
  kQosFileNoDir = 5,
  kQosFileOpen = 10,
  kQosFileSignature = 15,
  kQosFileRead = 20,
};
// ApplyQos results.
enum ApplyResult : uint32_t {
  kApplyOk = 0,
  kApplyNoAdapter = 2,
  kApplyClearFailed = 5,
  kApplyProrateFailed = 10,
  kApplyRulesRefused = 15,
};

inline constexpr uint32_t kQosTraceEnter = 111;
inline constexpr uint32_t kQosTraceDone = 222;

// What the ini files say, after the defaults and limits.
struct QosSettings {
  uint32_t baseNumber = 1000;
  std::array<uint32_t, kWanLines> inUse{};        // nIfUsed2..4 in [1..3]
  std::array<bool, kWanLines> dialUp{};           // WanAdpterN is the dial-up adapter
  std::array<uint32_t, kWanLines> lineBandwidth{};
  uint32_t freePacket = 40;
  uint32_t sendQueue = 80;
  int32_t qosP = 100, qosI = 100, qosD = 100;
  std::array<uint32_t, kPriorityLevels> scale{};
  std::array<uint32_t, kPriorityLevels> share{};  // kept from the last load where the scale is 0
  bool enabled = false;
};

class Qos {
 public:
  explicit Qos(Packet& packet, bool isNT = true);

  // The whole load for the bound WAN lines (handles of lines 1-4, 0 = none).
  uint32_t LoadQos(const std::array<uint32_t, kWanLines>& wanAdapters);
  bool LoadQosConfig();
  uint32_t ReadQosRules(std::string_view file, bool receiving);
  uint32_t ApplyQos(uint32_t adapter, uint32_t bandwidth);

  // Only for a directory set by hand (tests); LoadQos reads the registry.
  void SetConsoleDir(std::string dir) { consoleDir_ = std::move(dir); }
  const QosSettings& Settings() const { return settings_; }
  const std::vector<QosEntryBytes>& SendRules() const { return send_; }
  const std::vector<QosEntryBytes>& ReceiveRules() const { return receive_; }
  // The list order: the sending rules but the last, the receiving rules,
  // the last sending rule.
  std::vector<QosEntryBytes> RuleList() const;

 private:
  void ReadSettings();

  Packet& packet_;
  bool isNT_;
  std::string consoleDir_;
  QosSettings settings_;
  std::vector<QosEntryBytes> send_, receive_;
};

}  // namespace zr::fw
