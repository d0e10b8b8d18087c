// The text of the registry file, the Windows ".reg" export format as regedit
// writes it:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tarvex\FIREWALL\FIREWALLCTRL]
//   "inipath"="/etc/zr/console/ZRCtrl.ini"
//   @="default value"
//   "TcpTime"=dword:0001d4c0
//   "EventMessageFile"=hex(2):2f,00,75,00,...,00,00
//   "Sources"=hex(7):61,00,00,00,00,00
//
// Quoted text is UTF-8 with \\ and \" escaped (no other escape exists); the
// hex(2) and hex(7) forms hold UTF-16LE with their terminators, as regedit
// would import them. Long hex lists continue on the next line after ",\".
// Lines starting with ';' are comments and are kept. "[-KEY]" and
// "name"=- delete what was read before them, as an import would.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/RegistryTree.h"
#include "base/Result.h"

namespace zr {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// A file of only white space is an empty registry. Anything that is not the
// format is EINVAL with "<source>:<line>: <what>".
Result<RegistryTree> ParseRegText(std::string_view text, std::string_view source);
// Keys in the tree's order, one blank line after each; LF line ends.
std::string FormatRegText(const RegistryTree& tree);

// UTF-8 text <-> UTF-16LE bytes (no terminator added or removed); EINVAL for
// input that is not valid in its encoding.
Result<std::string> Utf8ToUtf16Le(std::string_view utf8);
Result<std::string> Utf16LeToUtf8(std::string_view utf16);

}  // namespace zr
