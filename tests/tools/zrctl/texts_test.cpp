// Texts of the console's files that are not UTF-8: show prints them and
// never aborts, apply writes them back byte for byte, and names in the
// console's code page (GBK) go both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "console/FilterRuleFile.h"
#include "platform/registry/fake_registry.h"
#include "tests/tools/zrctl/test_util.h"
#include "tools/zrctl/Cli.h"
#include "tools/zrctl/ConfigSchema.h"

namespace zr::zrctl {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::SampleConfigPath;
using testing::TempDir;
using testing::WriteBytes;

Json SampleJson() { return Json::parse(ReadBytes(SampleConfigPath()), nullptr, true, /*ignore_comments=*/true); }

std::map<std::string, std::string> DirFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = ReadBytes(e.path());
  return files;
}

class Texts : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return RunZrctl(args, out, err, CliContext{registry, nullptr});
  }
  int Apply(const Json& config, const std::string& to) {
    WriteBytes(tmp / "config.json", config.dump(2));
    return Run({"apply", tmp / "config.json", "--dir", to});
  }

  TempDir tmp;
  std::string dir = tmp / "console";
  FakeRegistry registry;
  std::ostringstream out, err;
};

// Bytes a damaged or foreign file may hold in a text field: a byte that
// begins nothing, a GBK character, a backslash that would read as an escape,
// the euro sign of code page 936, a lead byte cut off by the next byte; ten
// bytes, as long as the markers they replace.
const std::string kFlipped = "\xFF\xB0\xA1\\x41\x80\xB0-";
const std::string kFlippedShown = "\\xFF啊\\x5Cx41€\\xB0-";

TEST_F(Texts, FlippedBytesInEveryFileAreShownAndApplyWritesTheSameBytesBack) {
  // A ten-byte marker in a text field of every file that holds text.
  struct Field {
    const char* file;
    const char* marker;
    Json::json_pointer shownAt;
  };
  const Field fields[] = {
      {"NaptRuleFile.rul", "MARK-napt-", Json::json_pointer("/portMappings/0/description")},
      {"FwAccessService.Dat", "MARK-serv-", Json::json_pointer("/serviceSets/0/description")},
      {"FwUserDefine.Dat", "MARK-user-", Json::json_pointer("/userGroups/0/description")},
      {"FwTimer.Dat", "MARK-time-", Json::json_pointer("/schedules/0/description")},
      {"FwHttpPort.Dat", "MARK-http-", Json::json_pointer("/webPorts/0/description")},
      {"FwURL.Dat", "MARK-urls-", Json::json_pointer("/urlLists/0/patterns/1")},
      {"FWFilterFile1.rul", "MARK-filt-", Json::json_pointer("/firewall/levels/0/rules/0/description")},
      {"GQosRule.rul", "MARK-qosr-", Json::json_pointer("/qos/sendRules/0/description")},
      {"DhcpHold.DAT", "MARK-hold-", Json::json_pointer("/dhcp/reservations/0/name")},
      {"DHCP.ini", "MARK-pool-", Json::json_pointer("/dhcp/poolName")},
  };
  Json config = SampleJson();
  for (const Field& f : fields) config[f.shownAt] = f.marker;
  ASSERT_EQ(Apply(config, dir), 0) << err.str();

  for (const Field& f : fields) {
    SCOPED_TRACE(f.file);
    std::string path = dir + "/" + f.file;
    std::string bytes = ReadBytes(path);
    size_t at = bytes.find(f.marker);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, kFlipped.size(), kFlipped);
    if (std::string(f.file) == "FWFilterFile1.rul") {
      // As the console would have written it: the digest covers the bytes.
      std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      std::string digest = console::FilterDigest(data);
      bytes.replace(console::filter::kDigestOffset, digest.size(), digest);
    }
    WriteBytes(path, bytes);
    ASSERT_EQ(Run({"show", path}), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(Json::parse(out.str())[f.shownAt], kFlippedShown);
  }

  auto flipped = DirFiles(dir);
  ASSERT_EQ(Run({"show", dir}), 0) << err.str();
  WriteBytes(tmp / "shown.json", out.str());
  ASSERT_EQ(Run({"apply", tmp / "shown.json", "--dir", tmp / "again"}), 0) << err.str();
  EXPECT_EQ(DirFiles(tmp / "again"), flipped);
}

