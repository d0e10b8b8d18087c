/*
 * Implements the packet library on Linux. Filter rules become one nftables table, rule hits come
 * from an NFLOG reader, adapters come from rtnetlink, and WAN shaping goes to LineShaper over
 * traffic control. Rule calls only edit wanted_, the state the kernel should hold. Commit turns
 * the difference from installed_ into one nft command text, at once outside a rule update, or when
 * the outermost EndRuleUpdate closes one. Chains are reused by content through chains_,
 * installedChains_ and installedVerdicts_, and a failed run rolls wanted_ back to installed_.
 * callbackMutex_ guards the rule-hit callback, the only state shared with the reader thread.
 */
#include "firewall/PacketLinux.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/AddressText.h"
#include "firewall/AdapterBinding.h"
#include "firewall/LineShaper.h"
#include "platform/netlink/Netlink.h"
#include "platform/nflog/NflogReader.h"
#include "platform/nft/Nft.h"
#include "platform/tc/TrafficControl.h"
#include "runtime/Logging.h"

namespace zr::fw {

namespace {

using KindTables = std::array<std::optional<std::vector<RuleEntry>>, kKinds>;

// What the kernel should hold.
struct RuleState {
  // Maps each adapter handle to its tables by kind. An empty optional means that kind has no
  // table.
  std::map<uint32_t, KindTables> tables;               // adapter -> its tables
  // Only nonzero addresses are stored, and an adapter with none has no entry.
  std::map<uint32_t, std::vector<uint32_t>> addresses;  // adapter -> its own addresses
  // The defaulted comparison lets Commit skip the kernel when nothing changed.
  bool operator==(const RuleState&) const = default;
};

// The protocol number each kind's tables dispatch on, indexed by kind, used as a vmap key.
const char* kProtocolNumbers[kKinds] = {"6", "17", "1"};

// The dial-up links, as the engine and the dialer tell them apart: every
// link that carries bare IP to one peer (PPP, and a tun standing in for it).
const std::string kDialUpLinks =
    "meta iiftype { " + std::to_string(kHwPpp) + ", " + std::to_string(kHwNone) + " }";

// Either owns its parts (MakeLinuxPacket) or only refers to them (MakePacketOver). Both cases use
// the references.
class LinuxPacket final : public Packet {
 public:
  LinuxPacket(const PacketLinuxParts& parts, const PacketLinuxSettings& settings, std::unique_ptr<Nft> ownNft,
              std::unique_ptr<NflogReader> ownNflog, std::unique_ptr<Netlink> ownNetlink,
              std::unique_ptr<TrafficControl> ownTc)
      : ownNft_(std::move(ownNft)),
        ownNflog_(std::move(ownNflog)),
        ownNetlink_(std::move(ownNetlink)),
        ownTc_(std::move(ownTc)),
        nft_(*parts.nft),
        nflog_(*parts.nflog),
        netlink_(*parts.netlink),
        names_(settings.names) {
    // Without traffic control no shaper exists, and every QoS call then logs and returns 0.
    if (parts.tc) shaper_.emplace(*parts.tc, netlink_, kDialUpHandle);
  }

  // The reader is stopped first, so it cannot call OnHit on an object being destroyed.
  ~LinuxPacket() override { nflog_.Stop(); }

  // Resets this run's view. With tableKnown_ false, the first Commit rebuilds the whole table in
  // one command text.
  uint32_t FwInitialize(uint32_t) override {
    // Creates the table when there is none; one an earlier run left stays in
    // force until the first change replaces it.
    Status s = nft_.Run("add table ip " + names_.table + "\n");
    if (!s) {
      ZR_LOG_ALWAYS(3, "firewall: nftables cannot be used: %s", s.error().text.c_str());
      return 0;
    }
    initialized_ = true;
    tableKnown_ = false;
    installed_ = {};
    chains_.clear();
    installedChains_.clear();
    installedVerdicts_.clear();
    return 1;
  }

