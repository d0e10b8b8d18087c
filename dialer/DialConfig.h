// The dialer's settings in the registry, under
// HKEY_LOCAL_MACHINE\Software\Tarvex\LineAutoDial:
//   "AutoDial" (DWORD)       non-zero: dial automatically
//   "dial0" .. "dial3" (SZ)  the entry of line 1 to 4; empty: slot not used
// and under the entry's own sub-key ...\LineAutoDial\<entry>:
//   "user", "password" (SZ)  enciphered credentials (console/DialCredential.h);
//                            an empty user means the entry's saved ones.
// The settings are read afresh before every use: nothing else holds them
// between passes.
#pragma once

#include <array>
#include <string>

#include "base/Result.h"

namespace zr {
class Registry;
}

namespace zr::dial {

inline constexpr int kSlotCount = 4;
// The key as the dialer's messages name it (the hive is implied).
inline constexpr const char* kDialKeyName = "Software\\Tarvex\\LineAutoDial";
// A credential value holds at most this many characters (the console's
// registry values are read into 256 bytes).
inline constexpr size_t kMaxCredentialText = 255;

struct DialConfig {
  bool autoDial = false;
  std::array<std::string, kSlotCount> slots;
};

// Opens (creating when missing) the dial key and reads the settings in one
// consistent look at the registry. On failure `config` is left as it was.
Status ReadDialConfig(Registry& registry, DialConfig& config);

// The enciphered "user" and "password" of an entry (missing values are
// empty); the entry's sub-key is created when missing. The entry name must
// already have been checked (ValidEntryName): it becomes a key component.
// EINVAL for a value that is no text or longer than kMaxCredentialText,
// which the console never writes and which would decode to a wrong
// credential.
struct EncipheredCredentials {
  std::string user;
  std::string password;
};
Result<EncipheredCredentials> ReadEntryCredentials(Registry& registry, const std::string& entry);

// The registry key of an entry's credentials.
std::string EntryKeyPath(const std::string& entry);

}  // namespace zr::dial
