// The text forms of addresses in the console's files. IPv4 addresses are kept
// as 32-bit numbers whose most significant byte is the first byte of the
// dotted form (192.0.2.1 is 0xC0000201); MAC addresses are six bytes in wire
// order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr::console {

using Mac = std::array<uint8_t, 6>;

// "a.b.c.d"; exactly four decimal parts 0-255 (no octal, no shorthand).
std::optional<uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(uint32_t address);

// "02:00:5e:00:53:01" or with '-' between the pairs; either letter case.
std::optional<Mac> ParseMac(std::string_view text);
// Lower-case pairs joined by ':'.
std::string FormatMac(const Mac& mac);

// The MAC text form of LanMac/WanMac in ZRCtrl.ini: six pieces of four
// characters at offsets 0, 5, 10, 15, 20 and 25 (29 characters at least),
// each a C-style unsigned number ("0x.." hexadecimal, leading 0 octal, else
// decimal, up to the first character that does not fit) cut to 8 bits. The
// console writes "0x02-0x00-0x5e-0x00-0x53-0x01".
std::string FormatMacText(const Mac& mac);
// nullopt for a text shorter than 29 characters.
std::optional<Mac> ParseMacText(std::string_view text);

}  // namespace zr::console
