/*
 * Turns a GatewayConfig into the console directory's files and reads those files back into one.
 * BuildConsoleFiles serializes every part through the console writers and the ini writers of
 * ConsoleIni.cpp, in a fixed order. FileKinds is the table that ties each FileKind to its file
 * name, its short name and its Part bit, and both lookups walk it. Reading goes from
 * ReadConsoleDir to ReadConsoleFile to ReadConsoleBytes, each filling its part of one shared
 * GatewayConfig in place. ReadConsoleBytes ends by rebuilding every file, so a text apply would
 * refuse shows up as a finding rather than as an error.
 */
#include "tools/zrctl/ConsoleDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <strings.h>

#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"
#include "runtime/ConsoleKeys.h"
#include "tools/zrctl/ConfigSchema.h"
#include "tools/zrctl/ConsoleIni.h"

namespace zr::zrctl {

namespace {

// Copies the characters unchanged, one byte each, so the ini text's bytes are exactly the file's
// bytes.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

Error InFile(std::string_view file, const Error& e) { return MakeError(e.code, std::string(file) + ": " + e.text); }

// A parsed file into its place in the configuration.
template <class T, class U>
Status Take(Result<T> parsed, U& into) {
  // On failure the target is left as it was; only a successful parse replaces it, and then as a
  // whole, so no field of the old value survives.
  if (!parsed) return parsed.error();
  into = std::move(*parsed);
  return {};
}

// The schedules' reader takes what is there; show says what is missing or extra.
Status ReadSchedules(std::span<const uint8_t> data, const std::string& name, std::vector<console::Schedule>& into) {
  auto f = console::ParseScheduleFile(data, name);
  if (!f) return f.error();
  // The length the header's count promises: a count of 3 needs the header plus three records. It
  // is computed before the checks so that both length messages can quote it.
  size_t expected = console::kScheduleHeaderSize + size_t{f->count} * console::kScheduleRecordSize;
  if (f->signature != console::kDatSignature) return console::Damage(name, 0, "signature is not 0x26581949");
  if (f->Short()) {
    return console::Damage(name, console::kScheduleHeaderSize,
                           "count " + std::to_string(f->count) + " of schedules needs " +
                               std::to_string(expected - console::kScheduleHeaderSize) + " bytes, only " +
                               std::to_string(data.size() - console::kScheduleHeaderSize) + " remain");
  }
  // Bytes after the last record are damage too, reported at the offset where that record ends, so
  // only an exact length is accepted.
  if (data.size() > expected) {
    return console::Damage(name, expected, std::to_string(data.size() - expected) + " bytes follow the last record");
  }
  // The schedules are replaced only by a file that passed every check.
  into = std::move(f->schedules);
  return {};
}

}  // namespace

// Stops at the first writer that fails and returns its error with that file's name in front; no
// partial list is ever returned.
Result<std::vector<ConsoleFile>> BuildConsoleFiles(const GatewayConfig& c) {
  std::vector<ConsoleFile> files;
  // A file is added only when its writer succeeded.
  auto add = [&](std::string_view name, Result<std::vector<uint8_t>> bytes) -> Status {
    if (!bytes) return InFile(name, bytes.error());
    files.push_back({std::string(name), std::move(*bytes)});
    return {};
  };
  Status s;
  if (!(s = add(std::string_view(ini::kConsoleIniFile), Bytes(WriteMainIni(c))))) return s.error();
  if (!(s = add(std::string_view(ini::kDhcpIniFile), Bytes(WriteDhcpIni(c))))) return s.error();
  if (!(s = add(std::string_view(ini::kQosIniFile), Bytes(WriteQosIni(c))))) return s.error();
  if (!(s = add(console::kNaptRuleFileName, console::WriteNaptRuleFile({console::napt::kFormat, c.portMappings})))) {
    return s.error();
  }
  if (!(s = add(console::kAccessServiceFileName, console::WriteAccessServiceFile(c.serviceSets)))) return s.error();
  if (!(s = add(console::kUserDefineFileName, console::WriteUserDefineFile(c.access)))) return s.error();
  if (!(s = add(console::kScheduleFileName, console::EncodeScheduleFile(c.schedules)))) return s.error();
  if (!(s = add(console::kWebPortFileName, console::WriteWebPortFile(c.webPorts)))) return s.error();
  if (!(s = add(console::kUrlListFileName, console::WriteUrlListFile(c.urlLists)))) return s.error();
  if (!(s = add(console::kIpMacBindingFileName, console::WriteIpMacBindingFile(c.ipMac)))) return s.error();
  for (int level = 1; level <= 4; ++level) {
    console::FilterRuleFile f = c.filterFiles[level - 1];
    // The level comes from the position, not from the stored record, so filter file n always says
    // level n whatever the config held.
    f.level = static_cast<uint32_t>(level);
    if (!(s = add(console::kFilterFileNames[level - 1], console::WriteFilterRuleFile(f)))) return s.error();
  }
  if (!(s = add(console::kQosSendFileName, console::WriteQosRuleFile(c.qos.sendRules)))) return s.error();
  if (!(s = add(console::kQosReceiveFileName, console::WriteQosRuleFile(c.qos.receiveRules)))) return s.error();
  if (!(s = add(console::kDhcpHoldFileName, console::WriteDhcpHoldFile(c.dhcp.reservations)))) return s.error();
  if (!(s = add(console::kDhcpRangeFileName, console::WriteDhcpRangeFile(c.dhcp.ranges)))) return s.error();
  return files;
}

// Built once, on the first call; ReadConsoleDir reads in this order. The IP-MAC table has part 0,
// which keeps it out of ReadConsoleDir and out of every Part mask.
const std::vector<FileKindInfo>& FileKinds() {
  static const std::vector<FileKindInfo> kinds = {
      {FileKind::kMainIni, std::string_view(ini::kConsoleIniFile), "main-ini", kPartMainIni},
      {FileKind::kDhcpIni, std::string_view(ini::kDhcpIniFile), "dhcp-ini", kPartDhcpIni},
      {FileKind::kQosIni, std::string_view(ini::kQosIniFile), "qos-ini", kPartQosIni},
      {FileKind::kNapt, console::kNaptRuleFileName, "port-mappings", kPartNapt},
      {FileKind::kAccessService, console::kAccessServiceFileName, "service-sets", kPartAccessService},
      {FileKind::kUserDefine, console::kUserDefineFileName, "user-groups", kPartUserDefine},
      {FileKind::kSchedule, console::kScheduleFileName, "schedules", kPartSchedule},
      {FileKind::kWebPort, console::kWebPortFileName, "web-ports", kPartWebPort},
      {FileKind::kUrlList, console::kUrlListFileName, "url-lists", kPartUrlList},
      {FileKind::kIpMacBinding, console::kIpMacBindingFileName, "ip-mac-binding", kPartIpMac},
      {FileKind::kIpMacTable, console::kIpMacTableFileName, "ip-mac-table", 0},
      {FileKind::kFilter1, console::kFilterFileNames[0], "filter1", FilterPart(1)},
      {FileKind::kFilter2, console::kFilterFileNames[1], "filter2", FilterPart(2)},
      {FileKind::kFilter3, console::kFilterFileNames[2], "filter3", FilterPart(3)},
      {FileKind::kFilter4, console::kFilterFileNames[3], "filter4", FilterPart(4)},
      {FileKind::kQosSend, console::kQosSendFileName, "qos-send", kPartQosSend},
      {FileKind::kQosReceive, console::kQosReceiveFileName, "qos-receive", kPartQosReceive},
      {FileKind::kDhcpHold, console::kDhcpHoldFileName, "dhcp-reservations", kPartDhcpHold},
      {FileKind::kDhcpRange, console::kDhcpRangeFileName, "dhcp-ranges", kPartDhcpRange},
  };
  return kinds;
}

std::optional<FileKindInfo> KindOfFileName(std::string_view fileName) {
  for (const auto& k : FileKinds()) {
    // The sizes are compared first, so strncasecmp over fileName's length compares whole names and
    // never matches a prefix.
    if (k.fileName.size() == fileName.size() &&
        strncasecmp(k.fileName.data(), fileName.data(), fileName.size()) == 0) {
      return k;
    }
  }
  return std::nullopt;
}

std::optional<FileKindInfo> KindOfShortName(std::string_view shortName) {
  for (const auto& k : FileKinds()) {
    // Short names, unlike file names, must match case and all.
    if (k.shortName == shortName) return k;
  }
  return std::nullopt;
}

// Reads in 64 KiB chunks until the end of the file and retries a read a signal interrupted; any
// other read error closes the descriptor and returns an error naming the path.
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(path);
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError(path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

namespace {

bool IsIni(FileKind kind) { return kind == FileKind::kMainIni || kind == FileKind::kDhcpIni || kind == FileKind::kQosIni; }

Status ReadIni(FileKind kind, const IniFile& ini, GatewayConfig& c) {
  // Any kind that is neither the main nor the DHCP ini is read as the QoS ini, so callers check
  // IsIni first.
  return kind == FileKind::kMainIni ? ReadMainIni(ini, c) : kind == FileKind::kDhcpIni ? ReadDhcpIni(ini, c) : ReadQosIni(ini, c);
}

}  // namespace

Result<uint32_t> ReadConsoleFile(const FileKindInfo& kind, const std::string& path, GatewayConfig& c,
                                 std::vector<Error>& findings) {
  // When the path has no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
  // path becomes the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (IsIni(kind.kind)) {
    // Checked first so that an unreadable file reports the system's reason; a failing Load gives
    // only EIO.
    if (::access(path.c_str(), R_OK) != 0) return ErrnoError(path);
    IniFile ini;
    ini.SetPath(path);
    if (!ini.Load()) return MakeError(EIO, path + ": cannot be read");
    if (Status s = ReadIni(kind.kind, ini, c); !s) return s.error();
    return kind.part;
  }
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes.error();
  // Every other file is read whole and goes through the same code as bytes already in memory.
  return ReadConsoleBytes(kind, name, *bytes, c, findings);
}

Result<uint32_t> ReadConsoleBytes(const FileKindInfo& kind, const std::string& name, std::span<const uint8_t> data,
                                  GatewayConfig& c, std::vector<Error>& findings) {
  if (IsIni(kind.kind)) {
    IniFile ini;
    ini.SetPath(name);
    // Ini text from memory: the name set as its path is what the error messages show.
    ini.LoadText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (Status s = ReadIni(kind.kind, ini, c); !s) return s.error();
    return kind.part;
  }
  Status s;
  switch (kind.kind) {
    case FileKind::kNapt: {
      console::NaptRuleFile napt;
      s = Take(console::ParseNaptRuleFile(data, name), napt);
      c.portMappings = std::move(napt.records);
      break;
    }
    case FileKind::kAccessService:
      s = Take(console::ParseAccessServiceFile(data, name), c.serviceSets);
      break;
    case FileKind::kUserDefine:
      s = Take(console::ParseUserDefineFile(data, name), c.access);
      c.access.version = 2;  // what apply writes back
      break;
    case FileKind::kSchedule:
      s = ReadSchedules(data, name, c.schedules);
      break;
    case FileKind::kWebPort:
      s = Take(console::ParseWebPortFile(data, name), c.webPorts);
      break;
    case FileKind::kUrlList:
      s = Take(console::ParseUrlListFile(data, name), c.urlLists);
      break;
    case FileKind::kIpMacBinding:
      s = Take(console::ParseIpMacBindingFile(data, name), c.ipMac);
      break;
    case FileKind::kFilter1:
    case FileKind::kFilter2:
    case FileKind::kFilter3:
    case FileKind::kFilter4: {
      // Relies on kFilter1 to kFilter4 standing in order in FileKind, so kFilter3 gives level 3.
      int level = static_cast<int>(kind.kind) - static_cast<int>(FileKind::kFilter1) + 1;
      s = Take(console::ParseFilterRuleFile(data, name), c.filterFiles[level - 1]);
      c.filterFiles[level - 1].level = static_cast<uint32_t>(level);
      // The digest is checked even when parsing failed, but a mismatch becomes a finding only when
      // the records were read; the records are kept either way.
      if (auto v = console::VerifyFilterDigest(data, name); s && !v) findings.push_back(v.error());
      break;
    }
    case FileKind::kQosSend:
      s = Take(console::ParseQosRuleFile(data, name), c.qos.sendRules);
      break;
    case FileKind::kQosReceive:
      s = Take(console::ParseQosRuleFile(data, name), c.qos.receiveRules);
      break;
    case FileKind::kDhcpHold:
      s = Take(console::ParseDhcpHoldFile(data, name), c.dhcp.reservations);
      break;
    case FileKind::kDhcpRange:
      s = Take(console::ParseDhcpRangeFile(data, name), c.dhcp.ranges);
      break;
    default:
      return MakeError(EINVAL, name + ": not a file of the configuration");
  }
  if (!s) return s.error();
  // A text that fills its whole field, with no terminator left, is read
  // (as the services read it) but is not what the console writes: apply
  // would refuse it, so show says so.
  if (auto built = BuildConsoleFiles(c); !built) {
    findings.push_back(MakeError(console::kDamaged, built.error().text + " (apply would not write it back)"));
  }
  return kind.part;
}

// Reads every kind that has a Part into one config, in table order. The first error, or the first
// finding of any file, ends the read, so a config is returned only when no file gave either.
Result<GatewayConfig> ReadConsoleDir(const std::string& dir) {
  GatewayConfig c;
  c.consoleDir = dir;
  for (const auto& kind : FileKinds()) {
    if (kind.part == 0) continue;
    // Findings are collected per file, and only this file's first one is returned.
    std::vector<Error> findings;
    auto r = ReadConsoleFile(kind, dir + "/" + std::string(kind.fileName), c, findings);
    if (!r) return r.error();
    if (!findings.empty()) return findings.front();
  }
  return c;
}

}  // namespace zr::zrctl
