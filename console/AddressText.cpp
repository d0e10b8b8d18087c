/*
 * Converts IPv4 and MAC addresses between text and numbers. IPv4 goes through inet_pton and ntohl.
 * MACs have two text forms: hex pairs with one separator, and six fixed-place pieces read by
 * strtoul-like rules and cut to bytes.
 */
#include "console/AddressText.h"

#include <arpa/inet.h>

#include <cstdio>

namespace zr::console {

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16] = {};
  text.copy(buf, text.size());
  in_addr addr{};
  // inet_pton takes only the strict dotted-quad form.
  if (inet_pton(AF_INET, buf, &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::string FormatIpv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Mac> ParseMac(std::string_view text) {
  // 17 is six pairs plus five separators. The separator at position 2 is the one all the others
  // must match.
  if (text.size() != 17) return std::nullopt;
  char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  Mac mac{};
  for (size_t i = 0; i < 6; ++i) {
    int hi = HexDigit(text[i * 3]);
    int lo = HexDigit(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (i < 5 && text[i * 3 + 2] != sep) return std::nullopt;
    // For example, "5e" gives 5 × 16 + 14 = 94.
    mac[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return mac;
}

std::string FormatMac(const Mac& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return buf;
}

std::string FormatMacText(const Mac& mac) {
  // 29 characters plus the terminator.
  char buf[30];
  std::snprintf(buf, sizeof buf, "0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return buf;
}

namespace {
// The C rules of strtoul with base 0 over one 4-character piece: leading
// white space, an optional sign, then "0x" hexadecimal, 0 octal or decimal.
uint8_t PieceValue(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  unsigned base = 10;
  // "0x" counts as a prefix only when a hex digit follows. For example, "0xg1" reads as octal: the
  // leading "0" gives 0, and 'x' ends the number.
  if (i + 2 < piece.size() && piece[i] == '0' && (piece[i + 1] == 'x' || piece[i + 1] == 'X') &&
      HexDigit(piece[i + 2]) >= 0) {
    base = 16;
    i += 2;
  } else if (i < piece.size() && piece[i] == '0') {
    base = 8;
  }
  unsigned long value = 0;
  for (; i < piece.size(); ++i) {
    int d = HexDigit(piece[i]);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    value = value * base + static_cast<unsigned>(d);
  }
  // A minus sign wraps the unsigned value and the cast keeps 8 bits, so "-1" gives 255 and "999"
  // gives 231.
  if (negative) value = 0UL - value;
  return static_cast<uint8_t>(value);
}
}  // namespace

std::optional<Mac> ParseMacText(std::string_view text) {
  // Pieces start at 0, 5, …, 25. The characters between them are never checked.
  if (text.size() < 29) return std::nullopt;
  Mac mac{};
  for (size_t i = 0; i < 6; ++i) mac[i] = PieceValue(text.substr(i * 5, 4));
  return mac;
}

}  // namespace zr::console
