/*
 * The zrctl command line: RunZrctl splits the arguments into words and options, answers help, and
 * sends the first word to Apply, Show or Channel. Apply parses a JSON configuration with the
 * context's key text, then either only builds the console files (--check) or hands them to
 * ApplyConfig. Show prints a console directory (merged with the registry values) or one console
 * file as JSON. Channel takes the service ports from a ZRCtrl.ini or the defaults, lets --port
 * override them, and talks to the NAT, firewall or DHCP service. Every handler returns one of the
 * three exit statuses, with results on out and diagnostics on err.
 */
#include "tools/zrctl/Cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include "console/AddressText.h"
#include "console/ConsoleFiles.h"
#include "console/ConsoleText.h"
#include "runtime/ConsoleKeys.h"
#include "console/IpMacFiles.h"
#include "runtime/IniFile.h"
#include "tools/zrctl/Apply.h"
#include "tools/zrctl/Clients.h"
#include "tools/zrctl/ConsoleDir.h"
#include "tools/zrctl/RegistryConfig.h"

namespace zr::zrctl {

namespace {

// These are the exit statuses kHelpText promises: 0 done, 1 failed, 2 wrong usage.
constexpr int kDone = 0, kFailed = 1, kUsage = 2;

const char* const kUsageText =
    "usage: zrctl apply CONFIG [--dir DIR] [--root DIR] [--check]\n"
    "       zrctl show PATH [--kind KIND] [--reveal-credentials]\n"
    "       zrctl nat status|restart|reload-policy|reload-binding|url-report on|off|traffic|diag LETTER\n"
    "       zrctl nat url-report on --seconds N   (then prints the URL verdicts for N seconds)\n"
    "       zrctl fw status|reload-rules|reload-qos\n"
    "       zrctl dhcp leases|watch [--seconds N]\n"
    "channel options: --port N --report-port N --dir DIR --timeout MS\n";

// What --help adds to the usage.
const char* const kHelpText =
    "\n"
    "  apply CONFIG   check the readable configuration CONFIG (JSON) and write the console\n"
    "                 directory (--dir, else its consoleDir) and the registry values;\n"
    "                 --check only checks; --root DIR configures the system whose root is DIR\n"
    "  show PATH      print a console directory or one console file in the readable form\n"
    "                 (--kind KIND for a file under another name); texts of the console's\n"
    "                 files are GBK, shown as UTF-8, a byte that is no character as \\xHH\n"
    "  nat, fw, dhcp  talk to a service's control channel on 127.0.0.1 (ports from\n"
    "                 --port, else the ZRCtrl.ini of --dir or of the registry's inipath)\n"
    "exit status: 0 done, 1 failed, 2 wrong usage\n";

// The words and the options of one command line.
struct Args {
  // Everything not starting with "--", in order; words[0] is the command.
  std::vector<std::string> words;
  // A repeated option keeps its last value, since the map entry is overwritten.
  std::map<std::string, std::string> options;  // "--dir" -> "DIR"; flags map to ""
  // Empty when the line is well formed; Split stops at the first problem, so this holds only that
  // one.
  std::string bad;                             // what is wrong with the line
};

// A word with a single dash such as "-h" counts as a word, which RunZrctl checks for. An option
// that takes a value consumes the next entry whatever it is, so ["--dir", "--check"] sets --dir to
// "--check".
Args Split(const std::vector<std::string>& in) {
  static const std::vector<std::string> kWithValue = {"--dir", "--kind", "--port", "--report-port", "--timeout",
                                                      "--seconds", "--root"};
  static const std::vector<std::string> kFlags = {"--check", "--reveal-credentials", "--help"};
  Args a;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    // rfind with position 0 is a prefix test for "--".
    if (w.rfind("--", 0) != 0) {
      a.words.push_back(w);
    } else if (std::find(kFlags.begin(), kFlags.end(), w) != kFlags.end()) {
      a.options[w] = "";
    } else if (std::find(kWithValue.begin(), kWithValue.end(), w) != kWithValue.end()) {
      if (i + 1 >= in.size()) {
        a.bad = w + " needs a value";
        return a;
      }
      a.options[w] = in[++i];
    } else {
      a.bad = "unknown option " + w;
      return a;
    }
  }
  return a;
}

// Returns nullopt both when the option is absent and when its value is bad; callers tell the two
// apart with options.count. At most ten digits keeps stoull in range, and the digit check rejects
// signs, spaces and "0x". For example, "70000" with max 65535 gives nullopt, as does "".
std::optional<uint32_t> Number(const Args& a, const std::string& option, uint32_t max) {
  auto it = a.options.find(option);
  if (it == a.options.end()) return std::nullopt;
  const std::string& s = it->second;
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), ::isdigit) || std::stoull(s) > max) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(std::stoull(s));
}

