// The DHCP service's string table (English and Chinese, the same ids) and
// the two ways its texts leave the program: a notice (the message boxes of
// the original) and a log line.
#pragma once

#include "runtime/StringTable.h"

namespace zr::dhcp {

enum DhcpStringId : int {
  kStrListenFailed = 102,       // "Listen the port %d failed..." (the DHCP socket)
  kStrRegistryFailed = 103,
  kStrDhcpIniFailed = 104,
  kStrDhcpService = 108,        // caption of the configuration notices
  kStrLanNotSet = 109,
  kStrConsoleIniFailed = 110,
  kStrCtrlListenFailed = 111,   // "Listen the port %d failed..." (the console channel)
  kStrCtrlThreadFailed = 112,
  kStrNoRange = 113,
  kStrHoldTaken = 114,          // address, then the answering MAC
  kStrNoFreeIp = 115,
  kStrHoldFileFailed = 116,
  kStrRangeFileFailed = 117,
};

const StringTable& DhcpStrings();

// The caption of the service's own notices.
inline constexpr const char* kDhcpCaption = "DHCP";

// Shows string `id` as a notice with the given caption text and icon.
void NotifyDhcpString(const char* caption, int id, unsigned icon);
// Logs string `id`, formatted with the arguments its text expects, at
// `level`; each id is its own call site for the repeat suppression.
void LogDhcpString(int level, int id, ...);

}  // namespace zr::dhcp