  // "add" before "delete" lets the delete succeed whether or not the table exists. Shaping is
  // cleared only after a successful FwInitialize. The state is reset even when nft fails, so the
  // next start rebuilds everything.
  uint32_t FwExitInitialize(uint32_t) override {
    SetCallback(nullptr);
    if (initialized_ && shaper_) (void)shaper_->ClearAll();
    Status s = nft_.Run("add table ip " + names_.table + "\ndelete table ip " + names_.table + "\n");
    wanted_ = installed_ = {};
    chains_.clear();
    tableKnown_ = false;
    initialized_ = false;
    if (!s) {
      ZR_LOG_ALWAYS(3, "firewall: removing the nftables table failed: %s", s.error().text.c_str());
      return 0;
    }
    return 1;
  }

  uint32_t PacketSetReadFwLogPacketCallback(RuleHitCallback callback, uint32_t) override {
    return SetCallback(std::move(callback)) ? 1 : 0;
  }

  uint32_t SetFwReadLogTimeOut(uint32_t ms) override {
    // Caps the reader's wait at 100000 ms and always reports success.
    nflog_.SetWaitMs(static_cast<int>(ms > 100000 ? 100000 : ms));
    return 1;
  }

  uint32_t SetNewQosRuleFlag(uint32_t) override { return 1; }

  // Only edits wanted_, and an adapter with no tables is not an error. which drops one kind, or
  // with kClearAllKinds the whole adapter.
  uint32_t ClearFwRuleTable(uint32_t adapter, uint8_t which) override {
    if (!initialized_ || adapter == 0 || which > kClearAllKinds) return 0;
    auto it = wanted_.tables.find(adapter);
    if (it != wanted_.tables.end()) {
      if (which == kClearAllKinds) {
        wanted_.tables.erase(it);
      } else {
        it->second[which].reset();
      }
    }
    return Changed();
  }

  // A table that does not decode, a kind above ICMP or adapter 0 is refused before anything
  // changes. A later table of the same adapter and kind replaces the earlier one.
  uint32_t SetFwRuleTable(std::span<const uint8_t> bytes) override {
    auto table = DecodeRuleTable(bytes);
    if (!initialized_ || !table || table->kind > kKindIcmp || table->adapter == 0) return 0;
    wanted_.tables[table->adapter][table->kind] = std::move(table->entries);
    return Changed();
  }

  std::optional<std::span<const uint8_t>> PacketGetLowerAdapterInfo() override {
    auto list = netlink_.ListInterfaces();
    if (!list) {
      ZR_LOG(3, "firewall: the interface list cannot be read: %s", list.error().text.c_str());
      return std::nullopt;
    }
    std::vector<AdapterEntry> adapters;
    for (const InterfaceInfo& itf : *list) {
      // Loopback and point-to-point interfaces are left out. The dial-up handle is then listed
      // twice, once under each of its names.
      if (itf.hwType == kHwLoopback || itf.IsPointToPoint()) continue;
      adapters.push_back({itf.ifindex, itf.Mac(), itf.name});
    }
    adapters.push_back({kDialUpHandle, {}, kDialUpAdapterName});
    adapters.push_back({kDialUpHandle, {}, kPppDeviceName});
    adapterList_ = EncodeAdapterList(adapters);
    return std::span<const uint8_t>(adapterList_);
  }

  uint32_t SetAdapterIPAddress(std::span<const uint8_t, kAddressRecordSize> bytes) override {
    AddressRecord record = DecodeAddressRecord(bytes);
    if (!initialized_ || record.adapter == 0) return 0;
    std::vector<uint32_t> own;
    for (uint32_t a : record.addresses)
      if (a != 0) own.push_back(a);
    // A record whose addresses are all 0 erases the adapter's entry rather than storing an empty
    // list.
    if (own.empty()) {
      wanted_.addresses.erase(record.adapter);
    } else {
      wanted_.addresses[record.adapter] = own;
    }
    uint32_t result = Changed();
    // A dial-up link that just got its address is shaped like the others.
    if (record.adapter == kDialUpHandle && shaper_) shaper_->FollowDialUpLinks();
    return result;
  }

