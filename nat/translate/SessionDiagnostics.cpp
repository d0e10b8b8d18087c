/*
 * Renders the session tables' state as text lines for the diagnostic console and hands each
 * finished line to the caller's callback. Every line is formatted through one fixed 256-byte
 * buffer. Occupancy sums the key nodes of each hash bucket, the session lists scan the slots for
 * SESSION_IN_USE, the counts come from the tables' per-line counters, and the line-range count
 * scans only one line's block.
 */
#include "nat/translate/SessionDiagnostics.h"

#include <cstdarg>
#include <cstdio>

#include "nat/translate/TranslateStrings.h"

namespace zr::nat {

namespace {
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut off by vsnprintf, which always terminates the text; the
// format attribute lets the compiler check the arguments.
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Counts the key nodes linked into the hash index, summed over every bucket, rather than the slots
// marked in use.
uint32_t IndexNodes(const SessionTable& table) {
  uint32_t total = 0;
  for (uint32_t b = 0; b < kBucketCount; ++b) total += table.BucketNodeCount(b);
  return total;
}

void WritePortSessions(const SessionTable& table, const DiagnosticLine& line) {
  for (uint32_t i = 0; i < table.Size(); ++i) {
    const NatSession& s = table.At(i);
    if (s.state != SESSION_IN_USE) continue;
    // Ports go through uint16_t before int so they print as 0-65535 and never as negative numbers.
    line(Format("%s %d -> %s %d", FormatAddress(s.lanIp), static_cast<int>(static_cast<uint16_t>(s.lanPort)),
                FormatAddress(s.remoteIp), static_cast<int>(static_cast<uint16_t>(s.remotePort))));
  }
}
}  // namespace

void WriteSessionOccupancy(const SessionTables& tables, const DiagnosticLine& line) {
  line("Session的占用情况: ");
  line(Format("  tcp  总数 %d, 已占用 %d", static_cast<int>(tables.Tcp().Size()), static_cast<int>(IndexNodes(tables.Tcp()))));
  line(Format("  udp  总数 %d, 已占用 %d", static_cast<int>(tables.Udp().Size()), static_cast<int>(IndexNodes(tables.Udp()))));
  line(Format("  icmp 总数 %d, 已占用 %d", static_cast<int>(tables.Icmp().Size()),
              static_cast<int>(IndexNodes(tables.Icmp()))));
}

void WriteTcpHashDistribution(const SessionTables& tables, const DiagnosticLine& line) {
  line("Tcp 哈希表的节点分布情况: 根节点序号 -> 子节点个数");
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    const uint32_t count = tables.Tcp().BucketNodeCount(b);
    // Empty buckets are left out.
    if (count != 0) line(Format("%4d -> %d", static_cast<int>(b), static_cast<int>(count)));
  }
}

void WriteActiveSessions(const SessionTables& tables, const DiagnosticLine& line) {
  // The leading "\r\n" puts a blank line before the section, on top of the line end the console
  // adds.
  line("\r\ntcp 连接统计:");
  WritePortSessions(tables.Tcp(), line);
  line("udp 连接统计:");
  WritePortSessions(tables.Udp(), line);
  line("icmp 连接统计:");
  const SessionTable& icmp = tables.Icmp();
  for (uint32_t i = 0; i < icmp.Size(); ++i) {
    const NatSession& s = icmp.At(i);
    // ICMP sessions list addresses only, with no ports.
    if (s.state == SESSION_IN_USE) line(Format("%s -> %s", FormatAddress(s.lanIp), FormatAddress(s.remoteIp)));
  }
}

void WriteSessionCounts(const SessionTables& tables, const DiagnosticLine& line) {
  line(Format("\r\nTCP Session 占用:%d 个", tables.Tcp().TotalSessionCount()));
  line(Format("UDP Session 占用:%d 个", tables.Udp().TotalSessionCount()));
  line(Format("ICMP Session 占用:%d 个", tables.Icmp().TotalSessionCount()));
}

int32_t InUseInLineRange(const SessionTable& table, int line) {
  // An out-of-range line counts as zero.
  if (line < 0 || line >= kMaxLines) return 0;
  int32_t count = 0;
  const uint32_t first = static_cast<uint32_t>(line) * table.PerLine();
  for (uint32_t i = first; i < first + table.PerLine(); ++i) {
    if (table.At(i).state == SESSION_IN_USE) ++count;
  }
  return count;
}

}  // namespace zr::nat
