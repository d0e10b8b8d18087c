// The adapters the console names: one LAN adapter and up to four WAN lines.
// A name is an interface name ("eth1", "wan2"); a name that is no interface
// is a dial-up link name, and the line then lives on the interface of the
// pppd that runs with that link name. This unit resolves such a name to a
// live interface and answers what the engine asks about it: addresses,
// mask, gateway, hardware address, MTU, DNS servers, and the Ethernet
// address behind a neighbour's IPv4 address. AdapterSnapshot follows the
// machine's interfaces and says which appeared, disappeared or changed
// their addresses.
//
// The line address sets are the process-wide record of which addresses each
// WAN line owns: the driver link rewrites them whenever it checks the
// lines, and the inbound handlers ask LineOfAddress which line an arriving
// packet was sent to.
//
// Byte order: every address here is a u32 in NETWORK order (as in packets
// and as the platform's Netlink reports it) unless a name says otherwise.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netlink/Netlink.h"

namespace zr {
class ArpProbe;
class DnsServers;
}  // namespace zr

namespace zr::nat {

// Which interface a dial-up link runs on: pppd started with "linkname NAME"
// keeps <runDir>/ppp-NAME.pid holding its process id and, once the link is
// up, the interface name on the second line (platform/ras reads it). NAME
// is the dialer's entry name, up to 64 characters, so it need not be a
// valid interface name itself.
class DialupLinks {
 public:
  virtual ~DialupLinks() = default;
  // The interface of a live link, nothing when the link is not up.
  virtual std::optional<std::string> InterfaceOf(const std::string& linkName) = 0;
};

std::unique_ptr<DialupLinks> MakePppdLinks(std::string runDir = "/run");

class FakeDialupLinks final : public DialupLinks {
 public:
  std::vector<std::pair<std::string, std::string>> links;  // link name -> interface
  std::optional<std::string> InterfaceOf(const std::string& linkName) override;
};

// Where the adapter questions are answered. `arp` and `links` may be null
// (then only the neighbour table resolves MACs, and no name is a link).
struct AdapterSources {
  Netlink* netlink = nullptr;
  DnsServers* dns = nullptr;
  ArpProbe* arp = nullptr;
  DialupLinks* links = nullptr;
};

// The Ethernet address of a neighbour on an interface: the neighbour table
// first, then one ARP request from `ownAddress` (0: a probe). False when
// nobody is known or answers; `error` then holds the system's code.
bool ResolveMac(const AdapterSources& sources, uint32_t ifindex, uint32_t address, uint32_t ownAddress,
                MacAddress& mac, int* error = nullptr);

// One adapter resolved from the console's name. Used by one thread at a
// time; every failure leaves its text in ErrorText() and returns false.
class AdapterInfo {
 public:
  explicit AdapterInfo(const AdapterSources& sources);

  const std::string& ErrorText() const { return error_; }

  // Rereads the machine's interfaces.
  bool Refresh();
  // Refreshes and selects the interface the name stands for; `dialup` says
  // the name was a dial-up link name (or the interface is a PPP link). An
  // interface that is administratively down counts as absent, as a disabled
  // adapter does.
  bool SelectAdapter(const std::string& name, bool& dialup);

  bool Selected() const { return selected_.has_value(); }
  const InterfaceInfo* Interface() const { return selected_ ? &*selected_ : nullptr; }
  uint32_t IfIndex() const { return selected_ ? selected_->ifindex : 0; }
  const std::string& InterfaceName() const;
  // Carrier and operational state of the selected interface.
  bool Running() const { return selected_ && selected_->running; }

  int AddressCount() const;
  uint32_t FirstAddress() const;
  uint32_t FirstMask() const;
  // The default route's gateway through the interface. A point-to-point
  // link routes straight to its peer and has none; it reports its own
  // address, as dial-up adapters always did, so the callers see the
  // address-equals-gateway case of a point-to-point line.
  uint32_t GatewayAddress() const;
  bool HasAddress(uint32_t address) const;
  // True when the dotted text occurs inside the text of any address of the
  // selected interface (10.0.0.1 is found in 10.0.0.12).
  bool HasAddressText(const std::string& text) const;
  MacAddress HardwareAddress() const;
  uint16_t AdapterType() const { return selected_ ? selected_->hwType : 0; }
  uint16_t Mtu() const;