  uint32_t ClearServiceRule() override {
    // Each of the three calls returns 0 before reaching the shaper when the library is not
    // initialized or has no shaper.
    if (!Shaping("ClearServiceRule")) return 0;
    return shaper_->Clear() ? 1 : 0;
  }
  uint32_t SetQOSProrate(std::span<const uint8_t, kProrateBlockSize> block) override {
    if (!Shaping("SetQOSProrate")) return 0;
    return shaper_->Shape(DecodeProrateBlock(block)) ? 1 : 0;
  }
  uint32_t SetQosServiceRule(std::span<const uint8_t, kQosRuleListSize> list) override {
    if (!Shaping("SetQosServiceRule")) return 0;
    return shaper_->SetRules(DecodeQosRuleList(list)) ? 1 : 0;
  }
  // Without a shaper the two marks do nothing.
  void BeginQosUpdate() override {
    if (shaper_) shaper_->BeginUpdate();
  }
  void EndQosUpdate(bool complete) override {
    if (shaper_) shaper_->EndUpdate(complete);
  }

  // Rule updates nest. Only the outermost end commits, and only while initialized.
  void BeginRuleUpdate() override { ++updateDepth_; }
  void EndRuleUpdate() override {
    if (updateDepth_ > 0 && --updateDepth_ == 0 && initialized_) (void)Commit();
  }

 private:
  bool Shaping(const char* call) const {
    if (!initialized_) return false;
    if (!shaper_) {
      ZR_LOG(2, "firewall: %s: this library has no traffic control; nothing changed", call);
      return false;
    }
    return true;
  }

  // Returns false only when starting the reader fails, which also clears the callback. A reader
  // that is already running keeps going with the new callback.
  bool SetCallback(RuleHitCallback callback) {
    bool start = static_cast<bool>(callback);
    {
      std::lock_guard lock(callbackMutex_);
      callback_ = std::move(callback);
    }
    if (!start) {
      // The reader may be inside a call right now: it finishes under the
      // lock and finds no callback from then on.
      nflog_.Stop();
      return true;
    }
    if (nflog_.Running()) return true;
    Status s = nflog_.Start(names_.logGroup, kHitCopyBytes, [this](const NflogHit& hit) { OnHit(hit); });
    if (!s) {
      ZR_LOG_ALWAYS(3, "firewall: rule hits cannot be read: %s", s.error().text.c_str());
      std::lock_guard lock(callbackMutex_);
      callback_ = nullptr;
      return false;
    }
    return true;
  }

  // Runs on the reader thread and drops prefixes or packets that are not ours. The call happens
  // under the lock, so SetCallback cannot swap the callback in the middle of a call.
  void OnHit(const NflogHit& hit) {
    auto report = ParseRuleHit(hit.prefix, hit.payload, hit.inIfindex);
    if (!report) return;
    std::array<uint8_t, kRuleHitReportSize> bytes{};
    EncodeRuleHitReport(*report, bytes);
    std::lock_guard lock(callbackMutex_);
    if (callback_) (void)callback_(bytes);
  }

  // A change outside an update goes to the kernel at once.
  uint32_t Changed() {
    // Inside an update this returns 1 once wanted_ is edited, and the kernel is reached at the
    // outermost EndRuleUpdate.
    if (updateDepth_ > 0) return 1;
    return Commit() ? 1 : 0;
  }

  // Returns the chain for this content, appending only what the kernel lacks: the verdict chains
  // of the matching entries, then the table chain if it is neither installed nor already written
  // in this Commit. Two WAN adapters with identical TCP tables get one name and one chain. used
  // and usedVerdicts collect what this Commit keeps.
  std::string ChainOf(uint8_t kind, const std::vector<RuleEntry>& entries, std::string& commands,
                      std::set<std::string>& used, std::set<std::string>& usedVerdicts) {
    std::string name = ChainNameFor(kind, entries);
    // Two contents with one name (never seen, but possible) get their own.
    for (int n = 2; chains_.count(name) && chains_[name] != std::make_pair(kind, entries); ++n)
      name = ChainNameFor(kind, entries) + "_" + std::to_string(n);
    // Computed before chains_ records the name, so it reflects only the kernel and this Commit.
    bool create = !installedChains_.count(name) && !used.count(name);
    for (const RuleEntry& e : entries) {
      if (!EntryMatch(kind, e)) continue;
      std::string verdict = VerdictChainName(kind, e);
      // A verdict chain is created before the first table chain that goes to it.
      if (!installedVerdicts_.count(verdict) && !usedVerdicts.count(verdict))
        commands += VerdictChainCommands(names_, kind, e);
      usedVerdicts.insert(verdict);
    }
    if (create) commands += ChainCommands(names_, name, kind, entries);
    chains_[name] = {kind, entries};
    used.insert(name);
    return name;
  }

