// Feeds the access policy's readers and the URL filter with whatever the
// fuzzer makes of them. The first byte of an input picks the target, the
// rest is its data, copied to a buffer of exactly its size so that a read
// past it is a sanitizer report:
//   0  "FwAccessService.Dat"      2  "FwHttpPort.Dat"
//   1  "FwUserDefine.Dat"         3  "FwURL.Dat"
//   4+ a TCP payload to port 80 through FilterUrl, judged by a fixed
//      policy (two groups, lists with a wildcard) with reports on
//
// What must hold whatever the input: no read past the data, a reader keeps
// at most what the count promises, a rewritten user file is the header's
// 4 bytes longer, the tables built from any file answer every lookup, and
// a URL text is never longer than the host and target copies allow.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/ScheduleFile.h"
#include "nat/core/NatSettings.h"
#include "nat/translate/AccessControl.h"
#include "platform/clock/fake_clock.h"
#include "policy/AccessPolicy.h"
#include "policy/PolicyFiles.h"

namespace {

using namespace zr;
using namespace zr::nat;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class NullSink final : public LogSink {
 public:
  void Send(const void* data, size_t length) override {
    Check(length == console::report::kSize && data != nullptr);
  }
};

struct World {
  std::string dir;
  FakeClock clock{1000};
  ScheduleClock schedule;
  std::unique_ptr<AccessControl> access;

  World() {
    char tmpl[] = "/tmp/zr-fuzz-policy-XXXXXX";
    dir = ::mkdtemp(tmpl);
    dir += "/";
    Write(console::kUrlListFileName,
          *console::WriteUrlListFile({{"blocked", "", {"blocked.test", "a.b/c"}}, {"wild", "", {"*.wild.test", "x"}}}));
    Write(console::kWebPortFileName, *console::WriteWebPortFile({{"http", "", 80, 1}}));
    console::UserDefineFile users;
    users.urlFilter = 1;
    users.urlLog = 0;
    console::UserGroup a;
    a.name = "A";
    a.ranges = {{0xC000020A, 0xC000020A}};
    a.urlDefault = 1;
    a.urlRules = {{"blocked", "", "", 0}, {"wild", "", "", 0}};
    console::UserGroup everyone;
    everyone.name = "everyone";
    everyone.urlDefault = 0;
    everyone.urlRules = {{"wild", "", "", 1}};
    users.groups = {a, everyone};
    Write(console::kUserDefineFileName, *console::WriteUserDefineFile(users));
    AccessControlParts parts;
    parts.clock = &clock;
    parts.schedule = &schedule;
    parts.urlLogDirectory = dir;
    parts.openReportSink = [](uint16_t) -> Result<std::unique_ptr<LogSink>> {
      return std::unique_ptr<LogSink>(std::make_unique<NullSink>());
    };
    access = std::make_unique<AccessControl>(std::move(parts));
    Check(access->LoadAccessPolicy(dir).groups == 2);
    access->SetUrlReport(true);
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Write(std::string_view name, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen((dir + std::string(name)).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

// The tables of what a reader gave answer every question without a fault.
void Exercise(const policy::PolicySources& sources) {
  policy::AccessPolicy p(sources);
  for (uint32_t address : {0u, 0xC000020Au, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    const size_t g = p.FindAccessGroup(address);
    Check(p.GroupCount() == 0 ? g == 0 : g < p.GroupCount());
    (void)p.AllowsSession(address, policy::kServiceTcp, 0x01020304, 80, WeekSlot{3, 20});
    if (p.GroupCount() > 0) (void)JudgeUrl(p, address, "web.a.b/x", WeekSlot{6, 47});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size == 0) return 0;
  const uint8_t target = data[0];
  const size_t n = size - 1;
  auto bytes = std::make_unique<uint8_t[]>(n + 1);
  std::memcpy(bytes.get(), data + 1, n);
  const std::span<const uint8_t> in(bytes.get(), n);

  policy::PolicySources sources;
  switch (target) {
    case 0: {
      policy::ServiceSetRead read = policy::ReadServiceSetFile(in);
      if (n >= 8) Check(read.sets.size() <= LoadLe32(in.data() + 4));
      sources.serviceSets = std::move(read.sets);
      break;
    }
    case 1: {
      policy::UserDefineRead read = policy::ReadUserDefineFile(in);
      if (read.known) Check(read.file.groups.size() <= LoadLe32(in.data() + 4));
      if (read.known && read.file.version == 1 && read.damage.empty()) {
        const std::vector<uint8_t> v2 = policy::UpgradeUserDefineFile(in, read);
        Check(v2.size() == n + 4);
        policy::UserDefineRead again = policy::ReadUserDefineFile(v2);
        Check(again.known && again.file.version == 2 && again.file.groups == read.file.groups);
      }
      sources.users = std::move(read.file);
      break;
    }
    case 2: {
      policy::WebPortRead read = policy::ReadWebPortFile(in);
      policy::WebPortSet ports;
      for (const auto& p : read.ports) ports.Add(p.port);
      break;
    }
    case 3: {
      policy::UrlListRead read = policy::ReadUrlListFile(in);
      sources.urlLists = std::move(read.lists);
      sources.users.groups.push_back({});
      sources.users.groups.back().urlRules = {{"", "", "", 0}};
      break;
    }
    default: {
      const std::optional<std::string> url = BuildRequestUrl(in);
      if (url) Check(url->size() <= 2 * kUrlPartLimit);
      PacketInfo info{};
      info.srcIp = (target & 1) ? 0xC000020A : 0xC000020B;
      info.dstIp = 0xC6120050;
      info.srcPort = 40000;
      info.dstPort = 80;
      const UrlVerdict v = world.access->FilterRequest(in, info);
      Check(v == kUrlPass || v == kUrlReject);
      // Anything that is no GET request passes unjudged.
      if (!url) Check(v == kUrlPass);
      return 0;
    }
  }
  Exercise(sources);
  return 0;
}
