/*
 * Resolves the console's adapter names to live interfaces and tracks which addresses each WAN line
 * owns. AdapterInfo rereads the interface list through Netlink, selects one by interface name or,
 * failing that, by dial-up link name through DialupLinks, and answers address, gateway, MAC and
 * DNS questions from that selection, leaving a text in error_ on each failure. ResolveMac tries
 * the neighbour table before an ARP probe. AdapterSnapshot diffs successive interface lists by
 * ifindex. LineAddressTable is written by one thread and read lock-free by another, with the valid
 * word published last.
 */
#include "nat/translate/Adapters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/arp/ArpProbe.h"
#include "platform/ras/PppdRemoteAccess.h"
#include "platform/resolv/DnsServers.h"
#include "runtime/Logging.h"

namespace zr::nat {

namespace {

std::string Dotted(uint32_t address) {
  // Zero-filled, so a failed inet_ntop yields an empty string rather than garbage.
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

class PppdLinks final : public DialupLinks {
 public:
  explicit PppdLinks(std::string runDir) : runDir_(std::move(runDir)) {}

  // The dialer and the engine read pppd's link files alike: a file that a
  // pppd which died left behind (or whose pid the system gave to another
  // program since) names no link.
  std::optional<std::string> InterfaceOf(const std::string& linkName) override {
    return PppdLinkInterface(runDir_, linkName);
  }

 private:
  std::string runDir_;
};

}  // namespace

std::unique_ptr<DialupLinks> MakePppdLinks(std::string runDir) { return std::make_unique<PppdLinks>(std::move(runDir)); }

std::optional<std::string> FakeDialupLinks::InterfaceOf(const std::string& linkName) {
  // The first pair with a matching name wins; later duplicates are never reached.
  for (auto& [name, ifname] : links)
    if (name == linkName) return ifname;
  return std::nullopt;
}

bool ResolveMac(const AdapterSources& sources, uint32_t ifindex, uint32_t address, uint32_t ownAddress,
                MacAddress& mac, int* error) {
  // ENOENT survives only when neither source is present; otherwise the last source tried supplies
  // the code, so an ARP failure replaces the neighbour-table code.
  int code = ENOENT;
  if (sources.netlink) {
    auto known = sources.netlink->LookupNeighbour(ifindex, address);
    if (known) {
      mac = *known;
      return true;
    }
    code = known.error().code;
  }
  if (sources.arp) {
    ArpRequest request;
    request.ifindex = ifindex;
    request.target = address;
    request.sender = ownAddress;
    // Two requests before the probe reports failure.
    request.attempts = 2;
    auto answered = sources.arp->Probe(request);
    if (answered) {
      mac = *answered;
      return true;
    }
    code = answered.error().code;
  }
  if (error) *error = code;
  return false;
}

// error_ starts with a fixed text, so ErrorText() has something to show before any call has
// failed.
AdapterInfo::AdapterInfo(const AdapterSources& sources) : sources_(sources), error_("网卡没有初始化") {}

void AdapterInfo::SetError(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Texts longer than 511 bytes are cut off.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_ = text;
}

void AdapterInfo::SetErrorFromCode(int code) { error_ = zr::ErrorText(code); }

bool AdapterInfo::Refresh() {
  // Cleared first, so a failed refresh leaves nothing selected and every accessor returns its
  // empty value.
  selected_.reset();
  list_.clear();
  if (!sources_.netlink) {
    SetError("GetAdaptersInfo error %s\n", "no netlink");
    return false;
  }
  auto listed = sources_.netlink->ListInterfaces();
  if (!listed) {
    SetError("GetAdaptersInfo error %s\n", listed.error().text.c_str());
    return false;
  }
  list_ = std::move(*listed);
  return true;
}

bool AdapterInfo::SelectAdapter(const std::string& name, bool& dialup) {
  dialup = false;
  if (!Refresh()) return false;
  // Stored only after a successful refresh; ReadDnsServers looks servers up under this name.
  configuredName_ = name;

  auto usable = [](const InterfaceInfo& i) { return i.up; };
  const InterfaceInfo* found = FindInterface(list_, name);
  if (found && usable(*found)) {
    dialup = found->IsPointToPoint();
    selected_ = *found;
    return true;
  }
  // An interface with this name exists but is down: that is a failure, not a fallback to link
  // names, and dialup stays false.
  if (found) {
    SetError("指定的网卡GUID在GetAdaptersInfo()中没有找到!");
    return false;
  }

  // Not an interface: a dial-up link name.
  dialup = true;
  // From here on dialup stays true even when the link cannot be resolved.
  std::optional<std::string> ifname = sources_.links ? sources_.links->InterfaceOf(name) : std::nullopt;
  if (!ifname) {
    SetError("指定的网卡描述不是GUID, 在拨号网络中也找不到!");
    return false;
  }
  found = FindInterface(list_, *ifname);
  // A dial-up interface must be up and already hold an address; a link whose pppd has the
  // interface but no address yet is refused.
  if (!found || !usable(*found) || found->addresses.empty()) {
    SetError("拨号的ip没有在GetAdaptersInfo()中出现!");
    return false;
  }
  selected_ = *found;
  return true;
}

const std::string& AdapterInfo::InterfaceName() const {
  // A static empty string keeps the returned reference valid when nothing is selected.
  static const std::string kNone;
  return selected_ ? selected_->name : kNone;
}

int AdapterInfo::AddressCount() const { return selected_ ? static_cast<int>(selected_->addresses.size()) : 0; }

uint32_t AdapterInfo::FirstAddress() const {
  return selected_ && !selected_->addresses.empty() ? selected_->addresses[0].address : 0;
}

uint32_t AdapterInfo::FirstMask() const {
  return selected_ && !selected_->addresses.empty() ? selected_->addresses[0].mask : 0;
}

uint32_t AdapterInfo::GatewayAddress() const {
  if (!selected_) return 0;
  if (selected_->defaultGateway != 0) return selected_->defaultGateway;
  if (selected_->IsPointToPoint()) return FirstAddress();
  return 0;
}

// Goes through the dotted text, so the substring match of HasAddressText applies here too.
bool AdapterInfo::HasAddress(uint32_t address) const { return HasAddressText(Dotted(address)); }

bool AdapterInfo::HasAddressText(const std::string& text) const {
  if (!selected_ || text.empty()) return false;
  for (const InterfaceAddress& a : selected_->addresses)
    if (Dotted(a.address).find(text) != std::string::npos) return true;
  return false;
}

MacAddress AdapterInfo::HardwareAddress() const { return selected_ ? selected_->Mac() : MacAddress{}; }

uint16_t AdapterInfo::Mtu() const { return selected_ ? static_cast<uint16_t>(selected_->mtu) : 0; }

bool AdapterInfo::GatewayMac(MacAddress& mac) {
  uint32_t gateway = GatewayAddress();
  // A nonzero gateway implies a selection, so selected_ below is set; no error text is written on
  // this path.
  if (gateway == 0) return false;
  int code = 0;
  // The interface's first address is the ARP sender.
  if (ResolveMac(sources_, selected_->ifindex, gateway, FirstAddress(), mac, &code)) return true;
  SetErrorFromCode(code);
  return false;
}

bool AdapterInfo::ReadDnsServers(std::vector<uint32_t>& servers) {
  if (!selected_ || !sources_.dns) {
    SetError("网卡没有指定DNS Server!");
    return false;
  }
  // The console's name is what an administrator names the settings after
  // (the link name of a dial-up line, not whichever pppN it got today).
  auto found = sources_.dns->ServersFor(configuredName_.empty() ? selected_->name : configuredName_);
  if (!found) {
    // ENOENT means no servers are configured for the name and gets the same text as an empty list;
    // other codes are reported by number.
    if (found.error().code == ENOENT) {
      SetError("网卡没有指定DNS Server!");
    } else {
      SetError("GetPerAdapterInfo err %d\n", found.error().code);
    }
    return false;
  }
  servers = std::move(*found);
  // A first entry of 0 counts as no server at all.
  if (servers.empty() || servers[0] == 0) {
    SetError("网卡没有指定DNS Server!");
    return false;
  }
  return true;
}

bool AdapterInfo::GetDnsServers(std::string& first, std::string& second) {
  std::vector<uint32_t> servers;
  if (!ReadDnsServers(servers)) return false;
  first = Dotted(servers[0]);
  // A missing second server and a zero second entry both give an empty string.
  second = servers.size() > 1 && servers[1] != 0 ? Dotted(servers[1]) : std::string();
  return true;
}

bool AdapterInfo::GetDnsAddresses(uint32_t& first, uint32_t& second) {
  std::vector<uint32_t> servers;
  if (!ReadDnsServers(servers)) return false;
  first = servers[0];
  if (servers.size() > 1 && servers[1] != 0) second = servers[1];
  return true;
}

std::array<uint32_t, 6> AdapterAddresses(Netlink& netlink, uint32_t ifindex) {
  std::array<uint32_t, 6> out{};
  // Lists afresh on every call; nothing is cached between calls.
  auto listed = netlink.ListInterfaces();
  if (!listed) return out;
  const InterfaceInfo* info = FindInterface(*listed, ifindex);
  if (!info) return out;
  size_t n = 0;
  for (const InterfaceAddress& a : info->addresses) {
    // Addresses past the sixth are dropped.
    if (n == out.size()) break;
    out[n++] = a.address;
  }
  return out;
}

AdapterRecord AdapterRecord::From(const InterfaceInfo& info) {
  AdapterRecord r;
  r.name = info.name;
  r.index = info.ifindex;
  r.type = info.hwType;
  r.hwLength = info.hwLength;
  r.hwAddress = info.hwAddress;
  for (const InterfaceAddress& a : info.addresses) r.addresses.emplace_back(a.address, a.mask);
  // At most one gateway is kept, and dhcpServers stays empty.
  if (info.defaultGateway != 0) r.gateways.push_back(info.defaultGateway);
  return r;
}

bool AdapterRecord::SameAs(const AdapterRecord& other) const {
  // Only the first hwLength bytes count, capped at the array's 8; name and type take no part in
  // the comparison.
  size_t n = std::min<size_t>(hwLength, hwAddress.size());
  return index == other.index && hwLength == other.hwLength &&
         std::equal(hwAddress.begin(), hwAddress.begin() + n, other.hwAddress.begin()) &&
         addresses == other.addresses && gateways == other.gateways && dhcpServers == other.dhcpServers;
}

uint32_t AdapterSnapshot::RefreshAdapters() {
  auto listed = netlink_.ListInterfaces();
  // The lists and flag keep their earlier contents; an error code of 2 gives 0x80070002.
  if (!listed) return 0x80070000u + (static_cast<uint32_t>(listed.error().code) & 0xFFFFu);
  current_.clear();
  for (const InterfaceInfo& info : *listed) current_.push_back(AdapterRecord::From(info));

  bool same = current_.size() == previous_.size();
  // Compared position by position, so the same interfaces listed in a new order count as a change.
  for (size_t i = 0; same && i < current_.size(); ++i) same = current_[i].SameAs(previous_[i]);
  if (same) {
    // Added, Removed and Changed keep the result of the last differing refresh.
    changedSinceLast_ = false;
    previous_ = current_;
    return 0;
  }

  auto hasIndex = [](const std::vector<AdapterRecord>& list, uint32_t index) {
    return std::any_of(list.begin(), list.end(), [&](const AdapterRecord& r) { return r.index == index; });
  };
  added_.clear();
  removed_.clear();
  changed_.clear();
  for (const AdapterRecord& r : current_)
    if (!hasIndex(previous_, r.index)) added_.push_back(r);
  for (const AdapterRecord& r : previous_)
    if (!hasIndex(current_, r.index)) removed_.push_back(r);
  for (const AdapterRecord& r : current_) {
    auto prev = std::find_if(previous_.begin(), previous_.end(), [&](const AdapterRecord& p) { return p.index == r.index; });
    // Only an interface present in both lists whose address list changed; a change of hardware
    // address or gateway alone still sets changedSinceLast_ but lands in no list.
    if (prev != previous_.end() && !r.SameAs(*prev) && r.addresses != prev->addresses) changed_.push_back(r);
  }
  changedSinceLast_ = true;
  previous_ = current_;
  return 0;
}

LineAddressTable::LineAddressTable() = default;

void LineAddressTable::Set(int line, bool valid, uint32_t ifRow, const std::array<uint32_t, kLineAddressSlots>& addresses) {
  // An out-of-range line is ignored without a trace.
  if (line < 0 || line >= kLineCount) return;
  Entry& e = lines_[line];
  // Invalid first, so a reader never takes a half-written set for valid.
  e.valid.store(0, std::memory_order_release);
  // Relaxed stores are enough because the final release store of valid orders them for a reader
  // that acquires valid first.
  e.ifRow.store(ifRow, std::memory_order_relaxed);
  for (int i = 0; i < kLineAddressSlots; ++i) e.addresses[i].store(addresses[i], std::memory_order_relaxed);
  e.valid.store(valid ? 1 : 0, std::memory_order_release);
}

// Leaves the line invalid with every slot zero.
void LineAddressTable::Clear(int line) { Set(line, false, 0, {}); }

bool LineAddressTable::Valid(int line) const {
  return line >= 0 && line < kLineCount && lines_[line].valid.load(std::memory_order_acquire) != 0;
}

uint32_t LineAddressTable::IfRow(int line) const {
  // Read without looking at valid, so an unbound line returns whatever its last Set stored.
  return line >= 0 && line < kLineCount ? lines_[line].ifRow.load(std::memory_order_relaxed) : 0;
}

std::array<uint32_t, kLineAddressSlots> LineAddressTable::Addresses(int line) const {
  std::array<uint32_t, kLineAddressSlots> out{};
  if (line < 0 || line >= kLineCount) return out;
  for (int i = 0; i < kLineAddressSlots; ++i) out[i] = lines_[line].addresses[i].load(std::memory_order_relaxed);
  return out;
}

int LineAddressTable::LineOf(uint32_t address) const {
  if (address == 0) return -1;
  for (int line = 0; line < kLineCount; ++line) {
    // Lines without a valid set are skipped, and the lowest-numbered matching line wins.
    if (lines_[line].valid.load(std::memory_order_acquire) == 0) continue;
    for (const auto& slot : lines_[line].addresses)
      if (slot.load(std::memory_order_relaxed) == address) return line;
  }
  return -1;
}

LineAddressTable& ProcessLineAddresses() {
  // Built on the first call and shared by every caller in the process.
  static LineAddressTable table;
  return table;
}

int LineOfAddress(uint32_t address) { return ProcessLineAddresses().LineOf(address); }

}  // namespace zr::nat
