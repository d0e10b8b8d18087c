// The registry: named keys holding typed values, shared by all programs and
// by zrctl. On Linux it is one file in the Windows ".reg" export format
// (RegistryFile); tests use FakeRegistry.
//
// Key paths are written as in .reg files, "HKEY_LOCAL_MACHINE\SOFTWARE\...",
// and compared without regard to case (value names too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace zr {

// The four types the programs use, and REG_BINARY. A value of any other
// type found in the file (hex(0), hex(b), ...) is kept as raw bytes under its
// own number, so a rewrite never loses what someone else stored.
enum class RegType : uint32_t { Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7 };

struct RegValue {
  RegType type = RegType::Sz;
  std::string text;                 // Sz, ExpandSz
  uint32_t dword = 0;               // Dword
  std::vector<std::string> multi;   // MultiSz
  std::vector<uint8_t> bytes;       // Binary and every other type

  static RegValue String(std::string s) { RegValue v; v.type = RegType::Sz; v.text = std::move(s); return v; }
  static RegValue Expand(std::string s) { RegValue v; v.type = RegType::ExpandSz; v.text = std::move(s); return v; }
  static RegValue Dword(uint32_t d) { RegValue v; v.type = RegType::Dword; v.dword = d; return v; }
  static RegValue Multi(std::vector<std::string> m) { RegValue v; v.type = RegType::MultiSz; v.multi = std::move(m); return v; }
  static RegValue Raw(std::vector<uint8_t> b, RegType t = RegType::Binary) { RegValue v; v.type = t; v.bytes = std::move(b); return v; }
  bool operator==(const RegValue&) const = default;
};

// Error codes: ENOENT for a key or value that does not exist, EINVAL for a
// file that does not parse (the text names the line) or for a key path, name
// or value that the file cannot hold, others from the system.
//
// Key paths start with a hive ("HKEY_LOCAL_MACHINE", ...), have no empty
// component and no control character. A key exists when it was created or
// when one of its sub-keys was; the hives always exist. The value name ""
// is the key's default value ("@" in the file).
class Registry {
 public:
  virtual ~Registry() = default;

  virtual Result<RegValue> GetValue(std::string_view key, std::string_view name) = 0;
  // Creates the key (and its parents) when missing.
  virtual Status SetValue(std::string_view key, std::string_view name, const RegValue& value) = 0;
  virtual Status DeleteValue(std::string_view key, std::string_view name) = 0;
  // Deletes the key with its values and sub-keys.
  virtual Status DeleteKey(std::string_view key) = 0;
  virtual Status CreateKey(std::string_view key) = 0;
  virtual bool KeyExists(std::string_view key) = 0;
  // Several changes in one atomic rewrite: fn gets a registry on which it
  // makes its changes; they are written only when fn returns ok.
  virtual Status Update(const std::function<Status(Registry&)>& fn) = 0;
};

// Keys the programs use.
inline constexpr std::string_view kConsoleKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL";
inline constexpr std::string_view kNatKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\NAT";
inline constexpr std::string_view kDialKey = "HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial";

// $ZR_REGISTRY, else /etc/zr/registry.reg.
std::string DefaultRegistryPath();

// The process-wide registry (a RegistryFile on DefaultRegistryPath() unless
// replaced); tests replace it with a FakeRegistry (nullptr restores).
Registry& ProcessRegistry();
void SetProcessRegistry(Registry* registry);

}  // namespace zr
