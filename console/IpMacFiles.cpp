/*
 * Reads and writes the IP-MAC binding file and the text table of remembered server MACs. The
 * binding file is a 24-byte header followed by 12-byte records; the parser counts records by the
 * file's length and ignores the stored count, while the writer fills in the count and format from
 * what it writes. The table is a date line followed by tab-separated address and MAC lines; it is
 * parsed strictly and written back with CR LF line ends.
 */
#include "console/IpMacFiles.h"

#include <cstdio>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace ipmac;

std::optional<IpMacBinding> DecodeIpMacBinding(std::span<const uint8_t> r) {
  if (r.size() < kRecordSize) return std::nullopt;
  IpMacBinding b;
  b.address = LoadLe32(r.data() + kAddress);
  std::memcpy(b.mac.data(), r.data() + kMac, 6);
  return b;
}

Result<IpMacBindingFile> ParseIpMacBindingFile(std::span<const uint8_t> bytes, std::string_view file) {
  FileCursor in(file, bytes);
  auto head = in.TakeMagicHeader(kHeaderSize, kIpMacMagic);
  if (!head) return head.error();
  IpMacBindingFile f;
  f.enabled = LoadLe32(head->data() + kEnabled);
  // allowUnbound is the single byte at offset 20; bytes 21..23 are never read.
  f.allowUnbound = (*head)[kAllowUnbound];
  // The count at offset 12 is not consulted. A 48-byte file gives 2 records whatever the header
  // says, and a 50-byte file is reported as 26 bytes of records.
  if (in.Remaining() % kRecordSize != 0) {
    return in.DamageHere(std::to_string(in.Remaining()) + " bytes of records are not a whole number of 12-byte records");
  }
  while (in.Remaining() > 0) f.bindings.push_back(*DecodeIpMacBinding(*in.Take(kRecordSize, "record")));
  return f;
}

std::vector<uint8_t> WriteIpMacBindingFile(const IpMacBindingFile& f) {
  std::vector<uint8_t> out(kHeaderSize + f.bindings.size() * kRecordSize, 0);
  std::memcpy(out.data(), kIpMacMagic.data(), 8);
  StoreLe32(out.data() + kFormatOffset, kFormat);
  StoreLe32(out.data() + kCountOffset, static_cast<uint32_t>(f.bindings.size()));
  StoreLe32(out.data() + kEnabled, f.enabled);
  out[kAllowUnbound] = f.allowUnbound;
  for (size_t i = 0; i < f.bindings.size(); ++i) {
    uint8_t* r = out.data() + kHeaderSize + i * kRecordSize;
    StoreLe32(r + kAddress, f.bindings[i].address);
    std::memcpy(r + kMac, f.bindings[i].mac.data(), 6);
  }
  return out;
}

std::string FormatIpMacTableDate(int year, int month, int day, int hour, int minute, int second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return buf;
}

std::string FormatIpMacTableLine(const IpMacTableEntry& e) {
  char buf[64];
  // Each MAC byte prints as two lower-case hex digits joined by dashes, so bytes 0x0a, 0x1b, ...
  // become "0a-1b-...".
  std::snprintf(buf, sizeof buf, "%s\t%02x-%02x-%02x-%02x-%02x-%02x", FormatIpv4(e.address).c_str(), e.mac[0],
                e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5]);
  return buf;
}

Result<IpMacTable> ParseIpMacTable(std::string_view text, std::string_view file) {
  IpMacTable table;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line need not end in LF; without one it is still taken, and the loop then ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A single CR just before the LF is dropped, so both LF and CR LF files parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // lineNo counts blank lines too, so the line number in a report matches the file.
    ++lineNo;
    // The first line is kept as the date text whatever it holds: it is never checked and is
    // written back unchanged. Empty input gives an empty table.
    if (lineNo == 1) {
      table.written = std::string(line);
      continue;
    }
    if (line.empty()) continue;
    auto bad = [&](const std::string& why) {
      return MakeError(kDamaged, std::string(file) + ": line " + std::to_string(lineNo) + ": " + why);
    };
    // Text before the first tab is the address and everything after it is the MAC.
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return bad("no tab between address and MAC");
    auto address = ParseIpv4(line.substr(0, tab));
    if (!address) return bad("address \"" + std::string(line.substr(0, tab)) + "\" does not parse");
    auto mac = ParseMac(line.substr(tab + 1));
    if (!mac) return bad("MAC \"" + std::string(line.substr(tab + 1)) + "\" does not parse");
    table.entries.push_back({*address, *mac});
  }
  return table;
}

std::string WriteIpMacTable(const IpMacTable& table) {
  // Every line, including the last, is ended with CR LF, whatever line ends the parsed text had.
  std::string out = table.written + "\r\n";
  for (const auto& e : table.entries) out += FormatIpMacTableLine(e) + "\r\n";
  return out;
}

}  // namespace zr::console
