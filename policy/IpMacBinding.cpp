/*
 * Holds the IP-MAC binding as a read-only snapshot: LoadIpMacBinding builds a new one under
 * reloadLock_ and publishes it with one atomic store, and CheckIpMacBinding and the accessors read
 * whichever snapshot is current without locking. DnatServerTable keeps a list and a map of
 * port-mapped servers behind one mutex. ReadIpMacTable merges the remembered text file into that
 * table, and WriteIpMacTable writes the list back under a date line. An empty console directory
 * makes each file function stop before touching the disk.
 */
#include "policy/IpMacBinding.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/IpMacFiles.h"
#include "platform/clock/Clock.h"
#include "platform/registry/FileIo.h"

namespace zr::policy {

namespace {
// Far above any binding list the console writes (24 + 12 bytes a host).
constexpr size_t kBindingFileLimit = 16u << 20;
constexpr size_t kTableFileLimit = 16u << 20;

// This is plain concatenation with no separator inserted, so consoleDir must already end in one.
std::string ConsolePath(const std::string& consoleDir, std::string_view name) {
  return consoleDir + std::string(name);
}
}  // namespace

IpMacBinding::IpMacBinding() : state_(std::make_shared<const State>()) {}

bool IpMacBinding::LoadIpMacBinding(const std::string& consoleDir, BindingFileResult* result) {
  // One reload runs at a time, so the flags copied below come from the last published state and
  // not from a reload still in progress.
  std::lock_guard<std::mutex> guard(reloadLock_);
  auto next = std::make_shared<State>();
  {
    // The flags start as the published ones. A missing, unreadable or mistagged file therefore
    // keeps enabled and allowUnbound as they were, while the table still comes out empty.
    auto current = state_.load();
    next->enabled = current->enabled;
    next->allowUnbound = current->allowUnbound;
  }

  BindingFileResult code = kBindingRead;
  Result<std::string> bytes = consoleDir.empty() ? Result<std::string>(MakeError(ENOENT, "no console directory"))
                                                 : ReadFileLimited(ConsolePath(consoleDir, console::kIpMacBindingFileName),
                                                                   kBindingFileLimit);
  if (!bytes) {
    // Only ENOENT counts as missing, which includes the empty-directory error built just above.
    // Every other read failure counts as unreadable.
    code = bytes.error().code == ENOENT ? kBindingMissing : kBindingUnreadable;
  } else {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    const size_t size = bytes->size();
    if (size < console::ipmac::kHeaderSize ||
        std::string_view(bytes->data(), console::kIpMacMagic.size()) != console::kIpMacMagic) {
      code = kBindingDamaged;
    } else {
      // The header's flags take effect even when the records are damaged.
      next->enabled = LoadLe32(data + console::ipmac::kEnabled);
      next->allowUnbound = data[console::ipmac::kAllowUnbound];
      auto file = console::ParseIpMacBindingFile(std::span<const uint8_t>(data, size));
      if (!file) {
        code = kBindingDamaged;
      } else if (next->enabled != 0) {
        next->table.reserve(file->bindings.size());
        // A later record for the same address overwrites an earlier one. With binding off the
        // table stays empty, so BoundCount reports 0.
        for (const auto& b : file->bindings) next->table[b.address] = b.mac;
      }
    }
  }
  // The snapshot is published even on failure. Readers that already loaded the old snapshot keep
  // it alive through their shared_ptr.
  state_.store(std::shared_ptr<const State>(std::move(next)));
  if (result) *result = code;
  return code == kBindingRead;
}

bool IpMacBinding::CheckIpMacBinding(uint32_t sourceAddress, const Mac& ethSource) const {
  auto state = state_.load();
  // With binding on, a packet from an address bound to MAC A passes only if its Ethernet source is
  // A. An address with no record passes exactly when allowUnbound is nonzero.
  if (state->enabled == 0) return true;
  auto it = state->table.find(sourceAddress);
  if (it != state->table.end()) return it->second == ethSource;
  return state->allowUnbound != 0;
}

uint32_t IpMacBinding::Enabled() const { return state_.load()->enabled; }
uint8_t IpMacBinding::AllowUnbound() const { return state_.load()->allowUnbound; }
size_t IpMacBinding::BoundCount() const { return state_.load()->table.size(); }

void DnatServerTable::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  list_.clear();
  macs_.clear();
}

void DnatServerTable::AddServer(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  // Inserting into macs_ decides the outcome: only a new key is appended to the list, with an
  // all-zero MAC until a probe or the remembered table fills it.
  if (macs_.emplace(address, Mac{}).second) list_.push_back({address, Mac{}});
}

std::optional<Mac> DnatServerTable::Lookup(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = macs_.find(address);
  if (it == macs_.end()) return std::nullopt;
  return it->second;
}

void DnatServerTable::SetResolved(uint32_t address, const Mac& mac) {
  std::lock_guard<std::mutex> guard(lock_);
  // operator[] also inserts an address AddServer never saw. Every list entry with the address gets
  // the MAC, not only the first.
  macs_[address] = mac;
  for (auto& entry : list_) {
    if (entry.address == address) entry.mac = mac;
  }
}

void DnatServerTable::MergeRemembered(uint32_t address, const Mac& mac) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = macs_.find(address);
  // An address the map does not know joins the list only, so Lookup still returns nullopt for it
  // while List and WriteIpMacTable include it.
  if (it == macs_.end()) {
    list_.push_back({address, mac});
    return;
  }
  for (auto& entry : list_) {
    if (entry.address == address) {
      entry.mac = mac;
      it->second = mac;
      return;
    }
  }
}

std::vector<ServerMacEntry> DnatServerTable::List() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_;
}

void ReadIpMacTable(DnatServerTable& servers, const std::string& consoleDir) {
  if (consoleDir.empty()) return;
  auto text = ReadFileLimited(ConsolePath(consoleDir, console::kIpMacTableFileName), kTableFileLimit);
  if (!text) return;
  std::string_view rest = *text;
  // The first line is the date it was written.
  size_t end = rest.find('\n');
  // This drops the date line; a file with no newline at all yields no entries.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  while (!rest.empty()) {
    end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // CRLF line ends are accepted by trimming the carriage return before the split at the first
    // tab.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto address = console::ParseIpv4(line.substr(0, tab));
    auto mac = console::ParseMac(line.substr(tab + 1));
    // A line that does not parse would give a server a made-up address.
    if (!address || !mac) continue;
    servers.MergeRemembered(*address, *mac);
  }
}

int WriteIpMacTable(const DnatServerTable& servers, const std::string& consoleDir, bool create, const Clock& clock) {
  if (consoleDir.empty()) return kTableNoPath;
  const std::string path = ConsolePath(consoleDir, console::kIpMacTableFileName);
  struct stat st{};
  // Existence only chooses between kTableNoPath, kTableWriteFailed and kTableCreateFailed. Any
  // stat failure counts as not existing.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && !create) return kTableNoPath;

  const std::tm now = clock.LocalNow();
  console::IpMacTable table;
  // std::tm counts years from 1900 and months from 0, so both are shifted to calendar values.
  table.written = console::FormatIpMacTableDate(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
                                                now.tm_min, now.tm_sec);
  for (const auto& entry : servers.List()) table.entries.push_back({entry.address, entry.mac});
  auto written = WriteFileAtomically(path, console::WriteIpMacTable(table), 0644);
  if (!written) return exists ? kTableWriteFailed : kTableCreateFailed;
  return kTableWritten;
}

}  // namespace zr::policy
