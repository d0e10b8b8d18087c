/*
 * Holds the steps every driver link variant shares. ReadIntoPool reads one batch into a reused
 * buffer and splits it into the pool. SelectLineByPolicy picks a WAN line for a new session from
 * the configured policy, the per-second rates and the session occupancy. ReadConsoleSettings fills
 * the line settings, device names and LAN address from the console ini file, and stops at the
 * first required value that is missing.
 */
#include "nat/core/DriverLink.h"

#include "nat/core/NatStrings.h"
#include "nat/core/PacketPool.h"

namespace zr::nat {

namespace {
constexpr const char* kSysinfo = "CtrSysinfo";
constexpr const char* kNatCfg = "NatCfg";

// Logs the string and hands the id back, so a caller can return its result directly.
int Fail(int id) {
  LogNatString(id);
  return id;
}
}  // namespace

DriverLink::DriverLink() : config_(NatStrings()) {}

Result<size_t> DriverLink::ReadIntoPool(PacketPool& pool, int timeoutMs) {
  // Sizing here rather than in the constructor lets the variant's ReadBatchSize override decide
  // the size.
  if (readBatch_.empty()) readBatch_.resize(ReadBatchSize());
  Result<size_t> read = ReadBatch(readBatch_, timeoutMs);
  // An error or a quiet wait splits nothing; the read result is passed on unchanged.
  if (read && *read > 0) SplitBatch(pool, std::span<uint8_t>(readBatch_.data(), *read));
  return read;
}

int DriverLink::SelectLineByPolicy(int kind) const {
  const SessionOccupancy* usage = Occupancy();
  int firstUsable = -1;
  // The bandwidth policies fall back to this line when no line has headroom.
  for (int i = 0; i < kMaxLines && firstUsable < 0; ++i)
    if (LineUsable(i)) firstUsable = i;

  switch (settings_.bandwidthAssignType) {
    case kPolicyDownload:
    case kPolicyVpn: {
      // Headroom in kilobytes per second: the configured bandwidth (kbit/s)
      // over 8 less what the line carried in the last second.
      const bool download = settings_.bandwidthAssignType == kPolicyDownload;
      int best = -1;
      int32_t bestRoom = 0;
      for (int i = 0; i < kMaxLines; ++i) {
        if (!LineUsable(i)) continue;
        uint32_t bandwidth = download ? settings_.downloadBandwidth[i] : settings_.vpnBandwidth[i];
        uint32_t rate = (download ? rates_.rateB[i] : rates_.rateA[i]).load(std::memory_order_relaxed);
        // For example, 8000 kbit/s gives 1000, and a rate of 512000 B/s >> 10 gives 500, so room
        // is 500.
        int32_t room = static_cast<int32_t>(bandwidth) / 8 - static_cast<int32_t>(rate >> 10);
        if (room < 0) room = 0;
        // Ties go to the higher line.
        if (room > 0 && room >= bestRoom) {
          bestRoom = room;
          best = i;
        }
      }
      // When every usable line has no room left, the lowest usable line is used; with no usable
      // line the result is -1.
      return best >= 0 ? best : firstUsable;
    }
    case kPolicyFewestSessions: {
      if (firstUsable < 0) return -1;
      int best = firstUsable;
      int bestCount = usage ? usage->LineSessionCount(kind, firstUsable) : 0;
      for (int i = firstUsable + 1; i < kMaxLines; ++i) {
        if (!LineUsable(i)) continue;
        int count = usage ? usage->LineSessionCount(kind, i) : 0;
        // Ties go to the higher line. With null occupancy every count is 0, so the last usable
        // line wins.
        if (count <= bestCount) {
          bestCount = count;
          best = i;
        }
      }
      return best;
    }
    default:
      for (int i = 0; i < kMaxLines; ++i) {
        if (!LineUsable(i)) continue;
        // With null occupancy, the first usable line is taken.
        if (!usage || usage->LineHasFreeSession(kind, i)) return i;
      }
      return -1;
  }
}

int DriverLink::ReadConsoleSettings() {
  ConsoleConfig& config = config_;
  if (!config.Open()) return kStrNoIniPath;
  consoleDir_ = DirectoryOf(config.Path());

  int32_t v = 0;
  settings_.ftpListen = config.GetInt(kNatCfg, "FtpListen", v) ? v : 21;
  settings_.ftpConnect = config.GetInt(kNatCfg, "FtpConnect", v) ? v : 20;
  settings_.bandwidthAssignType = config.GetInt(kSysinfo, "BankWidthAssignType", v) ? static_cast<uint32_t>(v) : 0;
  settings_.lineEnabled[0] = 1;
  for (int n = 2; n <= kMaxLines; ++n) {
    settings_.lineEnabled[n - 1] =
        config.GetInt(kSysinfo, "nIfUsed" + std::to_string(n), v) ? static_cast<uint32_t>(v) : 0;
  }

  for (int n = 1; n <= kMaxLines; ++n) {
    const std::string suffix = std::to_string(n);
    uint32_t download = 0, vpn = 0, mtu = 0;
    // All three values are required for every line, even a disabled one.
    if (!config.GetUInt(kSysinfo, "DownloadBankWidth" + suffix, download) ||
        !config.GetUInt(kSysinfo, "VpnBandwidth" + suffix, vpn) || !config.GetUInt(kSysinfo, "Mtu" + suffix, mtu)) {
      return Fail(kStrAdapterError);
    }
    settings_.downloadBandwidth[n - 1] = download;
    settings_.vpnBandwidth[n - 1] = vpn;
    settings_.lineMtuConfig[n - 1] = mtu;
  }

  if (!config.GetValue(kSysinfo, "LanAdpterDeviceName", lanDeviceName_)) return Fail(kStrAdapterError);

  bool anyWan = false;
  for (int n = 1; n <= kMaxLines; ++n) {
    const std::string key = n == 1 ? "WanAdpterDeviceName" : "WanAdpterDeviceName" + std::to_string(n);
    std::string name;
    if (!config.GetValue(kSysinfo, key, name)) name.clear();
    wanDeviceName_[n - 1] = name;
    anyWan = anyWan || !name.empty();
  }
  // At least one WAN name is needed, even if that line is disabled.
  if (!anyWan) return Fail(kStrAdapterError);

  for (int i = 0; i < kMaxLines; ++i) {
    // Only an enabled line may not share the LAN's device name.
    if (settings_.lineEnabled[i] == 1 && lanDeviceName_ == wanDeviceName_[i]) return Fail(kStrLanSameAsWan);
  }

  if (!config.GetUInt(kSysinfo, "LanIP", lanIp_)) return Fail(kStrLanIpMissing);
  if (!config.GetUInt(kSysinfo, "LanIPmask", lanMask_)) return Fail(kStrLanMaskMissing);
  return 0;
}

}  // namespace zr::nat
