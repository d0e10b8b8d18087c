#include "dhcp/AddressPool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "dhcp/DhcpStrings.h"
#include "platform/notify/Notify.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"
#include "runtime/Logging.h"

namespace zr::dhcp {

namespace {

uint64_t MacKey(const Mac& mac) {
  uint64_t key = 0;
  for (uint8_t b : mac) key = (key << 8) | b;
  return key;
}

bool SameHostName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

void ConfigNotice(int id) {
  Notify(DhcpStrings().Load(kStrDhcpService), DhcpStrings().Load(id), kIconInformation);
}

}  // namespace

AddressPool::AddressPool(const Clock& clock, CTimer& timer, CMessager& messager)
    : clock_(clock), timer_(timer), messager_(messager), pause_([](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }) {}

bool AddressPool::LoadConfig(const std::string& dir) {
  IniFile dhcpIni;
  dhcpIni.SetPath(dir + ini::kDhcpIniFile);
  if (!dhcpIni.Load()) {
    ConfigNotice(kStrDhcpIniFailed);
    return false;
  }
  PoolSettings s;
  s.poolName = dhcpIni.GetString(ini::kDhcpSection, kKeyPoolName).substr(0, kPoolNameMax);
  auto number = [&](const std::string& key) { return dhcpIni.GetUIntOrZero(ini::kDhcpSection, key); };
  s.poolStart = number(kKeyPoolStart);
  s.poolEnd = number(kKeyPoolEnd);
  s.poolMask = number(kKeyPoolMask);
  for (int i = 0; i < 4; ++i) s.reply.gateway[i] = number(kKeyGateway + std::to_string(i + 1));
  for (int i = 0; i < 4; ++i) s.reply.dns[i] = number(kKeyDns + std::to_string(i + 1));
  for (int i = 0; i < 2; ++i) s.reply.wins[i] = number(kKeyWins + std::to_string(i + 1));
  // The addresses handed out come from DhcpIP.DAT; these two only say that
  // the console has configured a pool at all.
  if (s.poolStart == 0 && s.poolEnd == 0) {
    ConfigNotice(kStrNoRange);
    return false;
  }
  IniFile consoleIni;
  consoleIni.SetPath(dir + ini::kConsoleIniFile);
  if (!consoleIni.Load()) {
    ConfigNotice(kStrConsoleIniFailed);
    return false;
  }
  s.reply.lanIp = static_cast<uint32_t>(ini::ReadNumber(consoleIni, ini::kDhcpLanIp));
  s.reply.lanMask = static_cast<uint32_t>(ini::ReadNumber(consoleIni, ini::kDhcpLanIpMask));
  if (s.reply.lanIp == 0 || s.reply.lanMask == 0) {
    ConfigNotice(kStrLanNotSet);
    return false;
  }
  settings_ = s;
  return true;
}

bool AddressPool::LoadRecordFile(const std::string& path, std::vector<uint8_t>& bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = -1;
  // The console may hold the file open while it rewrites it: try again
  // shortly before giving up.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && attempt < 2) pause_(100);
  }
  if (fd < 0) return false;
  bytes.clear();
  uint8_t chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return ok;
}

template <class Records, class Parse>
bool AddressPool::LoadRecords(const std::string& dir, std::string_view file, Parse parse, Records& into, int notice) {
  std::vector<uint8_t> bytes;
  std::string name(file);
  if (LoadRecordFile(dir + name, bytes)) {
    if (auto records = parse(bytes, name)) {
      into = std::move(*records);
      return true;
    }
  }
  NotifyDhcpString(kDhcpCaption, notice, kIconStop);
  return false;
}

bool AddressPool::LoadHoldFile(const std::string& dir) {
  return LoadRecords(dir, console::kDhcpHoldFileName, console::ParseDhcpHoldFile, holds_, kStrHoldFileFailed);
}

bool AddressPool::LoadRangeFile(const std::string& dir) {
  return LoadRecords(dir, console::kDhcpRangeFileName, console::ParseDhcpRangeFile, ranges_, kStrRangeFileFailed);
}

