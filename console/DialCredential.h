// The dialer's enciphered credential text (registry values "user" and
// "password" under the dial key's entry sub-key): lower-case hexadecimal,
// each 16 characters one 8-byte DES block (ECB), the plain text being the
// deciphered bytes without their zero bytes. The DES key folds a shared key
// text into 8 bytes (byte i of the text XOR-ed into key byte i mod 8).
//
// The key text is a setting shared by the dialer and zrctl: the first line of
// the file named by $ZR_DIAL_KEY_FILE, else /etc/zr/dial.key (keep it 0600).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace zr::console {

inline constexpr const char* kDialKeyFileEnv = "ZR_DIAL_KEY_FILE";
inline constexpr const char* kDefaultDialKeyFile = "/etc/zr/dial.key";
// The event whoever changes the dialer's registry values sets, so that the
// dialer rereads them at once.
inline constexpr const char* kDialRereadEvent = "Global\\kdp";
// Registry values hold at most 255 characters: 15 blocks of 8 plain bytes.
inline constexpr size_t kMaxCredentialBytes = 120;

// $ZR_DIAL_KEY_FILE, else the default.
std::string DialKeyFilePath();
// The key text: the file's first line without its line end; an error when the
// file cannot be read or the line is empty.
Result<std::string> ReadDialKeyText(const std::string& path);

std::array<uint8_t, 8> DialKeyFromText(std::string_view keyText);
// Zero bytes pad the last block (they vanish when deciphered).
std::string EncipherCredential(std::string_view plain, std::string_view keyText);
// As the dialer decodes: characters other than 0-9 and a-f count as 0, and
// characters after the last complete group of 16 are ignored.
std::string DecipherCredential(std::string_view text, std::string_view keyText);

}  // namespace zr::console
