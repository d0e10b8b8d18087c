#include "firewall/AdapterBinding.h"

#include <arpa/inet.h>

#include <cstring>

#include "firewall/ErrorLog.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/IniFile.h"

namespace zr::fw {

namespace {
bool IsDialUpName(const std::string& name) { return name == kDialUpAdapterName || name == kPppAdapterName; }
}  // namespace

AdapterBinding::AdapterBinding(Packet& packet, Netlink& netlink) : packet_(packet), netlink_(netlink) {
  // All bits set: the first comparison with what is read always differs.
  for (auto& r : applied_) {
    r.adapter = 0xFFFFFFFF;
    r.addresses.fill(0xFFFFFFFF);
  }
  QueryAdapterInfo();
}

void AdapterBinding::QueryAdapterInfo() {
  auto list = netlink_.ListInterfaces();
  if (list) interfaces_ = std::move(list.value());
}

uint32_t AdapterBinding::RefreshAdapterList() {
  auto list = packet_.PacketGetLowerAdapterInfo();
  if (!list) {
    FW_ERROR(kBindNoList, kUnitDriver);
    return kBindNoList;
  }
  adapters_ = DecodeAdapterList(*list);
  return 0;
}

uint32_t AdapterBinding::BindAdapters() {
  if (uint32_t r = RefreshAdapterList(); r != 0) {
    FW_ERROR(r, kUnitMainThread);
    return r;
  }
  std::string iniPath;
  if (!ReadIniPath(iniPath)) {
    FW_ERROR(kBindNoIni, kUnitMainThread);
    return kBindNoIni;
  }
  IniFile ini;
  ini.SetPath(iniPath);
  if (!ini.Load()) {
    FW_ERROR(kBindNoIni, kUnitMainThread);
    return kBindNoIni;
  }
  using namespace ini;
  for (int line = 2; line <= kWanLines; ++line)
    wanInUse_[line - 1] = ini.GetUIntOrZero(kCtrSysinfo, NumberedKey(kNIfUsed, line));
  std::string lanName = ini.GetString(kCtrSysinfo, kLanAdpter);
  std::array<std::string, kWanLines> wanName;
  for (int line = 1; line <= kWanLines; ++line) wanName[line - 1] = ini.GetString(kCtrSysinfo, LineKey(kWanAdpter, line));

  // Every line's MAC text is required, used or not, as the console always
  // writes all four.
  std::array<console::Mac, kWanLines> wanMac{};
  for (int line = 1; line <= kWanLines; ++line) {
    auto mac = console::ParseMacText(ini.GetString(kCtrSysinfo, LineKey(kWanMac, line)));
    if (!mac) {
      FW_ERROR(kBindBadWanMac, kUnitMainThread);
      return kBindBadWanMac;
    }
    wanMac[line - 1] = *mac;
  }
  auto lanMac = console::ParseMacText(ini.GetString(kCtrSysinfo, kLanMac));
  if (!lanMac) {
    FW_ERROR(kBindBadLanMac, kUnitMainThread);
    return kBindBadLanMac;
  }
  bool namesMissing = lanName.empty() || wanName[0].empty();
  for (int line = 2; line <= kWanLines; ++line)
    if (wanInUse_[line - 1] == 1 && wanName[line - 1].empty()) namesMissing = true;
  if (namesMissing) {
    FW_ERROR(kBindNoName, kUnitMainThread);
    return kBindNoName;
  }
  wanMac_ = wanMac;
  lanMac_ = *lanMac;

  for (int i = 0; i < kWanLines; ++i) {
    if (i > 0 && wanInUse_[i] != 1) {
      wanAdapter_[i] = 0;
      continue;
    }
    if (IsDialUpName(wanName[i])) {
      const std::string wanted = wanName[i] == kPppAdapterName ? kPppDeviceName : wanName[i];
      const AdapterEntry* found = nullptr;
      for (const auto& a : adapters_)
        if (a.name == wanted) {
          found = &a;
          break;
        }
      if (!found) {
        FW_ERROR(kBindNoDialUp, kUnitMainThread);
        return kBindNoDialUp;
      }
      wanIsDialUp_[i] = true;
      wanAdapter_[i] = found->handle;
    } else {
      // A line whose adapter is absent keeps the handle it had.
      for (const auto& a : adapters_)
        if (a.mac == wanMac_[i]) {
          wanIsDialUp_[i] = false;
          wanAdapter_[i] = a.handle;
          break;
        }
    }
  }
  for (const auto& a : adapters_)
    if (a.mac == lanMac_) {
      lanAdapter_ = a.handle;
      break;
    }

  bool anyWan = false;
  for (uint32_t h : wanAdapter_) anyWan = anyWan || h != 0;
  if (lanAdapter_ == 0 && !anyWan) {
    FW_ERROR(kBindNothing, kUnitMainThread);
    return kBindNothing;
  }
  // The same adapter for the LAN and line 1: the firewall works on the LAN
  // alone. Only a LAN that was found can be the same as a line: two
  // handles of 0 are two adapters that were not found.
  if (lanAdapter_ != 0 && lanAdapter_ == wanAdapter_[0]) {
    wanAdapter_.fill(0);
    for (int i = 1; i < kWanLines; ++i) wanInUse_[i] = 0;
    return kBindOk;
  }
  for (int i = 1; i < kWanLines; ++i) {
    if (lanAdapter_ != 0 && lanAdapter_ == wanAdapter_[i]) {
      lanAdapter_ = 0;
      wanAdapter_[i] = 0;
      FW_ERROR(kBindLanIsWan, kUnitMainThread);
      return kBindLanIsWan;
    }
  }
  return kBindOk;
}

template <class Pick>
std::array<uint32_t, kAdapterAddresses> AdapterBinding::CollectAddresses(Pick pick) const {
  std::array<uint32_t, kAdapterAddresses> out{};
  size_t slot = 0;
  for (const auto& itf : interfaces_) {
    if (!pick(itf)) continue;
    for (const auto& a : itf.addresses) {
      if (slot >= out.size()) return out;
      out[slot] = ntohl(a.address);
      if (out[slot] != 0) ++slot;
    }
  }
  return out;
}

void AdapterBinding::ReadDialUpAddresses(std::array<uint32_t, kAdapterAddresses>& out) {
  QueryAdapterInfo();
  // Addresses of several dial-up links are gathered into one list.
  out = CollectAddresses([](const InterfaceInfo& itf) { return itf.IsPointToPoint(); });
}

void AdapterBinding::ReadAddressesOf(const console::Mac& mac, std::array<uint32_t, kAdapterAddresses>& out) {
  QueryAdapterInfo();
  // Only interfaces with an Ethernet address are compared: one without
  // (PPP) would otherwise match every address.
  const InterfaceInfo* found = nullptr;
  for (const auto& itf : interfaces_)
    if (itf.hwLength == 6 && itf.Mac() == mac) {
      found = &itf;
      break;
    }
  if (!found) return;  // the addresses stay as they were
  uint32_t index = found->ifindex;
  out = CollectAddresses([index](const InterfaceInfo& itf) { return itf.ifindex == index; });
}

void AdapterBinding::UpdateAddresses() {
  addressesPending_ = false;
  (void)BindAdapters();
  for (int i = 0; i < kWanLines; ++i) {
    if (wanAdapter_[i] == 0) continue;
    if (wanIsDialUp_[i]) {
      ReadDialUpAddresses(wanAddresses_[i]);
    } else {
      ReadAddressesOf(wanMac_[i], wanAddresses_[i]);
    }
  }
  if (lanAdapter_ != 0) ReadAddressesOf(lanMac_, lanAddresses_);

  std::array<AddressRecord, kWanLines> records{};
  for (int i = 0; i < kWanLines; ++i)
    if (wanAdapter_[i] != 0) records[i] = AddressRecord{wanAdapter_[i], wanAddresses_[i]};
  if (records == applied_) {
    // Nothing new yet: the service thread asks again until a change shows.
    addressesPending_ = true;
  } else {
    addressesPending_ = false;
    for (const auto& r : records)
      if (r.adapter != 0) packet_.SetAdapterIPAddress(EncodeAddressRecord(r));
    applied_ = records;
  }
  if (lanAdapter_ != 0) packet_.SetAdapterIPAddress(EncodeAddressRecord(AddressRecord{lanAdapter_, lanAddresses_}));
}

}  // namespace zr::fw
