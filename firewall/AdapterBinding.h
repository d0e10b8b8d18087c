// Which adapter of the packet library is the LAN and which are the WAN
// lines, as "ZRCtrl.ini" names them (LanMac/WanMac texts, or a dial-up
// adapter name), and which IPv4 addresses each of them carries now.
//
// On Linux an adapter handle is the interface index; every PPP interface
// together stands behind one dial-up handle (PacketLinux.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "console/AddressText.h"
#include "firewall/Packet.h"
#include "platform/netlink/Netlink.h"

namespace zr::fw {

inline constexpr int kWanLines = 4;

// The adapter names that make a WAN line a dial-up line, and the name under
// which the library lists the adapter that "PPP Adapter." stands for.
inline constexpr char kDialUpAdapterName[] = "TARVEXS_NDIS_WAN_ADAPTER";
inline constexpr char kPppAdapterName[] = "PPP Adapter.";
inline constexpr char kPppDeviceName[] = "\\DEVICE\\NDISWANIP";

// BindAdapters results (also recorded in the error log under the same code).
enum BindResult : uint32_t {
  kBindOk = 0,
  kBindNoIni = 10,
  kBindBadWanMac = 8,
  kBindBadLanMac = 9,
  kBindNoName = 15,
  kBindNoDialUp = 20,
  kBindNothing = 22,
  kBindLanIsWan = 23,
  kBindNoList = 55,
};

class AdapterBinding {
 public:
  AdapterBinding(Packet& packet, Netlink& netlink);

  // The library's adapter list; 55 (recorded by the library wrapper) when
  // it gives none.
  uint32_t RefreshAdapterList();
  uint32_t BindAdapters();
  // Binds again and hands the adapters' addresses to the library (the WAN
  // lines only when they changed; the LAN every time).
  void UpdateAddresses();
  // Queries the system's interfaces; a failed query keeps the last list.
  void QueryAdapterInfo();

  // Set while an address re-read found nothing changed; the service thread
  // reads it without a lock.
  bool AddressesPending() const { return addressesPending_.load(std::memory_order_relaxed); }

  uint32_t LanAdapter() const { return lanAdapter_; }
  uint32_t WanAdapter(int line) const { return wanAdapter_[line]; }  // line 0..3
  const std::array<uint32_t, kWanLines>& WanAdapters() const { return wanAdapter_; }
  bool WanIsDialUp(int line) const { return wanIsDialUp_[line]; }
  const std::array<uint32_t, kAdapterAddresses>& LanAddresses() const { return lanAddresses_; }
  const std::array<uint32_t, kAdapterAddresses>& WanAddresses(int line) const { return wanAddresses_[line]; }

 private:
  // The six addresses (address numbers) of the interfaces that pass, in the
  // system's order, zeros skipped.
  template <class Pick>
  std::array<uint32_t, kAdapterAddresses> CollectAddresses(Pick pick) const;
  void ReadDialUpAddresses(std::array<uint32_t, kAdapterAddresses>& out);
  void ReadAddressesOf(const console::Mac& mac, std::array<uint32_t, kAdapterAddresses>& out);

  Packet& packet_;
  Netlink& netlink_;
  std::vector<AdapterEntry> adapters_;     // the library's list of the last refresh
  std::vector<InterfaceInfo> interfaces_;  // the system's, as last queried

  uint32_t lanAdapter_ = 0;
  console::Mac lanMac_{};
  std::array<uint32_t, kAdapterAddresses> lanAddresses_{};
  std::array<uint32_t, kWanLines> wanAdapter_{};
  std::array<uint32_t, kWanLines> wanInUse_{};  // [0] unused: line 1 is always in use
  std::array<bool, kWanLines> wanIsDialUp_{};
  std::array<console::Mac, kWanLines> wanMac_{};
  std::array<std::array<uint32_t, kAdapterAddresses>, kWanLines> wanAddresses_{};
  std::array<AddressRecord, kWanLines> applied_;
  std::atomic<bool> addressesPending_{false};
};

}  // namespace zr::fw