// A missing option gives "", which ApplyConfig reads as "use config.consoleDir" for --dir and
// "this system" for --root.
std::string Option(const Args& a, const std::string& option) {
  auto it = a.options.find(option);
  return it == a.options.end() ? std::string() : it->second;
}

// The file's bytes become the string unchanged; no decoding happens here.
Result<std::string> ReadText(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

// Always returns kFailed so handlers can return it directly; Show also calls it only to print
// findings.
int Fail(std::ostream& err, const std::string& text) {
  // Reports may quote a file's own bytes (a damaged record's name).
  err << "zrctl: " << console::ReadableText(text, console::TextCoding::kUtf8) << "\n";
  return kFailed;
}

// The line must be exactly "apply CONFIG"; any more or fewer words is a usage error.
int Apply(const Args& a, std::ostream& out, std::ostream& err, const CliContext& ctx) {
  if (a.words.size() != 2) return err << kUsageText, kUsage;
  const std::string& file = a.words[1];
  auto text = ReadText(file);
  if (!text) return Fail(err, text.error().text);
  auto config = ParseConfig(*text, file, ctx.keyText);
  if (!config) return Fail(err, config.error().text);
  // --check runs BuildConsoleFiles and stops, so neither the console directory nor the registry is
  // touched.
  if (a.options.count("--check")) {
    auto files = BuildConsoleFiles(*config);
    if (!files) return Fail(err, file + ": " + files.error().text);
    out << file << ": the configuration is valid (" << files->size() << " console files)\n";
    return kDone;
  }
  auto result = ApplyConfig(*config, Option(a, "--dir"), ctx.registry, Option(a, "--root"));
  if (!result) return Fail(err, result.error().text);
  // The dial-up count is taken from the parsed configuration, not from what was written to the
  // registry.
  out << "wrote " << result->files << " console files to " << result->dir << "\n"
      << "registry: inipath " << result->iniPath << ", NAT time-outs, " << config->dialer.entries.size()
      << " dial-up entries\n";
  return kDone;
}

// Only the file's own name goes to ParseIpMacTable. When the path has no '/', find_last_of gives
// npos and npos + 1 wraps to 0, so the whole path is used.
int ShowIpMacTable(const std::string& path, std::ostream& out, std::ostream& err) {
  auto text = ReadText(path);
  if (!text) return Fail(err, text.error().text);
  auto table = console::ParseIpMacTable(*text, path.substr(path.find_last_of('/') + 1));
  if (!table) return Fail(err, table.error().text);
  Json j;
  j["written"] = console::ReadableText(table->written, console::TextCoding::kUtf8);
  Json entries = Json::array();
  for (const auto& e : table->entries) {
    entries.push_back(Json{{"address", console::FormatIpv4(e.address)}, {"mac", console::FormatMac(e.mac)}});
  }
  j["entries"] = std::move(entries);
  out << j.dump(2) << "\n";
  return kDone;
}

// Trailing slashes are dropped but a lone "/" is kept, since the loop stops at size 1; "conf//"
// becomes "conf".
int Show(const Args& a, std::ostream& out, std::ostream& err, const CliContext& ctx) {
  if (a.words.size() != 2) return err << kUsageText, kUsage;
  std::string path = a.words[1];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  ShowOptions options;
  options.revealCredentials = a.options.count("--reveal-credentials") != 0;
  options.keyText = ctx.keyText;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(err, ErrnoError(path).text);
  // For a directory, the registry values are read into the same configuration, so the JSON shows
  // the directory and the registry together.
  if (S_ISDIR(st.st_mode)) {
    auto config = ReadConsoleDir(path);
    if (!config) return Fail(err, config.error().text);
    if (auto s = ReadRegistryConfig(ctx.registry, *config); !s) return Fail(err, "registry: " + s.error().text);
    auto json = ConfigToJson(*config, kPartAll, options);
    if (!json) return Fail(err, json.error().text);
    out << json->dump(2) << "\n";
    return kDone;
  }
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::optional<FileKindInfo> kind;
  // --kind takes precedence over the file's name, which lets a renamed copy be shown.
  if (auto k = a.options.find("--kind"); k != a.options.end()) {
    kind = KindOfShortName(k->second);
    if (!kind) {
      std::string all;
      for (const auto& info : FileKinds()) all += " " + std::string(info.shortName);
      return Fail(err, "unknown kind \"" + k->second + "\"; kinds:" + all);
    }
  } else {
    kind = KindOfFileName(name);
    if (!kind) return Fail(err, name + " is not the name of a console file; say which it is with --kind");
  }
  // The IP/MAC table goes through its own printer and never through ConfigToJson.
  if (kind->kind == FileKind::kIpMacTable) return ShowIpMacTable(path, out, err);
  GatewayConfig config;
  std::vector<Error> findings;
  auto parts = ReadConsoleFile(*kind, path, config, findings);
  if (!parts) return Fail(err, parts.error().text);
  auto json = ConfigToJson(config, *parts, options);
  if (!json) return Fail(err, json.error().text);
  out << json->dump(2) << "\n";
  // Findings are printed after the JSON, and any finding makes the exit status 1 even though the
  // JSON was printed.
  for (const Error& e : findings) Fail(err, e.text);
  return findings.empty() ? kDone : kFailed;
}

// The ports of the channels, from --dir's or inipath's ZRCtrl.ini, else
// the defaults.
ServicePorts ChannelPorts(const Args& a, const CliContext& ctx) {
  ServicePorts ports;
  std::string iniPath;
  if (auto dir = Option(a, "--dir"); !dir.empty()) {
    iniPath = dir + "/" + ini::kConsoleIniFile;
  } else if (auto v = ctx.registry.GetValue(kConsoleKey, "inipath"); v && !v->text.empty()) {
    iniPath = v->text;
  }
  // With neither --dir nor a nonempty registry inipath, the defaults of ServicePorts are returned
  // unchanged.
  if (iniPath.empty()) return ports;
  IniFile file;
  file.SetPath(iniPath);
  // An ini file that cannot be loaded also leaves every default in place.
  if (!file.Load()) return ports;
  auto port = [&](const ini::NumberSetting& setting, uint32_t& into) {
    int64_t v = ini::ReadNumber(file, setting);
    // Only values from 1 to 65535 replace the default; 0, negatives or 70000 leave it as it was.
    if (v > 0 && v < 65536) into = static_cast<uint32_t>(v);
  };
  port(ini::kNatNatport, ports.nat);
  port(ini::kFwFwport, ports.firewall);
  port(ini::kDhcpDhcpPort, ports.dhcp);
  port(ini::kNatPortForUdpConnect, ports.report);
  return ports;
}

// A host name as the client sent it, for a terminal: in the console's code
// page like the reservations' host names, and no control byte of the
// client's reaches the terminal.
std::string HostNameText(const std::string& name) {
  // The name is decoded from the console's code page first. Afterwards only bytes below 0x20 and
  // DEL are escaped, so an ESC byte 0x1B becomes the four characters "\x1B".
  std::string readable = console::ReadableText(name, console::TextCoding::kConsole);
  std::string out;
  for (char c : readable) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string LeaseLine(const console::LeaseRecord& l) {
  std::string line = console::FormatIpv4(l.address) + "  " + console::FormatMac(l.mac);
  line += "  " + (l.hostName.empty() ? std::string("-") : HostNameText(l.hostName));
  // A tick of 0 marks a lease the service found already in use.
  line += l.tick == 0 ? "  (found in use)" : "  tick " + std::to_string(l.tick);
  return line;
}

// "14:05:09 reject 192.0.2.10 blocked.test/"; control characters of the
// URL (a LAN host chose them) are shown as %XX.
std::string UrlReportLine(const console::UrlReport& u) {
  // 48 bytes fit the time, "reject", a dotted address and the spaces; snprintf truncates instead
  // of overflowing if the fields are wider.
  char head[48];
  std::snprintf(head, sizeof head, "%02u:%02u:%02u %s %s ", u.hour, u.minute, u.second,
                u.verdict == 1 ? "pass" : "reject", console::FormatIpv4(u.host).c_str());
  std::string line = head;
  for (char c : u.url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char escaped[4];
      // Four bytes hold '%', two hex digits and the terminator: a newline 0x0A becomes "%0A".
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

// Port overrides are checked before the word count, so a bad --port gets its own message even when
// the verb is wrong.
int Channel(const Args& a, std::ostream& out, std::ostream& err, const CliContext& ctx) {
  const std::string& service = a.words[0];
  if (a.words.size() < 2) return err << kUsageText, kUsage;
  const std::string& verb = a.words[1];
  ServicePorts ports = ChannelPorts(a, ctx);
  auto portOption = Number(a, "--port", 65535);
  auto reportOption = Number(a, "--report-port", 65535);
  auto timeoutOption = Number(a, "--timeout", 600000);
  // An option that was given but is not a number in range is a usage error (2), not a failure.
  if ((a.options.count("--port") && !portOption) || (a.options.count("--report-port") && !reportOption) ||
      (a.options.count("--timeout") && !timeoutOption)) {
    return err << "zrctl: --port, --report-port and --timeout take a number\n", kUsage;
  }
  // The default timeout is 6000 ms; --timeout accepts up to 600000.
  int timeout = static_cast<int>(timeoutOption.value_or(6000));
  // One --port overrides the configured port of whichever service is addressed.
  auto port = [&](uint32_t configured) { return static_cast<uint16_t>(portOption.value_or(configured)); };
  // "nat diag t" and "nat url-report on" have three words; every other verb has two.
  size_t expected = (verb == "diag" || verb == "url-report") ? 3 : 2;
  if (a.words.size() != expected) return err << kUsageText, kUsage;

  if (service == "nat") {
    static const std::map<std::string, console::NatCommand> kCommands = {
        {"status", console::NatCommand::kStatus},
        {"restart", console::NatCommand::kRestart},
        {"reload-policy", console::NatCommand::kReloadPolicy},
        {"reload-binding", console::NatCommand::kReloadBinding},
    };
    std::optional<console::NatCommand> command;
    if (auto it = kCommands.find(verb); it != kCommands.end()) command = it->second;
    // url-report is not in kCommands; its third word picks the command, and any word other than on
    // or off is a usage error.
    if (verb == "url-report") {
      if (a.words[2] == "on") command = console::NatCommand::kUrlReportOn;
      else if (a.words[2] == "off") command = console::NatCommand::kUrlReportOff;
      else return err << kUsageText, kUsage;
    }
    // url-report on --seconds N: the verdicts that reach the report port in
    // the next N seconds. The port is taken before the NAT is asked, so the
    // first record is not missed.
    if (command == console::NatCommand::kUrlReportOn && a.options.count("--seconds")) {
      auto seconds = Number(a, "--seconds", 86400);
      if (!seconds) return err << "zrctl: --seconds takes a number\n", kUsage;
      // Binding the report port before NatCommand turns reporting on means no early record arrives
      // at a closed port.
      auto listener = ReportListener::Bind(static_cast<uint16_t>(reportOption.value_or(ports.report)));
      if (!listener) return Fail(err, listener.error().text);
      auto status = NatCommand(port(ports.nat), *command, timeout);
      if (!status) return Fail(err, status.error().text);
      out << "NAT: " << (status->running ? "running" : "stopped: " + status->text) << "\n";
      out.flush();
      // The deadline uses steady_clock, so a change of the wall clock does not stretch or cut the
      // watch.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return kDone;
        auto r = listener->Next(static_cast<int>(left.count()));
        if (!r) return Fail(err, r.error().text);
        // An empty result from Next ends the watch early with success.
        if (!*r) return kDone;
        // Records other than URL reports are read and skipped.
        if (const auto* u = std::get_if<console::UrlReport>(&**r)) {
          out << UrlReportLine(*u) << "\n";
          out.flush();
        }
      }
    }
    // This covers the mapped verbs, "url-report off" and "url-report on" without --seconds.
    if (command) {
      auto status = NatCommand(port(ports.nat), *command, timeout);
      if (!status) return Fail(err, status.error().text);
      out << "NAT: " << (status->running ? "running" : "stopped: " + status->text) << "\n";
      return kDone;
    }
    if (verb == "diag") {
      const std::string& letter = a.words[2];
      // The letter must be one character from the listed set; "tt" or "x" is a usage error.
      if (letter.size() != 1 || std::string("?thacqmo~").find(letter[0]) == std::string::npos) {
        return err << "zrctl: the NAT's letters are ? t h a c q m o ~\n", kUsage;
      }
      auto lines = NatDiagnose(port(ports.nat), letter[0], 500, timeout);
      if (!lines) return Fail(err, lines.error().text);
      // The no-answer note is left out for '~', so an empty answer to it prints nothing.
      if (lines->empty() && letter[0] != '~') out << "(no answer: the NAT answers letters only while its packet threads run)\n";
      for (const auto& l : *lines) out << l << "\n";
      return kDone;
    }
    if (verb == "traffic") {
      // Traffic uses the report port as well as the NAT port, so --report-port changes where it is
      // read.
      auto hosts = NatTraffic(port(ports.nat), static_cast<uint16_t>(reportOption.value_or(ports.report)), timeout);
      if (!hosts) return Fail(err, hosts.error().text);
      if (hosts->empty()) out << "no LAN host has traffic\n";
      for (const auto& h : *hosts) {
        out << console::FormatIpv4(h.host) << "  up " << h.upload << " B/s  down " << h.download << " B/s\n";
      }
      return kDone;
    }
  } else if (service == "fw") {
    if (verb == "status") {
      auto state = FirewallStatus(port(ports.firewall), timeout);
      if (!state) return Fail(err, state.error().text);
      out << "firewall: answering (state " << *state << ")\n";
      return kDone;
    }
    if (verb == "reload-rules" || verb == "reload-qos") {
      auto command = verb == "reload-rules" ? console::FirewallCommand::kReloadRules : console::FirewallCommand::kReloadQos;
      if (auto s = FirewallCommand(port(ports.firewall), command, timeout); !s) return Fail(err, s.error().text);
      out << "firewall: " << verb << " sent\n";
      return kDone;
    }
  } else if (service == "dhcp") {
    if (verb == "leases") {
      auto leases = DhcpLeases(port(ports.dhcp), timeout);
      if (!leases) return Fail(err, leases.error().text);
      if (leases->empty()) out << "no leases\n";
      for (const auto& l : *leases) out << LeaseLine(l) << "\n";
      return kDone;
    }
    if (verb == "watch") {
      auto seconds = Number(a, "--seconds", 86400);
      if (a.options.count("--seconds") && !seconds) return err << "zrctl: --seconds takes a number\n", kUsage;
      // An absent --seconds passes 0 ms; the largest allowed value, 86400, gives 86,400,000 ms,
      // which fits in an int. The callback returns true each time.
      auto s = DhcpWatch(port(ports.dhcp), static_cast<int>(seconds.value_or(0) * 1000), [&](const console::DhcpReply& r) {
        // Lease tables, additions and removals get "  ", "+ " and "- "; text replies print with "!
        // ", and other reply types print nothing.
        const char* mark = r.type == console::DhcpReplyType::kLeaseTable ? "  "
                           : r.type == console::DhcpReplyType::kAdded    ? "+ "
                           : r.type == console::DhcpReplyType::kRemoved  ? "- "
                                                                         : nullptr;
        if (mark) {
          for (const auto& l : r.leases) out << mark << LeaseLine(l) << "\n";
        } else if (r.type == console::DhcpReplyType::kText) {
          out << "! " << r.text << "\n";
        }
        out.flush();
        return true;
      });
      if (!s) return Fail(err, s.error().text);
      return kDone;
    }
  }
  // A verb the chosen service does not know falls through to here as a usage error.
  return err << kUsageText, kUsage;
}

}  // namespace

// The split is checked before help, so "--help --bogus" is a usage error. --help anywhere on the
// line wins over every command.
int RunZrctl(const std::vector<std::string>& in, std::ostream& out, std::ostream& err, const CliContext& ctx) {
  Args a = Split(in);
  if (!a.bad.empty()) return err << "zrctl: " << a.bad << "\n" << kUsageText, kUsage;
  if (a.options.count("--help") || (!a.words.empty() && (a.words[0] == "-h" || a.words[0] == "help"))) {
    out << kUsageText << kHelpText;
    return kDone;
  }
  if (a.words.empty()) return err << kUsageText, kUsage;
  const std::string& command = a.words[0];
  if (command == "apply") return Apply(a, out, err, ctx);
  if (command == "show") return Show(a, out, err, ctx);
  if (command == "nat" || command == "fw" || command == "dhcp") return Channel(a, out, err, ctx);
  return err << kUsageText, kUsage;
}

}  // namespace zr::zrctl
