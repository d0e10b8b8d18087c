#include "firewall/Qos.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "firewall/ErrorLog.h"
#include "firewall/FirewallStrings.h"
#include "platform/notify/Notify.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::fw {

Qos::Qos(Packet& packet, bool isNT) : packet_(packet), isNT_(isNT) {}

void Qos::ReadSettings() {
  using namespace ini;
  IniFile main, qos;
  // A file that does not load leaves its keys missing: the defaults follow.
  main.SetPath(consoleDir_ + kConsoleIniFile);
  (void)main.Load();
  qos.SetPath(consoleDir_ + kQosIniFile);
  (void)qos.Load();

  QosSettings& s = settings_;
  s.baseNumber = main.GetUIntOrZero(kCtrSysinfo, kBaseNumber);
  if (s.baseNumber == 0) s.baseNumber = 1000;
  for (int line = 2; line <= kWanLines; ++line) s.inUse[line - 1] = main.GetUIntOrZero(kCtrSysinfo, NumberedKey(kNIfUsed, line));
  for (int line = 1; line <= kWanLines; ++line) {
    // Only the dial-up adapter's own name counts here; "PPP Adapter." does not.
    s.dialUp[line - 1] = main.GetString(kCtrSysinfo, LineKey(kWanAdpter, line)) == kDialUpAdapterName;
    uint32_t declared = main.GetUIntOrZero(kCtrSysinfo, NumberedKey(kDownloadBankWidth, line));
    // The shaper keeps a fifth of the line in reserve.
    auto usable = static_cast<uint32_t>(static_cast<double>(declared) * 0.8);
    s.lineBandwidth[line - 1] = usable < 1 ? 2048 : usable;
  }
  s.freePacket = main.GetUIntOrZero(kCtrSysinfo, kFreePacket);
  if (s.freePacket < 40 || s.freePacket > 100) s.freePacket = 40;
  s.sendQueue = main.GetUIntOrZero(kCtrSysinfo, kSendQueue);
  if (s.sendQueue < 80 || s.sendQueue > 200) s.sendQueue = 80;
  s.qosP = std::max<int32_t>(100, main.GetIntOrZero(kCtrSysinfo, kQosP));
  s.qosI = std::max<int32_t>(100, main.GetIntOrZero(kCtrSysinfo, kQosI));
  s.qosD = std::max<int32_t>(100, main.GetIntOrZero(kCtrSysinfo, kQosD));
  for (int level = 1; level <= kPriorityLevels; ++level) {
    uint32_t scale = main.GetUIntOrZero(kPriorityLeavel, LeavelScaleKey(level));
    s.scale[level - 1] = scale;
    if (scale != 0) s.share[level - 1] = s.baseNumber / scale;
  }
  s.enabled = qos.GetBool(kQosParameters, kEnableVpnQosService);
}