TEST_F(Texts, NamesInTheConsolesCodePage) {
  Json config = SampleJson();
  config["urlLists"][0]["name"] = "浪费时间";
  config["userGroups"][0]["urlRules"][0]["list"] = "浪费时间";
  config["userGroups"][0]["name"] = "员工";
  ASSERT_EQ(Apply(config, dir), 0) << err.str();
  // The files hold GBK, as a Chinese console writes them.
  EXPECT_NE(ReadBytes(dir + "/FwURL.Dat").find("\xC0\xCB\xB7\xD1\xCA\xB1\xBC\xE4"), std::string::npos);
  EXPECT_NE(ReadBytes(dir + "/FwUserDefine.Dat").find("\xD4\xB1\xB9\xA4"), std::string::npos);
  ASSERT_EQ(Run({"show", dir}), 0) << err.str();
  Json shown = Json::parse(out.str());
  EXPECT_EQ(shown["urlLists"][0]["name"], "浪费时间");
  EXPECT_EQ(shown["userGroups"][0]["name"], "员工");
  EXPECT_EQ(shown["userGroups"][0]["urlRules"][0]["list"], "浪费时间");

  // A field's width counts GBK bytes: fifteen characters fit in 31 bytes,
  // sixteen do not.
  struct Case {
    const char* name;
    const char* says;  // empty: applies
  };
  const Case cases[] = {
      {"办公室办公室办公室办公室办公室", ""},
      {"办公室办公室办公室办公室办公室办",
       "/userGroups/0/name: \"办公室办公室办公室办公室办公室办\" is 32 bytes long in GBK, its field holds at most 31"},
      {"staff 😀", "/userGroups/0/name: \"staff 😀\" holds \"😀\" (U+1F600), which the console's code page GBK cannot hold"},
      {"a\\x00b", "/userGroups/0/name: holds a NUL character"},
      {"raw \\xff\\xFE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config["userGroups"][0]["name"] = c.name;
    int code = Apply(config, dir);
    if (*c.says) {
      EXPECT_EQ(code, 1);
      EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    } else {
      ASSERT_EQ(code, 0) << err.str();
      ASSERT_EQ(Run({"show", dir + "/FwUserDefine.Dat"}), 0) << err.str();
      std::string want = std::string(c.name) == "raw \\xff\\xFE" ? "raw \\xFF\\xFE" : c.name;
      EXPECT_EQ(Json::parse(out.str())["userGroups"][0]["name"], want);
    }
  }
}

TEST_F(Texts, TheGatewaysOwnNamesStayAsGiven) {
  // Interface names are Linux's: UTF-8 as given, not the console's code page.
  Json config = SampleJson();
  config["wan"][1]["interface"] = "wän2";
  config["portMappings"][0]["line"] = "wän2";
  ASSERT_EQ(Apply(config, dir), 0) << err.str();
  EXPECT_NE(ReadBytes(dir + "/ZRCtrl.ini").find("WanAdpterDeviceName2=w\xC3\xA4n2\n"), std::string::npos);
  EXPECT_NE(ReadBytes(dir + "/NaptRuleFile.rul").find("w\xC3\xA4n2"), std::string::npos);
  // One that is not UTF-8 (a hand-edited ini file) is shown with escapes.
  std::string ini = ReadBytes(dir + "/ZRCtrl.ini");
  ini.replace(ini.find("w\xC3\xA4n2\n"), 6, "w\xE4n2\n");
  ini.replace(ini.find("LanAdpterDeviceName=lan0\n"), 25, "LanAdpterDeviceName=lan\xFF\n");
  WriteBytes(dir + "/ZRCtrl.ini", ini);
  ASSERT_EQ(Run({"show", dir + "/ZRCtrl.ini"}), 0) << err.str();
  Json shown = Json::parse(out.str());
  EXPECT_EQ(shown["wan"][1]["interface"], "w\\xE4n2");
  EXPECT_EQ(shown["lan"]["interface"], "lan\\xFF");
}

TEST_F(Texts, ATextThatFillsItsWholeFieldIsShownAndReported) {
  ASSERT_EQ(Apply(SampleJson(), dir), 0) << err.str();
  // The port mapping's name: 51 bytes at the start of the first record,
  // here without the terminator the console always writes.
  std::string path = dir + "/NaptRuleFile.rul";
  std::string bytes = ReadBytes(path);
  bytes.replace(24, 51, std::string(51, 'n'));
  WriteBytes(path, bytes);
  EXPECT_EQ(Run({"show", path}), 1);
  EXPECT_EQ(Json::parse(out.str())["portMappings"][0]["name"], std::string(51, 'n'));
  EXPECT_NE(err.str().find("NaptRuleFile.rul: port mapping 0: name is 51 bytes long, its field holds 50 (apply would "
                           "not write it back)"),
            std::string::npos)
      << err.str();
}

TEST_F(Texts, HelpIsTheUsageOnStdout) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"show", "--help"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out.str().rfind("usage: zrctl apply CONFIG", 0), 0u) << out.str();
    EXPECT_NE(out.str().find("exit status"), std::string::npos);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace zr::zrctl