  // ResolveMac of the gateway; false without a text when there is none.
  bool GatewayMac(MacAddress& mac);
  // The first and second DNS server of the adapter as dotted text; the
  // second stays empty when there is none.
  bool GetDnsServers(std::string& first, std::string& second);
  // The same as addresses; `second` is left untouched without a second server.
  bool GetDnsAddresses(uint32_t& first, uint32_t& second);

  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "errCode %d - %s" with the system's text for the code.
  void SetErrorFromCode(int code);

 private:
  bool ReadDnsServers(std::vector<uint32_t>& servers);

  AdapterSources sources_;
  std::string error_;
  std::vector<InterfaceInfo> list_;
  std::optional<InterfaceInfo> selected_;
  std::string configuredName_;  // the console's name of the selection
};

// The first six addresses of the interface with that index; all zero when
// there is no such interface (or the list cannot be read).
std::array<uint32_t, 6> AdapterAddresses(Netlink& netlink, uint32_t ifindex);

// One interface as the snapshot keeps it.
struct AdapterRecord {
  std::string name;
  uint32_t index = 0;
  uint16_t type = 0;
  uint8_t hwLength = 0;
  std::array<uint8_t, 8> hwAddress{};
  std::vector<std::pair<uint32_t, uint32_t>> addresses;  // (address, mask)
  std::vector<uint32_t> gateways;
  std::vector<uint32_t> dhcpServers;  // none on this platform; kept for the comparison

  static AdapterRecord From(const InterfaceInfo& info);
  // Index, hardware address, address, gateway and DHCP-server lists.
  bool SameAs(const AdapterRecord& other) const;
};

class AdapterSnapshot {
 public:
  explicit AdapterSnapshot(Netlink& netlink) : netlink_(netlink) {}
  // 0, or 0x80070000 + the low 16 bits of the system error.
  uint32_t RefreshAdapters();

  const std::vector<AdapterRecord>& Current() const { return current_; }
  const std::vector<AdapterRecord>& Added() const { return added_; }
  const std::vector<AdapterRecord>& Removed() const { return removed_; }
  const std::vector<AdapterRecord>& Changed() const { return changed_; }
  bool ChangedSinceLast() const { return changedSinceLast_; }

 private:
  Netlink& netlink_;
  std::vector<AdapterRecord> current_, previous_, added_, removed_, changed_;
  bool changedSinceLast_ = false;
};

inline constexpr int kLineAddressSlots = 6;
inline constexpr int kLineCount = 4;

// The addresses of the four WAN lines. Written by the main loop (the line
// check), read by the packet handle thread without a lock: every field is
// its own atomic word, so a reader sees each address whole, if perhaps one
// check old.
class LineAddressTable {
 public:
  LineAddressTable();
  // valid: the line is bound; addresses in network order, 0 = empty slot.
  void Set(int line, bool valid, uint32_t ifRow, const std::array<uint32_t, kLineAddressSlots>& addresses);
  void Clear(int line);

  bool Valid(int line) const;
  uint32_t IfRow(int line) const;
  std::array<uint32_t, kLineAddressSlots> Addresses(int line) const;
  // The first line whose valid set holds the address; -1 when none (0 is
  // never an address of a line).
  int LineOf(uint32_t address) const;

 private:
  struct Entry {
    std::atomic<uint8_t> valid{0};
    std::atomic<uint32_t> ifRow{0};
    std::array<std::atomic<uint32_t>, kLineAddressSlots> addresses{};
  };
  std::array<Entry, kLineCount> lines_;
};

// The engine's one table.
LineAddressTable& ProcessLineAddresses();
// ProcessLineAddresses().LineOf(address).
int LineOfAddress(uint32_t address);

}  // namespace zr::nat
