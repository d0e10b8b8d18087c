/*
 * Shared fixture and helpers for the firewall tests. Each test gets a fresh temporary console
 * directory holding a ZRCtrl.ini built from the ordered `ini` table, and a registry value that
 * points at that file. The process-wide registry, notifier, clock, log client and error log are
 * aimed at this fixture's fakes in SetUp and detached again in TearDown. Tests change `ini`
 * through Set and Unset, and only WriteIni puts those changes on disk. The error-log readers split
 * ZRFWLOG.LOG on CRLF and pull out each line's current code. Every temporary directory is removed
 * once, after the whole test program ends.
 */
#include "tests/firewall/FirewallTestKit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "console/AddressText.h"
#include "console/ConsoleFiles.h"
#include "firewall/AdapterBinding.h"
#include "platform/registry/Registry.h"
#include "runtime/StringTable.h"

namespace zr::fw::test {

namespace {
// A gtest global environment that collects every directory made by MakeTempDir and removes them
// all when the test program finishes, not after each test, so a failing test's files stay
// available while it runs.
class TempDirs final : public ::testing::Environment {
 public:
  void Add(std::string d) {
    // The lock lets MakeTempDir be called from several threads at once.
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(d));
  }
  void TearDown() override {
    // Removal errors are ignored, so a directory that is already gone or cannot be removed does
    // not fail teardown.
    std::error_code ignored;
    for (const auto& d : dirs_) std::filesystem::remove_all(d, ignored);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};
// AddGlobalTestEnvironment takes ownership and returns the same pointer, so the environment is
// registered during static initialization, before any test calls MakeTempDir.
TempDirs* const g_tempDirs = static_cast<TempDirs*>(::testing::AddGlobalTestEnvironment(new TempDirs));
}  // namespace

std::string MakeTempDir() {
  // mkdtemp overwrites the six X's in this writable array and creates the directory, so `name`
  // holds the real path afterwards.
  char name[] = "/tmp/zr-fw-test-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
  g_tempDirs->Add(name);
  return name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The file is truncated, so the bytes replace any earlier content instead of being appended.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A missing file streams nothing, so the result is an empty string.
  s << in.rdbuf();
  return s.str();
}

uint32_t Ip(const char* dotted) {
  auto v = console::ParseIpv4(dotted);
  // Unparseable text throws with the text itself as the message, so the failing argument shows up
  // in the test output.
  if (!v) throw std::invalid_argument(dotted);
  return *v;
}

std::string MacText(const MacAddress& mac) { return console::FormatMacText(mac); }

std::time_t WeekTime(int day, int hour, int minute, int second) {
  // Seconds are added to a fixed Monday midnight. For example, WeekTime(2, 9, 7, 2) is the base +
  // 172800 + 32400 + 420 + 2, which is the base + 205622.
  return 1704067200 + day * 86400 + hour * 3600 + minute * 60 + second;
}

console::FilterRule Rule(uint32_t id, uint8_t kind, bool lan, bool pass, std::string name, std::string schedule) {
  console::FilterRule r;
  r.enabled = 1;
  r.kind = kind;
  r.side = lan ? 1 : 0;
  r.id = id;
  r.action = pass ? 1 : 0;
  // The upper bounds of the source, destination and port ranges are set to their widest values,
  // and the rule is enabled.
  r.sourceLast = 0xFFFFFFFF;
  r.destinationLast = 0xFFFFFFFF;
  r.sourcePortLast = 65535;
  r.destinationPortLast = 65535;
  // Only TCP rules get the flag mask 63. Every other kind gets 0.
  r.tcpFlags = kind == console::filter::kKindTcp ? 63 : 0;
  r.name = std::move(name);
  r.description = "about " + r.name;
  r.schedule = std::move(schedule);
  return r;
}

void FirewallTest::SetUp() {
  // TZ is set and tzset is called before anything converts the fake clock's seconds to local time,
  // so WeekTime values read back as the same weekday and hour.
  setenv("TZ", "UTC", 1);
  tzset();
  // The trailing '/' lets every file helper build paths as `dir + name`.
  dir = MakeTempDir() + "/";
  SetProcessRegistry(&registry);
  SetProcessNotifier(&notices);
  SetUserLanguage(Language::English);
  SetProcessClock(&clock);
  // The client takes ownership of the sink, so `log` is a plain pointer that stays valid as long
  // as `client` does.
  auto sink = std::make_unique<FakeLogSink>();
  log = sink.get();
  client.SetSink(std::move(sink));
  SetLogClient(&client);
  SetLogModule(kModuleFirewall);
  ResetLogSiteGate();
  errorLog = std::make_unique<ErrorLog>(dir, &clock);
  SetProcessErrorLog(errorLog.get());

  // Both the kernel-side interfaces and the library's adapters describe the same LAN and two
  // lines, with matching MACs.
  netlink.interfaces = {FakeNetlink::Ethernet(kLan, "lan0", kLanMac, {{"192.0.2.1", 24}}),
                        FakeNetlink::Ethernet(kWan1, "wan1", kWan1Mac, {{"198.51.100.2", 24}}),
                        FakeNetlink::Ethernet(kWan2, "wan2", kWan2Mac, {{"203.0.113.2", 24}})};
  // The dial-up adapter name and the PPP device name share one handle, so either configured name
  // binds to the same adapter.
  packet.SetAdapters({{kLan, kLanMac, "lan0"},
                      {kWan1, kWan1Mac, "wan1"},
                      {kWan2, kWan2Mac, "wan2"},
                      {0x80000001, {}, kDialUpAdapterName},
                      {0x80000001, {}, kPppDeviceName}});

  // Each Set call is recorded in `ini` in this order. WriteIni then writes the file and
  // PointRegistry stores its path under the console key.
  Set("ServicePort", "Fwport", "964");
  Set("ServicePort", "LogsUDPPort", "1965");
  Set("SL", "SetLevel", "1");
  Set("CtrSysinfo", "LanAdpter", "lan0");
  Set("CtrSysinfo", "LanMac", MacText(kLanMac));
  Set("CtrSysinfo", "WanAdpter", "wan1");
  Set("CtrSysinfo", "WanMac", MacText(kWan1Mac));
  Set("CtrSysinfo", "WanAdpter2", "wan2");
  Set("CtrSysinfo", "WanMac2", MacText(kWan2Mac));
  Set("CtrSysinfo", "nIfUsed2", "1");
  Set("CtrSysinfo", "WanMac3", MacText({}));
  Set("CtrSysinfo", "nIfUsed3", "0");
  Set("CtrSysinfo", "WanMac4", MacText({}));
  Set("CtrSysinfo", "nIfUsed4", "0");
  WriteIni();
  PointRegistry();
}

void FirewallTest::TearDown() {
  // Every process-wide hook is cleared, so none still points at this fixture's members once they
  // are destroyed. The directory itself is left for TempDirs.
  SetProcessErrorLog(nullptr);
  SetLogClient(nullptr);
  SetProcessClock(nullptr);
  SetProcessRegistry(nullptr);
  SetProcessNotifier(nullptr);
  ResetUserLanguage();
}

void FirewallTest::Set(const std::string& section, const std::string& key, const std::string& value) {
  // If a key already exists, it keeps its position and only its value changes. A new key goes at
  // the end of its section, and a new section goes at the end of the file.
  for (auto& [name, keys] : ini) {
    if (name != section) continue;
    for (auto& [k, v] : keys)
      if (k == key) {
        v = value;
        return;
      }
    keys.emplace_back(key, value);
    return;
  }
  ini.push_back({section, {{key, value}}});
}

void FirewallTest::Unset(const std::string& section, const std::string& key) {
  // The key is removed from every section with this name. A missing key or section does nothing,
  // and the file changes only at the next WriteIni.
  for (auto& [name, keys] : ini)
    if (name == section) std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
}

void FirewallTest::WriteIni() {
  std::string text;
  for (const auto& [name, keys] : ini) {
    // Produces "[name]\n" followed by one "k=v\n" line per key, overwriting ZRCtrl.ini.
    text += "[" + name + "]\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
  }
  WriteFile(dir + "ZRCtrl.ini", text);
}

void FirewallTest::WriteQosIni(const std::string& enabled) {
  WriteFile(dir + "QosBWAD.ini", "[PARAMETERS]\nEnableVpnQosService=" + enabled + "\n");
}

void FirewallTest::WriteRules(int level, const std::vector<console::FilterRule>& rules, uint32_t baseId) {
  console::FilterRuleFile f;
  f.level = static_cast<uint32_t>(level);
  f.baseId = baseId;
  f.rules = rules;
  auto bytes = console::WriteFilterRuleFile(f);
  // An ASSERT inside a helper returns from the helper only, so the calling test goes on unless it
  // checks HasFatalFailure.
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  // Levels are 1-based: level 1 writes the first name in kFilterFileNames.
  WriteBytes(dir + std::string(console::kFilterFileNames[level - 1]), *bytes);
}

void FirewallTest::WriteSchedules(const std::vector<console::Schedule>& schedules) {
  ASSERT_TRUE(console::SaveScheduleFile(dir + "FwTimer.Dat", schedules).ok());
}

void FirewallTest::WriteQosRules(bool receiving, const std::vector<console::QosRuleRecord>& rules) {
  auto bytes = console::WriteQosRuleFile(rules);
  ASSERT_TRUE(bytes.ok());
  // `receiving` chooses between the receive file name and the send file name.
  WriteBytes(dir + std::string(receiving ? console::kQosReceiveFileName : console::kQosSendFileName), *bytes);
}

void FirewallTest::PointRegistry() {
  ASSERT_TRUE(registry.SetValue(kConsoleKey, "inipath", RegValue::String(dir + "ZRCtrl.ini")).ok());
}

std::vector<std::string> FirewallTest::ErrorLines() const {
  std::vector<std::string> lines;
  std::string text = ReadFile(errorLog->Path());
  size_t at = 0;
  // The text is split on CRLF. A final piece without CRLF still becomes a line, and text ending in
  // CRLF adds no empty line.
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::vector<uint32_t> FirewallTest::ErrorCodes() const {
  std::vector<uint32_t> codes;
  for (const std::string& line : ErrorLines()) {
    size_t at = line.find("current error code:0x");
    // The search text is 21 characters long, so the hex digits start at at + 21, and stoul stops
    // at the following ','. For example, "current error code:0xf0,last..." gives 240.
    if (at != std::string::npos) codes.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 21), nullptr, 16)));
  }
  return codes;
}

std::vector<uint32_t> FirewallTest::Failures() const {
  std::vector<uint32_t> codes = ErrorCodes();
  // Codes 111 and 222 are dropped wherever they occur, and the order of the rest is kept.
  std::erase_if(codes, [](uint32_t c) { return c == 111 || c == 222; });
  return codes;
}

// After the unlink, ErrorLines and ErrorCodes read the log as empty until the next write.
void FirewallTest::ClearErrorLog() const { ::unlink(errorLog->Path().c_str()); }

}  // namespace zr::fw::test