  bool Commit() {
    // Returns early when the table is this run's and nothing changed.
    if (tableKnown_ && wanted_ == installed_) return true;
    const std::string& t = names_.table;
    std::string commands;
    std::set<std::string> oldChains = installedChains_, oldVerdicts = installedVerdicts_;
    // On the first commit of a run, the table is deleted and recreated with its sets, reply chains
    // and base chain. Every chain is then written fresh, and the old installed names no longer
    // count.
    if (!tableKnown_) {
      // Whatever an earlier run left is replaced in the same transaction.
      commands += "add table ip " + t + "\ndelete table ip " + t + "\nadd table ip " + t + "\n";
      commands += "add set ip " + t + " own { type iface_index . ipv4_addr; }\n";
      commands += "add set ip " + t + " ppp_own { type ipv4_addr; }\n";
      // Replies to the NAT's sessions: its ports, ICMP echo replies and errors.
      commands += "add chain ip " + t + " replies\n";
      commands += "add rule ip " + t + " replies meta l4proto { tcp, udp } th dport " + std::to_string(kNatPortFirst) +
                  "-" + std::to_string(kNatPortLast) + " accept\n";
      commands += "add rule ip " + t + " replies icmp type { 0, 3, 4, 5, 11, 12 } accept\n";
      commands += "add chain ip " + t + " ppp_replies\n";
      commands += "add rule ip " + t + " ppp_replies ip daddr @ppp_own jump replies\n";
      commands += "add chain ip " + t + " prerouting { type filter hook prerouting priority " +
                  std::to_string(names_.priority) + "; policy accept; }\n";
      installedChains_.clear();
      installedVerdicts_.clear();
      oldChains.clear();
      oldVerdicts.clear();
    } else {
      // Later commits refill only the base chain and the two sets. Table and verdict chains stay,
      // and are reused by name.
      commands += "flush chain ip " + t + " prerouting\nflush set ip " + t + " own\nflush set ip " + t + " ppp_own\n";
    }

    std::set<std::string> used, usedVerdicts;
    std::vector<std::string> dispatch, pppDispatch;
    // wanted_.tables is a map, so adapters are walked in handle order and the dispatch text comes
    // out the same each time.
    for (const auto& [adapter, kinds] : wanted_.tables) {
      for (uint8_t kind = 0; kind < kKinds; ++kind) {
        if (!kinds[kind]) continue;
        std::string chain = ChainOf(kind, *kinds[kind], commands, used, usedVerdicts);
        // Dial-up tables key on the protocol alone and apply to every PPP-like link. Other
        // adapters key on the input ifindex and the protocol, as in "3 . 17 : goto <chain>".
        if (adapter == kDialUpHandle) {
          pppDispatch.push_back(std::string(kProtocolNumbers[kind]) + " : goto " + chain);
        } else {
          dispatch.push_back(std::to_string(adapter) + " . " + kProtocolNumbers[kind] + " : goto " + chain);
        }
      }
    }

    // Replies are let through before any table is looked at; a packet that
    // is none costs one set lookup (and a type check for the dial-up links).
    const std::string rule = "add rule ip " + t + " prerouting ";
    // The reply rules come before dispatch, so a NAT reply is accepted without reaching any table.
    // A jump whose chain accepts nothing returns, and the packet goes on to dispatch.
    commands += rule + kDialUpLinks + " jump ppp_replies\n";
    commands += rule + "iif . ip daddr @own jump replies\n";
    // An empty vmap is not written.
    if (!dispatch.empty()) commands += rule + "iif . meta l4proto vmap { " + Join(dispatch) + " }\n";
    if (!pppDispatch.empty()) commands += rule + kDialUpLinks + " meta l4proto vmap { " + Join(pppDispatch) + " }\n";

    std::vector<std::string> own, pppOwn;
    for (const auto& [adapter, addresses] : wanted_.addresses) {
      for (uint32_t a : addresses) {
        if (adapter == kDialUpHandle) {
          pppOwn.push_back(console::FormatIpv4(a));
        } else {
          own.push_back(std::to_string(adapter) + " . " + console::FormatIpv4(a));
        }
      }
    }
    // The elements are added after the flush above, so the sets end up holding exactly wanted_'s
    // addresses.
    if (!own.empty()) commands += "add element ip " + t + " own { " + Join(own) + " }\n";
    if (!pppOwn.empty()) commands += "add element ip " + t + " ppp_own { " + Join(pppOwn) + " }\n";

    // Chains nothing uses any more go last, once nothing jumps to them:
    // the tables' chains, then the verdict chains they went to.
    for (const std::string& chain : oldChains)
      if (!used.count(chain)) commands += "flush chain ip " + t + " " + chain + "\ndelete chain ip " + t + " " + chain + "\n";
    // Flushing a table chain first removes its gotos, so the verdict chains it went to can be
    // deleted after it.
    for (const std::string& chain : oldVerdicts)
      if (!usedVerdicts.count(chain))
        commands += "flush chain ip " + t + " " + chain + "\ndelete chain ip " + t + " " + chain + "\n";

    // When this fails, the log says the previous rules stay. wanted_ goes back to installed_, and
    // chains_ forgets the names that were never installed, so the next Commit compares against
    // what the kernel holds.
    Status s = nft_.Run(commands);
    if (!s) {
      ZR_LOG_ALWAYS(3, "firewall: the rules could not be applied, the previous ones stay: %s", s.error().text.c_str());
      wanted_ = installed_;
      for (auto it = chains_.begin(); it != chains_.end();)
        it = installedChains_.count(it->first) ? std::next(it) : chains_.erase(it);
      return false;
    }
    // After success, the installed view is exactly what this Commit used, and chains no longer
    // used leave chains_.
    tableKnown_ = true;
    installed_ = wanted_;
    installedChains_ = used;
    installedVerdicts_ = usedVerdicts;
    for (auto it = chains_.begin(); it != chains_.end();) it = used.count(it->first) ? std::next(it) : chains_.erase(it);
    return true;
  }