void AddressPool::BuildPool() {
  auto inRange = [&](uint32_t a) {
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const DhcpRange& r) { return r.first <= a && a <= r.last; });
  };
  // Reservations outside every range are dropped. Of several for one
  // address all stay; FindHold's walk in file order lets the first decide.
  std::erase_if(holds_, [&](const HoldRecord& h) { return !inRange(h.address); });
  holdIndex_.clear();
  for (const HoldRecord& h : holds_) holdIndex_.insert(h.address);

  // Each address goes to the front, so the back of the list (what is
  // offered first) is the first address of the first range.
  free_.Clear();
  bool cut = false;
  for (const DhcpRange& r : ranges_) {
    for (uint64_t a = r.first; a <= r.last; ++a) {
      uint32_t address = static_cast<uint32_t>(a);
      if (holdIndex_.count(address)) continue;
      if (free_.Size() >= kMaxPoolAddresses && !free_.Contains(address)) {
        cut = true;
        break;
      }
      free_.PushFront(address);
    }
  }
  if (cut) {
    ZR_LOG(2, "DHCP pool holds more than %zu addresses; the rest of the ranges is not served", kMaxPoolAddresses);
  }
  free_.Erase(settings_.reply.lanIp);
}

std::optional<uint32_t> AddressPool::FindHold(const Mac& mac, const std::string& hostName) const {
  for (const HoldRecord& h : holds_) {
    bool macMatches = h.bindMac == 0 || h.mac == mac;
    bool nameMatches = h.bindName == 0 || SameHostName(h.hostName, hostName);
    if (macMatches && nameMatches) return h.address;
  }
  return std::nullopt;
}

bool AddressPool::CheckHold(const Mac& client, uint32_t address, const std::string& hostName, CFwIPMAC& probe) {
  Mac answer{};
  if (probe.Ask(address, answer) == ProbeAnswer::kAnswered) {
    if (answer == client) return true;
    LogDhcpString(2, kStrHoldTaken, address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                  answer[0], answer[1], answer[2], answer[3], answer[4], answer[5]);
    return false;
  }
  if (wait_.Contains(address)) return true;
  AddWait(LeaseRecord{address, client, hostName, clock_.TickMs()});
  return true;
}

std::optional<uint32_t> AddressPool::OfferFree(const Mac& mac, const std::string& hostName, CFwIPMAC& probe) {
  // A client that repeats its DISCOVER gets the same offer, renewed.
  if (auto it = waitByMac_.find(MacKey(mac)); it != waitByMac_.end()) {
    if (LeaseRecord* pending = wait_.Find(it->second)) {
      pending->tick = clock_.TickMs();
      return pending->address;
    }
    waitByMac_.erase(it);
  }
  size_t n = free_.Size();
  for (size_t i = 0; i < n; ++i) {
    auto address = free_.PopBack();
    if (!address) break;
    Mac answer{};
    if (probe.Ask(*address, answer) == ProbeAnswer::kAnswered) {
      // Someone uses it without a lease from us: keep it out of the pool
      // until the liveness check finds it silent. The console is not told.
      std::lock_guard lock(useLock_);
      use_.PushBack(LeaseRecord{*address, answer, "", 0});
      continue;
    }
    AddWait(LeaseRecord{*address, mac, hostName, clock_.TickMs()});
    return *address;
  }
  return std::nullopt;
}

bool AddressPool::TakeFree(uint32_t address) { return free_.Erase(address).has_value(); }

void AddressPool::AddWait(LeaseRecord record) {
  uint64_t key = MacKey(record.mac);
  uint32_t address = record.address;
  if (auto old = wait_.Find(address)) {
    if (auto it = waitByMac_.find(MacKey(old->mac)); it != waitByMac_.end() && it->second == address) {
      waitByMac_.erase(it);
    }
  }
  wait_.PushBack(std::move(record));
  waitByMac_[key] = address;
}

std::optional<LeaseRecord> AddressPool::EraseWait(uint32_t address) {
  auto record = wait_.Erase(address);
  if (record) {
    if (auto it = waitByMac_.find(MacKey(record->mac)); it != waitByMac_.end() && it->second == address) {
      waitByMac_.erase(it);
    }
  }
  return record;
}

void AddressPool::ReturnFree(uint32_t address) {
  if (!IsHeld(address)) free_.PushBack(address);
}

