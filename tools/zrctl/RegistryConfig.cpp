/*
 * Moves the NAT time-outs and the dialer's entries between a GatewayConfig and the registry, and
 * records the ini file's path. Writing runs inside one Registry::Update callback: it deletes the
 * sub-key of each stored slot name the new configuration drops, then writes AutoDial, the four
 * slots and each entry's user and password. Reading goes the other way, through two helpers that
 * turn a missing value (ENOENT) into a default and pass every other error up.
 */
#include "tools/zrctl/RegistryConfig.h"

#include <cctype>

#include "platform/ras/RemoteAccess.h"

namespace zr::zrctl {

namespace {

constexpr const char* kSlotNames[4] = {"dial0", "dial1", "dial2", "dial3"};

std::string EntryKey(const std::string& name) { return std::string(kDialKey) + "\\" + name; }

// An absent value reads as an empty string: an empty slot for the dialer's names, an empty
// credential for user and password.
Result<std::string> OptionalString(Registry& r, std::string_view key, std::string_view name) {
  auto v = r.GetValue(key, name);
  if (!v) {
    if (v.error().code == ENOENT) return std::string();
    return v.error();
  }
  return v->text;
}

// Absent reads as def; a value present with another type is an EINVAL error naming the key and the
// value.
Result<uint32_t> OptionalDword(Registry& r, std::string_view key, std::string_view name, uint32_t def) {
  auto v = r.GetValue(key, name);
  if (!v) {
    if (v.error().code == ENOENT) return def;
    return v.error();
  }
  if (v->type != RegType::Dword) {
    return MakeError(EINVAL, std::string(key) + "\\" + std::string(name) + " is not a DWORD value");
  }
  return v->dword;
}

}  // namespace

bool IsDialEntryName(std::string_view s) { return ValidEntryName(s); }

Status WriteRegistryConfig(Registry& registry, const GatewayConfig& c, const std::string& iniPath) {
  return registry.Update([&](Registry& r) -> Status {
    if (auto s = r.SetValue(kConsoleKey, "inipath", RegValue::String(iniPath)); !s) return s;
    if (auto s = r.SetValue(kNatKey, "TcpTime", RegValue::Dword(c.timeouts.tcpMs)); !s) return s;
    if (auto s = r.SetValue(kNatKey, "UdpTime", RegValue::Dword(c.timeouts.udpMs)); !s) return s;
    if (auto s = r.SetValue(kNatKey, "IcmpTime", RegValue::Dword(c.timeouts.icmpMs)); !s) return s;
    // Runs before the slots are rewritten below, because afterwards the old names are gone and
    // their sub-keys, credentials included, would stay behind. A name the configuration still
    // holds keeps its sub-key, whose values are then overwritten.
    for (const char* slot : kSlotNames) {
      auto old = OptionalString(r, kDialKey, slot);
      if (!old) return old.error();
      bool kept = std::any_of(c.dialer.entries.begin(), c.dialer.entries.end(),
                              [&](const DialEntry& e) { return e.name == *old; });
      // Only names zrctl could have written are followed into a sub-key.
      if (!kept && IsDialEntryName(*old) && r.KeyExists(EntryKey(*old))) {
        if (auto s = r.DeleteKey(EntryKey(*old)); !s) return s;
      }
    }
    if (auto s = r.SetValue(kDialKey, "AutoDial", RegValue::Dword(c.dialer.autoDial ? 1 : 0)); !s) return s;
    for (size_t i = 0; i < 4; ++i) {
      // Slots past the last entry get an empty string: two entries leave dial2 and dial3 empty,
      // and the reader skips them.
      std::string name = i < c.dialer.entries.size() ? c.dialer.entries[i].name : "";
      if (auto s = r.SetValue(kDialKey, kSlotNames[i], RegValue::String(name)); !s) return s;
    }
    for (const DialEntry& e : c.dialer.entries) {
      if (auto s = r.SetValue(EntryKey(e.name), "user", RegValue::String(e.userEnciphered)); !s) return s;
      if (auto s = r.SetValue(EntryKey(e.name), "password", RegValue::String(e.passwordEnciphered)); !s) return s;
    }
    return {};
  });
}

Status ReadRegistryConfig(Registry& r, GatewayConfig& c) {
  NatTimeouts defaults;
  auto tcp = OptionalDword(r, kNatKey, "TcpTime", defaults.tcpMs);
  auto udp = OptionalDword(r, kNatKey, "UdpTime", defaults.udpMs);
  auto icmp = OptionalDword(r, kNatKey, "IcmpTime", defaults.icmpMs);
  auto autoDial = OptionalDword(r, kDialKey, "AutoDial", 0);
  // All four values are read before anything is assigned, so an error here leaves config
  // untouched.
  for (const Result<uint32_t>* v : {&tcp, &udp, &icmp, &autoDial}) {
    if (!*v) return v->error();
  }
  c.timeouts = {*tcp, *udp, *icmp};
  c.dialer.autoDial = *autoDial != 0;
  c.dialer.entries.clear();
  for (const char* slot : kSlotNames) {
    auto name = OptionalString(r, kDialKey, slot);
    if (!name) return name.error();
    // Empty slots are skipped, so entries come out packed: dial0 empty and dial1 "isp" give
    // entries[0] named isp.
    if (name->empty()) continue;
    DialEntry e;
    e.name = *name;
    auto user = OptionalString(r, EntryKey(e.name), "user");
    auto password = OptionalString(r, EntryKey(e.name), "password");
    if (!user) return user.error();
    if (!password) return password.error();
    e.userEnciphered = *user;
    e.passwordEnciphered = *password;
    c.dialer.entries.push_back(std::move(e));
  }
  return {};
}

}  // namespace zr::zrctl
