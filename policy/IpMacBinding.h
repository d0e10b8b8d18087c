// IP-MAC binding and the remembered MAC addresses of port-mapped servers.
//
// The binding ("FWIPMACFile.rul" in the console directory) ties LAN
// addresses to the one Ethernet address that may use each of them; while it
// is on, a LAN host opens a new NAT session only when its source address and
// Ethernet source agree with the list (addresses without a record pass when
// the file allows it). A reload builds the complete table first and then
// publishes it in one step, so a check never sees a half-built table.
//
// The servers of the port mappings are reached by their Ethernet address.
// DnatServerTable keeps the list of servers and what is known of their
// addresses; "FWIPMACTABLE.INI" carries it from one run of the service to
// the next, so that forwarding works before the servers answer a probe
// again. The packet handle thread reads it while the main loop stores probe
// results: every access takes its lock, which is never held across a probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/AddressText.h"

namespace zr {
class Clock;
}

namespace zr::policy {

using console::Mac;

// How reading the binding file went.
enum BindingFileResult : int {
  kBindingRead = 0,
  kBindingMissing = 1,     // no such file (or no console directory)
  kBindingUnreadable = 2,  // exists but cannot be read
  kBindingDamaged = 3,     // wrong tag, or records that are not whole
};

class IpMacBinding {
 public:
  IpMacBinding();

  // Rebuilds the binding from consoleDir + "FWIPMACFile.rul" (consoleDir
  // "" when the console directory is unknown: the file is not found).
  // True when the file was read; false otherwise (the caller reports
  // message 127), with an empty table and the flags as the file left them:
  // unchanged when it could not be read or its tag is wrong, the header's
  // own when only its records are damaged.
  bool LoadIpMacBinding(const std::string& consoleDir, BindingFileResult* result = nullptr);

  // May a packet from this (numeric) source address and Ethernet source
  // open a session?
  bool CheckIpMacBinding(uint32_t sourceAddress, const Mac& ethSource) const;

  uint32_t Enabled() const;
  uint8_t AllowUnbound() const;
  size_t BoundCount() const;

 private:
  struct State {
    uint32_t enabled = 0;
    uint8_t allowUnbound = 1;
    std::unordered_map<uint32_t, Mac> table;
  };
  std::mutex reloadLock_;  // one reload at a time
  std::atomic<std::shared_ptr<const State>> state_;
};

struct ServerMacEntry {
  uint32_t address = 0;  // numeric
  Mac mac{};
  bool operator==(const ServerMacEntry&) const = default;
};

// DnatServerList (servers in the order they became known, with the last
// address learnt for each) and DnatServerMacs (server address to Ethernet
// address; all zero while unknown).
class DnatServerTable {
 public:
  void Clear();
  // A server named by a port-mapping rule: when its address is not in
  // DnatServerMacs it enters there (unknown) and at the end of the list.
  void AddServer(uint32_t address);
  // DnatServerMacs[address]; nullopt when the address is not a key.
  std::optional<Mac> Lookup(uint32_t address) const;
  // A probe found the server: the map and every list entry of the address.
  void SetResolved(uint32_t address, const Mac& mac);
  // A line of the remembered table: a known server takes the address into
  // its first list entry and the map; any other address is only appended
  // to the list (so it is probed, and written back at stop).
  void MergeRemembered(uint32_t address, const Mac& mac);
  std::vector<ServerMacEntry> List() const;

 private:
  mutable std::mutex lock_;
  std::vector<ServerMacEntry> list_;
  std::unordered_map<uint32_t, Mac> macs_;
};

// Merges consoleDir + "FWIPMACTABLE.INI" into the table. A missing or
// unreadable file changes nothing; a line whose address or MAC does not
// parse is left out.
void ReadIpMacTable(DnatServerTable& servers, const std::string& consoleDir);

// Results of WriteIpMacTable.
enum IpMacTableWrite : int { kTableWritten = 0, kTableNoPath = 1, kTableWriteFailed = 2, kTableCreateFailed = 3 };

// Writes the list to consoleDir + "FWIPMACTABLE.INI": the date line of the
// clock's local time, then one line per entry. Without create, a file that
// does not exist yet is left alone (kTableNoPath).
int WriteIpMacTable(const DnatServerTable& servers, const std::string& consoleDir, bool create, const Clock& clock);

}  // namespace zr::policy
