/*
 * Reads the shared key text and uses it to encipher and decipher the dialer's credential strings
 * with DES in ECB mode through nettle. EncipherCredential and DecipherCredential both build their
 * schedule with KeySchedule and DialKeyFromText, so both sides fold the same key text into the
 * same 8 bytes. The cipher text is carried as lower-case hexadecimal, 16 characters per 8-byte
 * block.
 */
#include "console/DialCredential.h"

#include <nettle/des.h>

#include <cstdlib>
#include <fstream>

namespace zr::console {

std::string DialKeyFilePath() {
  const char* env = std::getenv(kDialKeyFileEnv);
  // An empty variable counts as unset.
  return env && *env ? env : kDefaultDialKeyFile;
}

Result<std::string> ReadDialKeyText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("cannot read the dial key file " + path);
  std::string line;
  // Only the first line is read, and a CRLF line end loses its CR.
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return MakeError(EINVAL, "the dial key file " + path + " holds no key text");
  return line;
}

std::array<uint8_t, 8> DialKeyFromText(std::string_view keyText) {
  std::array<uint8_t, 8> key{};
  // Text longer than 8 bytes wraps around: a 10-byte text XORs its bytes 8 and 9 into key bytes 0
  // and 1 again.
  for (size_t i = 0; i < keyText.size(); ++i) key[i % 8] ^= static_cast<uint8_t>(keyText[i]);
  return key;
}

namespace {
des_ctx KeySchedule(std::string_view keyText) {
  des_ctx ctx;
  auto key = DialKeyFromText(keyText);
  // A weak key (des_set_key gives 0) still yields a usable schedule, and the
  // dialer must decipher with the very key the console used.
  (void)des_set_key(&ctx, key.data());
  return ctx;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case hex digits and all other characters read as 0, as they do for the dialer.
  return 0;
}
}  // namespace

std::string EncipherCredential(std::string_view plain, std::string_view keyText) {
  des_ctx ctx = KeySchedule(keyText);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < plain.size(); at += DES_BLOCK_SIZE) {
    // The zero-initialised block pads a short last chunk, so 10 plain bytes make two blocks and 32
    // hex characters.
    uint8_t block[DES_BLOCK_SIZE] = {};
    plain.substr(at, DES_BLOCK_SIZE).copy(reinterpret_cast<char*>(block), DES_BLOCK_SIZE);
    uint8_t sealed[DES_BLOCK_SIZE];
    des_encrypt(&ctx, DES_BLOCK_SIZE, sealed, block);
    for (uint8_t b : sealed) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string DecipherCredential(std::string_view text, std::string_view keyText) {
  des_ctx ctx = KeySchedule(keyText);
  std::string out;
  // Only whole 16-character groups are read; a trailing partial group is ignored.
  for (size_t at = 0; at + 16 <= text.size(); at += 16) {
    uint8_t block[DES_BLOCK_SIZE];
    for (size_t i = 0; i < DES_BLOCK_SIZE; ++i) {
      block[i] = static_cast<uint8_t>(Nibble(text[at + 2 * i]) * 16 + Nibble(text[at + 2 * i + 1]));
    }
    uint8_t plain[DES_BLOCK_SIZE];
    des_decrypt(&ctx, DES_BLOCK_SIZE, plain, block);
    for (uint8_t b : plain) {
      // Every zero byte is dropped, whether it is padding or not.
      if (b != 0) out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace zr::console
