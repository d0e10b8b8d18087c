// Feeds the dialer's credential path with whatever the fuzzer makes of a key
// text and two registry values: the values are stored as the console would
// store "user" and "password" (any bytes, any length up to 300), one pass
// of the dial loop reads and deciphers them, and what would reach pppd is
// checked. An input is: one byte for the key text's length (0-16), the key
// text, then the user value up to a 0xff byte, then the password value.
//
// What must hold whatever the input: no read past the data (the sanitizers
// watch); a value longer than 255 characters never leads to a dial; a dial
// with credentials carries exactly what DecipherCredential gives, without
// zero bytes; the option line pppd would read names the user in one
// quoted word on one line; and enciphering then deciphering gives the plain
// text back without its zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/DialCredential.h"
#include "dialer/DialManager.h"
#include "platform/clock/fake_clock.h"
#include "platform/notify/fake_notifier.h"
#include "platform/ras/PppdRemoteAccess.h"
#include "platform/ras/fake_remote_access.h"
#include "platform/registry/fake_registry.h"

namespace {

using namespace zr;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The option line holds `user "..."` and a line end, with every quote,
// backslash and white space inside escaped.
void CheckUserOption(const std::string& user) {
  auto option = PppdUserOption(user);
  bool control = false;
  for (char c : user) control |= static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  Check(option.ok() == (!user.empty() && !control));
  if (!option) return;
  const std::string& o = *option;
  Check(o.rfind("user \"", 0) == 0 && o.size() >= 8 && o.substr(o.size() - 2) == "\"\n");
  std::string back;
  for (size_t i = 6; i + 2 < o.size(); ++i) {
    Check(o[i] != '\n' && o[i] != '"' && o[i] != ' ');  // only escaped ones stand inside
    if (o[i] == '\\') ++i;
    back += o[i];
  }
  Check(back == user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t keyLength = data[0] % 17;
  if (size < 1 + keyLength) return 0;
  std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
  std::string rest(reinterpret_cast<const char*>(data + 1 + keyLength), size - 1 - keyLength);
  size_t split = rest.find('\xff');
  std::string user = rest.substr(0, split).substr(0, 300);
  std::string password = split == std::string::npos ? "" : rest.substr(split + 1).substr(0, 300);

  // The console's side: whatever is enciphered comes back without zeros.
  std::string plain = user.substr(0, console::kMaxCredentialBytes);
  std::string sealed = console::EncipherCredential(plain, key);
  std::string expected;
  for (char c : plain) {
    if (c != '\0') expected += c;
  }
  Check(console::DecipherCredential(sealed, key) == expected);

  FakeRegistry registry;
  const std::string entryKey = std::string(kDialKey) + "\\isp1";
  if (!registry.SetValue(kDialKey, "AutoDial", RegValue::Dword(1))) return 0;
  if (!registry.SetValue(kDialKey, "dial0", RegValue::String("isp1"))) return 0;
  if (!registry.SetValue(entryKey, "user", RegValue::String(user))) return 0;
  if (!registry.SetValue(entryKey, "password", RegValue::String(password))) return 0;

  FakeRemoteAccess ras;
  ras.entries = {"isp1"};
  FakeNotifier notices;
  FakeClock clock;
  dial::DialParts parts;
  parts.registry = &registry;
  parts.ras = &ras;
  parts.notifier = &notices;
  parts.clock = &clock;
  parts.keyText = [&key]() -> Result<std::string> { return key; };
  parts.debugOutput = [](const std::string&) {};
  parts.pause = [&clock](int ms) { clock.Advance(static_cast<uint32_t>(ms)); };
  dial::DialManager manager(std::move(parts));
  manager.ReadSettings();
  manager.Pass([](int) { return false; });

  const bool readable = user.size() <= dial::kMaxCredentialText && password.size() <= dial::kMaxCredentialText;
  Check(ras.dials.size() == (readable ? 1u : 0u));
  if (ras.dials.empty()) return 0;
  const RasDialParams& p = ras.dials[0];
  const std::string decodedUser = user.empty() ? "" : console::DecipherCredential(user, key);
  Check(p.hasCredentials == !decodedUser.empty());
  if (p.hasCredentials) {
    Check(p.userName == decodedUser);
    Check(p.password == console::DecipherCredential(password, key));
    Check(p.userName.find('\0') == std::string::npos && p.password.find('\0') == std::string::npos);
    Check(p.userName.size() <= 8 * (user.size() / 16) && p.password.size() <= 8 * (password.size() / 16));
    CheckUserOption(p.userName);
  } else {
    Check(p.userName.empty() && p.password.empty());
  }
  return 0;
}