void AddressPool::MoveWaitToInure(uint32_t address) {
  auto record = EraseWait(address);
  if (!record) return;
  record->tick = clock_.TickMs();
  inure_.PushBack(std::move(*record));
}

// An address stands on one list at a time: a reserved address that
// CheckHold has just put on the wait list leaves it when it is acknowledged.
void AddressPool::AddInure(LeaseRecord record) {
  EraseWait(record.address);
  inure_.PushBack(std::move(record));
}

void AddressPool::AddUse(LeaseRecord record) {
  EraseWait(record.address);
  inure_.Erase(record.address);
  {
    std::lock_guard lock(useLock_);
    use_.PushBack(record);
  }
  NotifyConsole(MSG_LEASE_ADDED, record);
}

void AddressPool::ReleaseUse(uint32_t address) {
  std::optional<LeaseRecord> removed;
  {
    std::lock_guard lock(useLock_);
    removed = use_.Erase(address);
  }
  if (!removed) return;
  ReturnFree(address);
  NotifyConsole(MSG_LEASE_REMOVED, *removed);
}

void AddressPool::Sweep() {
  uint32_t fired = 0;
  if (!timer_.IsFired(sweepTimer_, fired) || !fired) return;
  const uint32_t now = clock_.TickMs();
  std::vector<uint32_t> expired;
  for (const LeaseRecord& r : wait_) {
    if (now - r.tick >= kOfferLifeMs) expired.push_back(r.address);
  }
  for (uint32_t address : expired) {
    EraseWait(address);
    ReturnFree(address);
  }
  expired.clear();
  {
    std::lock_guard lock(useLock_);
    for (const LeaseRecord& r : inure_) {
      if (now - r.tick >= kOfferLifeMs) expired.push_back(r.address);
    }
    for (uint32_t address : expired) {
      auto record = inure_.Erase(address);
      use_.PushBack(*record);
      NotifyConsole(MSG_LEASE_ADDED, *record);
    }
  }
  timer_.Reset(sweepTimer_);
}

void AddressPool::ProbeLeases(CFwIPMAC& probe, const std::atomic<bool>& running) {
  std::vector<uint32_t> addresses;
  {
    std::lock_guard lock(useLock_);
    for (const LeaseRecord& r : use_) addresses.push_back(r.address);
  }
  for (uint32_t address : addresses) {
    if (!running.load()) return;
    Mac answer{};
    // Only silence means gone: a probe that could not be made (the link is
    // down for a moment) must not take every lease back at once.
    if (probe.Ask(address, answer) != ProbeAnswer::kSilent) continue;
    uint8_t data[4];
    StoreLe32(data, address);
    (void)lostQueue_.Put(MSG_LEASE_LOST, data, sizeof data);  // full: probed again in 30 s
  }
}

void AddressPool::DrainLost() {
  std::vector<uint8_t> data;
  for (int slot = 0; slot < lostQueue_.Capacity(); ++slot) {
    uint32_t id = 0;
    if (!lostQueue_.Get(slot, id, data)) continue;
    if (id != MSG_LEASE_LOST || data.size() < 4) continue;
    // Gone from the wire is taken back as a release is; an address that
    // has left the use list meanwhile is ignored.
    ReleaseUse(LoadLe32(data.data()));
  }
}

void AddressPool::CopyLeases(std::vector<LeaseRecord>& list) const {
  std::lock_guard lock(useLock_);
  for (const LeaseRecord& r : use_) list.push_back(r);
}

void AddressPool::NotifyConsole(uint32_t type, const LeaseRecord& record) {
  if (!notifyThread_) return;
  std::array<uint8_t, console::kLeaseRecordSize> bytes{};
  console::EncodeLeaseRecord(record, bytes);
  // A failed post loses this one notice; the console can ask for the table.
  (void)messager_.Post(notifyThread_, type, bytes.data(), bytes.size());
}

std::vector<uint32_t> AddressPool::FreeList() const { return {free_.begin(), free_.end()}; }
std::vector<LeaseRecord> AddressPool::WaitList() const { return {wait_.begin(), wait_.end()}; }
std::vector<LeaseRecord> AddressPool::InureList() const { return {inure_.begin(), inure_.end()}; }

}  // namespace zr::dhcp