  static std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += ", ";
      out += parts[i];
    }
    return out;
  }

  std::unique_ptr<Nft> ownNft_;
  std::unique_ptr<NflogReader> ownNflog_;
  std::unique_ptr<Netlink> ownNetlink_;
  std::unique_ptr<TrafficControl> ownTc_;
  Nft& nft_;
  NflogReader& nflog_;
  Netlink& netlink_;
  NftNames names_;

  bool initialized_ = false;
  bool tableKnown_ = false;  // the table is the one this run built
  // Nesting depth of open rule updates.
  int updateDepth_ = 0;
  // The rule calls edit wanted_. installed_ is what the last successful Commit sent.
  RuleState wanted_, installed_;
  std::set<std::string> installedChains_;
  std::set<std::string> installedVerdicts_;
  // Holds the content of each chain name this run knows, to tell a hash collision from a reuse.
  std::map<std::string, std::pair<uint8_t, std::vector<RuleEntry>>> chains_;  // name -> content
  std::vector<uint8_t> adapterList_;
  std::optional<LineShaper> shaper_;

  // Guards callback_ between the main thread and the NFLOG reader thread.
  std::mutex callbackMutex_;
  RuleHitCallback callback_;
};

}  // namespace

// The caller keeps ownership of the parts, which must outlive the packet.
std::unique_ptr<Packet> MakePacketOver(const PacketLinuxParts& parts, const PacketLinuxSettings& settings) {
  return std::make_unique<LinuxPacket>(parts, settings, nullptr, nullptr, nullptr, nullptr);
}

// Builds the Linux parts and hands them over, so the packet keeps them alive.
std::unique_ptr<Packet> MakeLinuxPacket(const PacketLinuxSettings& settings) {
  auto nft = MakeLinuxNft();
  auto nflog = MakeLinuxNflogReader();
  auto netlink = MakeLinuxNetlink();
  auto tc = MakeLinuxTrafficControl();
  PacketLinuxParts parts{nft.get(), nflog.get(), netlink.get(), tc.get()};
  return std::make_unique<LinuxPacket>(parts, settings, std::move(nft), std::move(nflog), std::move(netlink),
                                       std::move(tc));
}

}  // namespace zr::fw