uint32_t Qos::ReadQosRules(std::string_view file, bool receiving) {
  if (consoleDir_.empty()) return kQosFileNoDir;
  std::string path = consoleDir_ + std::string(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kQosFileOpen;
  auto readExactly = [fd](uint8_t* to, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, to + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  auto fileError = [&](const char* what) {
    ::close(fd);
    Notify(kFirewallCaption, path + ": " + what, kIconWarning);
    return kQosFileRead;
  };
  uint8_t header[console::qos::kHeaderSize];
  if (!readExactly(header, sizeof header)) return fileError("unexpected end of file in the header");
  if (LoadLe32(header) != console::kQosRuleSignature) {
    ::close(fd);
    return kQosFileSignature;
  }
  uint32_t count = LoadLe32(header + 4);
  // The rules are taken only once the whole file has been read: a file cut
  // short leaves the previous rules of the direction in force.
  std::vector<QosEntryBytes> table;
  uint8_t record[console::qos::kRecordSize];
  for (uint32_t i = 0; i < count; ++i) {
    if (!readExactly(record, sizeof record)) return fileError("unexpected end of file in a record");
    if (record[console::qos::kEnabled] == 0) continue;
    QosEntryBytes entry;
    std::memcpy(entry.data(), record + console::qos::kEntry, entry.size());
    if (receiving) entry[0] |= console::qos::kReceiveFlag;
    table.push_back(entry);
  }
  ::close(fd);
  (receiving ? receive_ : send_) = std::move(table);
  return kQosFileOk;
}

bool Qos::LoadQosConfig() {
  ReadSettings();
  if (ReadQosRules(console::kQosSendFileName, false) != kQosFileOk) return false;
  // Without a readable receiving file the receiving rules of the last load stay.
  (void)ReadQosRules(console::kQosReceiveFileName, true);
  return true;
}

std::vector<QosEntryBytes> Qos::RuleList() const {
  std::vector<QosEntryBytes> list;
  if (!send_.empty()) list.insert(list.end(), send_.begin(), send_.end() - 1);
  list.insert(list.end(), receive_.begin(), receive_.end());
  if (!send_.empty()) list.push_back(send_.back());
  return list;
}

uint32_t Qos::ApplyQos(uint32_t adapter, uint32_t bandwidth) {
  FW_ERROR(kQosTraceEnter, kUnitQos);
  if (adapter == 0) return kApplyNoAdapter;
  if (!settings_.enabled) {
    (void)packet_.ClearServiceRule();
    return kApplyOk;
  }
  if (packet_.ClearServiceRule() == 0) return kApplyClearFailed;
  ProrateBlock block;
  block.adapter = adapter;
  block.freePacket = settings_.freePacket;
  block.sendQueue = settings_.sendQueue;
  block.baseNumber = settings_.baseNumber;
  block.qosP = settings_.qosP;
  block.qosI = settings_.qosI;
  block.qosD = settings_.qosD;
  block.bandwidth = bandwidth;
  for (int i = 0; i < kPriorityLevels; ++i)
    block.levels[i] = {static_cast<uint32_t>(i), settings_.baseNumber, settings_.scale[i], settings_.share[i]};
  if (packet_.SetQOSProrate(EncodeProrateBlock(block)) == 0) return kApplyProrateFailed;
  // Both files are kept whole, so a rule beyond what the list holds is
  // refused here instead of being left out unnoticed.
  if (send_.size() + receive_.size() > kQosRuleSlots) return kApplyRulesRefused;
  std::vector<QosEntryBytes> list = RuleList();
  if (packet_.SetQosServiceRule(EncodeQosRuleList(adapter, list)) == 0) return kApplyRulesRefused;
  FW_ERROR(kQosTraceDone, kUnitQos);
  return kApplyOk;
}

uint32_t Qos::LoadQos(const std::array<uint32_t, kWanLines>& wanAdapters) {
  if (!isNT_) return kQosOk;
  // A registry that cannot be read leaves the directory of the last load.
  if (std::string dir = GetConsoleDir(); !dir.empty()) consoleDir_ = dir;
  if (!LoadQosConfig()) {
    ZR_LOG_ALWAYS(3, "Load Qos config failed!");
    return kQosNoConfig;
  }
  const QosSettings& s = settings_;
  std::array<bool, kWanLines> dialUpInUse{};
  dialUpInUse[0] = s.dialUp[0];
  for (int i = 1; i < kWanLines; ++i) dialUpInUse[i] = s.inUse[i] == 1 && s.dialUp[i];
  // All dial-up lines share one adapter: it carries their bandwidth together.
  // The sum stops at the largest number the block can hold.
  uint64_t sum = 0;
  for (int i = 0; i < kWanLines; ++i)
    if (dialUpInUse[i]) sum += s.lineBandwidth[i];
  uint32_t dialUpBandwidth = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
  QosUpdate update(packet_);
  for (int i = 0; i < kWanLines; ++i) {
    if (wanAdapters[i] == 0) continue;
    uint32_t bandwidth = dialUpInUse[i] ? dialUpBandwidth : s.lineBandwidth[i];
    if (ApplyQos(wanAdapters[i], bandwidth) != kApplyOk) return kQosRefused;
  }
  update.Complete();
  return kQosOk;
}

}  // namespace zr::fw
