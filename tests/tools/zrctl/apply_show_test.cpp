/*
 * Tests that apply turns a JSON gateway configuration into a console directory of files plus
 * registry values, and that show reads them back into the same configuration. The ApplyShow
 * fixture drives the zrctl command line through RunZrctl, using a FakeRegistry and a fixed
 * credential key and capturing stdout and stderr. Other tests call ApplyConfig, ReadConsoleDir,
 * ReadRegistryConfig and the INI writers directly. Round trips are checked two ways: by
 * GatewayConfig equality, and byte for byte by applying what show printed. Refused input is
 * checked for its exact message and for leaving the files and the registry write count unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "console/DialCredential.h"
#include "platform/events/NamedEvent.h"
#include "platform/registry/RegistryFile.h"
#include "platform/registry/fake_registry.h"
#include "tests/tools/zrctl/test_util.h"
#include "tools/zrctl/Apply.h"
#include "tools/zrctl/Cli.h"
#include "tools/zrctl/ConfigSchema.h"
#include "tools/zrctl/ConsoleDir.h"
#include "tools/zrctl/ConsoleIni.h"
#include "tools/zrctl/RegistryConfig.h"

namespace zr::zrctl {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::SampleConfigPath;
using testing::TempDir;
using testing::WriteBytes;

// The same key goes to the CLI context and to EncipherCredential/DecipherCredential, so
// credentials that apply stores can be deciphered here.
const std::string kKey = "k3yText!";

// Key provider in the shape ParseConfig and CliContext take: a Result that always holds kKey.
Result<std::string> Key() { return kKey; }

// On a parse failure this records a non-fatal expectation with the error text and returns a
// default GatewayConfig, so the calling test keeps running and fails on its own checks.
GatewayConfig Sample() {
  auto c = ParseConfig(ReadBytes(SampleConfigPath()), "sample.json", Key);
  EXPECT_TRUE(c) << c.error().text;
  return c ? *c : GatewayConfig{};
}

// Maps each file name directly inside dir to its bytes and does not descend into subdirectories.
// The std::map makes comparing two directories independent of iteration order.
std::map<std::string, std::string> DirFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = ReadBytes(e.path());
  return files;
}

// Each test gets a fresh temporary directory and a fresh FakeRegistry whose write counter the
// tests read.
class ApplyShow : public ::testing::Test {
 protected:
  // Clearing both streams first means out and err hold only this invocation's output. The returned
  // exit code is 0 on success, 1 on failure and 2 on a usage error, as the tests expect.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return RunZrctl(args, out, err, CliContext{registry, Key});
  }

  TempDir tmp;
  // Only a path: apply creates it, and one test checks it still does not exist after a refused
  // run.
  std::string dir = tmp / "console";
  FakeRegistry registry;
  std::ostringstream out, err;
};

TEST_F(ApplyShow, ApplyWritesEveryFileAndTheRegistryAndShowReadsTheSameConfigurationBack) {
  GatewayConfig sample = Sample();
  sample.dialer.autoDial = true;
  // One enciphered entry gives the dial key a named entry, a subkey with credentials and an empty
  // second slot to check.
  sample.dialer.entries = {{"isp1", console::EncipherCredential("alice", kKey), console::EncipherCredential("pw", kKey)}};
  auto applied = ApplyConfig(sample, dir, registry);
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(applied->iniPath, dir + "/ZRCtrl.ini");
  // A full apply writes 18 files. The fresh-parent and --root tests expect the same count.
  EXPECT_EQ(DirFiles(dir).size(), 18u);

  EXPECT_EQ(registry.GetValue(kConsoleKey, "inipath")->text, dir + "/ZRCtrl.ini");
  EXPECT_EQ(registry.GetValue(kNatKey, "TcpTime")->dword, 120000u);
  EXPECT_EQ(registry.GetValue(kNatKey, "UdpTime")->dword, 60000u);
  EXPECT_EQ(registry.GetValue(kDialKey, "AutoDial")->dword, 1u);
  EXPECT_EQ(registry.GetValue(kDialKey, "dial0")->text, "isp1");
  // Only one entry is configured, so dial1 is written as an empty string rather than left absent.
  EXPECT_EQ(registry.GetValue(kDialKey, "dial1")->text, "");
  std::string password = registry.GetValue(std::string(kDialKey) + "\\isp1", "password")->text;
  // The stored password is enciphered, not plain text, yet it deciphers with kKey to the
  // configured value.
  EXPECT_NE(password, "pw");
  EXPECT_EQ(console::DecipherCredential(password, kKey), "pw");
  // All registry values land in one write, so a fresh FakeRegistry counts exactly 1.
  EXPECT_EQ(registry.writes, 1);  // one update

  auto back = ReadConsoleDir(dir);
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(ReadRegistryConfig(registry, *back));
  // The files and the registry do not give back the console directory path, so it is copied over
  // before comparing everything else.
  back->consoleDir = sample.consoleDir;
  EXPECT_TRUE(*back == sample);
}

TEST_F(ApplyShow, WhatShowPrintsAppliesBackToTheSameBytes) {
  ASSERT_EQ(Run({"apply", SampleConfigPath(), "--dir", dir}), 0) << err.str();
  auto first = DirFiles(dir);
  ASSERT_EQ(Run({"show", dir}), 0) << err.str();
  std::string shown = out.str();
  WriteBytes(tmp / "shown.json", shown);
  std::string dir2 = tmp / "again";
  // The JSON that show printed must be valid apply input and must reproduce the first directory
  // exactly.
  ASSERT_EQ(Run({"apply", tmp / "shown.json", "--dir", dir2}), 0) << err.str();
  EXPECT_EQ(DirFiles(dir2), first);
  ASSERT_EQ(Run({"show", dir2}), 0) << err.str();
  // Only the directory differs between the two shows.
  std::string again = out.str();
  // Removes only the first occurrence of the directory path. If d is absent, find returns npos and
  // replace throws std::out_of_range, which fails the test.
  auto strip = [](std::string s, const std::string& d) { return s.replace(s.find(d), d.size(), ""); };
  EXPECT_EQ(strip(again, dir2), strip(shown, dir));
}

TEST_F(ApplyShow, EveryFileShowsAsItsPartOfTheConfiguration) {
  ASSERT_TRUE(ApplyConfig(Sample(), dir, registry));
  for (const FileKindInfo& kind : FileKinds()) {
    // The IP/MAC table is skipped because it has no configuration part to compare against. A later
    // test writes its content by hand and shows it.
    if (kind.kind == FileKind::kIpMacTable) continue;
    // Showing one file prints only the JSON of the configuration part that file holds. It must
    // equal ConfigToJson of the sample restricted to kind.part.
    ASSERT_EQ(Run({"show", dir + "/" + std::string(kind.fileName)}), 0) << kind.fileName << ": " << err.str();
    Json part = Json::parse(out.str());
    auto full = ConfigToJson(Sample(), kind.part);
    ASSERT_TRUE(full);
    EXPECT_EQ(part, *full) << kind.fileName;
  }
  // A file under another name is shown with --kind.
  fs::copy_file(dir + "/FwURL.Dat", tmp / "urls.bin");
  // Show infers the file kind from its name, so an unrecognised name exits 1 until --kind names
  // the kind.
  EXPECT_EQ(Run({"show", tmp / "urls.bin"}), 1);
  EXPECT_NE(err.str().find("not the name of a console file"), std::string::npos);
  ASSERT_EQ(Run({"show", tmp / "urls.bin", "--kind", "url-lists"}), 0) << err.str();
  EXPECT_EQ(Json::parse(out.str())["urlLists"][0]["name"], "time wasters");
}

TEST_F(ApplyShow, AHandEditedFilterRuleIsReportedAndItsRulesStillShown) {
  ASSERT_TRUE(ApplyConfig(Sample(), dir, registry));
  std::string path = dir + "/FWFilterFile1.rul";
  std::string bytes = ReadBytes(path);
  // Zeroing this one byte inside the first rule turns its action to reject, while the file's
  // stored digest still covers the old bytes.
  bytes[60 + 2120] = 0;  // the first rule now rejects
  WriteBytes(path, bytes);
  // Show exits 1 and reports the digest error, but it still prints the parsed rules so the edited
  // content can be seen.
  EXPECT_EQ(Run({"show", path}), 1);
  EXPECT_NE(err.str().find("FWFilterFile1.rul: offset 24: digest mismatch"), std::string::npos) << err.str();
  EXPECT_EQ(Json::parse(out.str())["firewall"]["levels"][0]["rules"][0]["action"], "reject");
  // The whole directory is not shown while a file is damaged.
  EXPECT_EQ(Run({"show", dir}), 1);
  EXPECT_NE(err.str().find("digest mismatch"), std::string::npos);
}

TEST_F(ApplyShow, DamagedFilesAreReportedWithWhereAndWhat) {
  ASSERT_TRUE(ApplyConfig(Sample(), dir, registry));
  // Each case overwrites bytes at offset and expects the text says somewhere in stderr.
  struct Case {
    const char* file;
    size_t offset;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"FwUserDefine.Dat", 4, std::string("\x09\x00\x00\x00", 4), "user group 2 needs 239 bytes, only 0 remain"},
      {"FwTimer.Dat", 4, std::string("\x05\x00\x00\x00", 4), "FwTimer.Dat: offset 8: count 5 of schedules needs 2840 bytes, only 1136 remain"},
      {"GQosRule.rul", 0, std::string("\x49\x19\x58\x26", 4), "GQosRule.rul: offset 0: signature is not 0x26581944"},
      {"NaptRuleFile.rul", 0, "tarvnapx", "NaptRuleFile.rul: offset 0: magic is not \"tarvnapt\""},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/" + c.file;
    std::string original = ReadBytes(path);
    std::string damaged = original;
    // Replacing with a run of equal length keeps the file size, so the error comes from the values
    // and not from truncation.
    damaged.replace(c.offset, c.bytes.size(), c.bytes);
    WriteBytes(path, damaged);
    EXPECT_EQ(Run({"show", path}), 1) << c.file;
    EXPECT_NE(err.str().find(c.says), std::string::npos) << c.file << ": " << err.str();
    // Unlike the digest mismatch above, these errors print no JSON at all.
    EXPECT_EQ(out.str(), "") << c.file;
    // Restoring the file lets each case see only its own damage.
    WriteBytes(path, original);
  }
  // A MAC in colon form is refused. The writer uses the 0x02-0x00-… form that the WriteMainIni
  // test checks.
  WriteBytes(dir + "/ZRCtrl.ini", "[CtrSysinfo]\nLanMac=02:00:00:00:01:01\n");
  EXPECT_EQ(Run({"show", dir + "/ZRCtrl.ini"}), 1);
  EXPECT_NE(err.str().find("ZRCtrl.ini: [CtrSysinfo] LanMac: \"02:00:00:00:01:01\" is not a MAC text"), std::string::npos)
      << err.str();
  // A port that no service could use and apply would never write.
  WriteBytes(dir + "/ZRCtrl.ini", "[ServicePort]\nLogsUDPPort=-965\n[CtrSysinfo]\nLanMac=0x02-0x00-0x00-0x00-0x01-0x01\n");
  EXPECT_EQ(Run({"show", dir + "/ZRCtrl.ini"}), 1);
  // The whole of stderr is compared, so the port error must be the only message, prefixed with
  // "zrctl: ".
  EXPECT_EQ(err.str(), "zrctl: ZRCtrl.ini: [ServicePort] LogsUDPPort: -965 is not a port (1 to 65534)\n");
}

TEST_F(ApplyShow, BadInputWritesNothingAndAReplacedDirectoryKeepsTheNatsTable) {
  ASSERT_EQ(Run({"apply", SampleConfigPath(), "--dir", dir}), 0) << err.str();
  // Puts hand-written table content into the directory, to see whether later applies keep it.
  WriteBytes(dir + "/FWIPMACTABLE.INI", "2024/01/02 03:04:05\r\n192.0.2.10\t02-00-00-00-00-0a\r\n");
  auto before = DirFiles(dir);
  int writes = registry.writes;

  std::string bad = ReadBytes(SampleConfigPath());
  // 11 is the length of the quoted "8080-8081". Swapping the bounds reverses the first port
  // mapping's external range.
  bad.replace(bad.find("\"8080-8081\""), 11, "\"8081-8080\"");
  WriteBytes(tmp / "bad.json", bad);
  EXPECT_EQ(Run({"apply", tmp / "bad.json", "--dir", dir}), 1);
  // The message names the input file and a JSON pointer to the field at fault.
  EXPECT_EQ(err.str(), "zrctl: " + (tmp / "bad.json") + ": /portMappings/0/external: port range 8081-8080 is reversed\n");
  EXPECT_EQ(DirFiles(dir), before);
  EXPECT_EQ(registry.writes, writes);
  size_t entries = 0;
  // Counts the subdirectories of tmp. After the refused apply, only the console directory may be
  // there.
  for (const auto& e : fs::directory_iterator(tmp.Path())) entries += e.is_directory() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no half-written directory is left beside the console directory";

  // A good configuration replaces the directory whole and keeps the table the
  // NAT wrote into it.
  std::string changed = ReadBytes(SampleConfigPath());
  // 15 is the length of "\"urlLogDays\": 7" (12 for the quoted key, 2 for ": ", 1 for the digit),
  // so only the value changes.
  changed.replace(changed.find("\"urlLogDays\": 7"), 15, "\"urlLogDays\": 9");
  WriteBytes(tmp / "changed.json", changed);
  ASSERT_EQ(Run({"apply", tmp / "changed.json", "--dir", dir}), 0) << err.str();
  auto after = DirFiles(dir);
  // The table survives byte for byte, while FwUserDefine.Dat changes with the new urlLogDays.
  EXPECT_EQ(after["FWIPMACTABLE.INI"], before["FWIPMACTABLE.INI"]);
  EXPECT_NE(after["FwUserDefine.Dat"], before["FwUserDefine.Dat"]);
  EXPECT_EQ(after.size(), before.size());
  ASSERT_EQ(Run({"show", dir + "/FWIPMACTABLE.INI"}), 0) << err.str();
  // The table stores the MAC with dashes, and show prints it with colons.
  EXPECT_EQ(Json::parse(out.str())["entries"][0]["mac"], "02:00:00:00:00:0a");
}

TEST_F(ApplyShow, MissingParentsAreMadeButAParentThatIsAFileIsRefused) {
  // A fresh machine: neither /etc/zr nor its console directory exists yet.
  std::string fresh = tmp / "etc/zr/console";
  ASSERT_EQ(Run({"apply", SampleConfigPath(), "--dir", fresh}), 0) << err.str();
  EXPECT_EQ(DirFiles(fresh).size(), 18u);

  WriteBytes(tmp / "plain", "not a directory");
  int writes = registry.writes;
  // Here the parent is an existing regular file. Apply must refuse without creating anything,
  // leave the file intact and make no registry write.
  EXPECT_EQ(Run({"apply", SampleConfigPath(), "--dir", tmp / "plain/console"}), 1);
  EXPECT_NE(err.str().find("the parent of the console directory, " + (tmp / "plain") + ", is not a directory"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(ReadBytes(tmp / "plain"), "not a directory");
  EXPECT_EQ(registry.writes, writes);
}

TEST_F(ApplyShow, DialEntriesNoLongerConfiguredLoseTheirCredentials) {
  GatewayConfig c = Sample();
  c.dialer.entries = {{"isp1", "00", "00"}, {"isp2", "11", "11"}};
  ASSERT_TRUE(ApplyConfig(c, dir, registry));
  c.dialer.entries = {{"isp2", "22", "22"}};
  ASSERT_TRUE(ApplyConfig(c, dir, registry));
  // Dropping isp1 from the configuration removes its whole subkey, credentials included, not only
  // its dial slot.
  EXPECT_FALSE(registry.KeyExists(std::string(kDialKey) + "\\isp1"));
  EXPECT_EQ(registry.GetValue(kDialKey, "dial0")->text, "isp2");
  // These entries hold plain strings; apply stores them as given.
  EXPECT_EQ(registry.GetValue(std::string(kDialKey) + "\\isp2", "user")->text, "22");
}

TEST_F(ApplyShow, ARunningDialerIsToldToRereadOnlyOnceTheValuesAreWritten) {
  // The test's event and the one the CLI signals are both named under this ZR_RUN_DIR.
  setenv("ZR_RUN_DIR", (tmp / "run").c_str(), 1);
  // An auto-reset event starting unset: each successful Wait(0) consumes the signal, so each check
  // sees only the run just before it.
  auto kdp = CreateNamedEvent(console::kDialRereadEvent, /*manualReset=*/false, /*initiallySet=*/false);
  ASSERT_TRUE(kdp) << kdp.error().text;
  std::string config = tmp / "config.json";
  WriteBytes(config, ReadBytes(SampleConfigPath()));
  // --check writes nothing and must not signal the dialer.
  EXPECT_EQ(Run({"apply", config, "--dir", dir, "--check"}), 0) << err.str();
  EXPECT_FALSE(kdp->event->Wait(0));
  // With registry writes failing, apply exits 1 and the dialer is not told to reread values that
  // were never written.
  registry.FailWith(MakeError(EACCES, "registry is read-only"));
  EXPECT_EQ(Run({"apply", config, "--dir", dir}), 1);
  EXPECT_FALSE(kdp->event->Wait(0));
  registry.ClearFailure();
  EXPECT_EQ(Run({"apply", config, "--dir", dir}), 0) << err.str();
  EXPECT_TRUE(kdp->event->Wait(0));
  // Configuring another system's root leaves this system's dialer alone.
  EXPECT_EQ(Run({"apply", config, "--root", tmp / "image"}), 0) << err.str();
  EXPECT_FALSE(kdp->event->Wait(0));
  // Dropping the event leaves no dialer to signal. Apply must still succeed.
  kdp->event.reset();
  // Without a dialer running, apply is done all the same.
  EXPECT_EQ(Run({"apply", config, "--dir", dir}), 0) << err.str();
  // Unset so later tests do not inherit the run directory.
  unsetenv("ZR_RUN_DIR");
}

// A package installs into a scratch root: the files land below the root,
// the registry names them as the installed system will see them.
TEST_F(ApplyShow, AnotherRootTakesTheFilesAndTheRegistryNamesThemAsThatSystemSeesThem) {
  const std::string image = tmp / "image";
  ASSERT_EQ(Run({"apply", SampleConfigPath(), "--root", image}), 0) << err.str();
  EXPECT_EQ(DirFiles(image + "/etc/zr/console").size(), 18u);
  // The registry records the path as the target system sees it, without the image prefix.
  EXPECT_EQ(registry.GetValue(kConsoleKey, "inipath")->text, "/etc/zr/console/ZRCtrl.ini");
  // stdout names the real host path the files went to.
  EXPECT_NE(out.str().find("to " + image + "/etc/zr/console\n"), std::string::npos) << out.str();

  // --dir is a path on that system too, and ".." cannot climb out of it.
  ASSERT_EQ(Run({"apply", SampleConfigPath(), "--root", image + "/", "--dir", "/../../srv/zr/"}), 0) << err.str();
  EXPECT_EQ(DirFiles(image + "/srv/zr").size(), 18u);
  EXPECT_EQ(registry.GetValue(kConsoleKey, "inipath")->text, "/srv/zr/ZRCtrl.ini");

  // A relative directory means nothing on another system: refused, nothing written.
  int writes = registry.writes;
  // A relative --dir together with --root is refused before anything is written, either below the
  // image or relative to the current directory.
  EXPECT_EQ(Run({"apply", SampleConfigPath(), "--root", image, "--dir", "console"}), 1);
  EXPECT_NE(err.str().find("must be an absolute path"), std::string::npos) << err.str();
  EXPECT_EQ(registry.writes, writes);
  EXPECT_FALSE(fs::exists(image + "/console"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ApplyShow, TheRegistryFileTakesTheValuesAndAFailedUpdateIsNotReportedAsDone) {
  RegistryFile file(tmp / "registry.reg");
  GatewayConfig c = Sample();
  // 30000 is 0x7530, the dword that the .reg text must then contain.
  c.timeouts.udpMs = 30000;
  ASSERT_TRUE(ApplyConfig(c, dir, file));
  std::string text = ReadBytes(tmp / "registry.reg");
  EXPECT_NE(text.find("\"inipath\"=\"" + dir + "/ZRCtrl.ini\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"UdpTime\"=dword:00007530"), std::string::npos) << text;
  GatewayConfig back;
  ASSERT_TRUE(ReadRegistryConfig(file, back));
  EXPECT_EQ(back.timeouts, c.timeouts);

  registry.FailWith(MakeError(EACCES, "registry is read-only"));
  auto applied = ApplyConfig(c, dir, registry);
  ASSERT_FALSE(applied);
  // The message says the directory has already been written, so a caller knows the files changed
  // even though apply failed.
  EXPECT_EQ(applied.error().text, "the console directory " + dir + " is written, but the registry is not: registry is read-only");
}

TEST(ConsoleIni, TheIniFilesHoldTheCatalogueKeysInTheReadersSyntax) {
  GatewayConfig c = Sample();
  std::string main = WriteMainIni(c);
  // Each fragment must appear verbatim, with its lines in this order, somewhere in the main INI.
  for (const char* line : {"[ServicePort]\nNatport=963\nFwport=964\nDHCPport=1966\nCtrport=1961\nLogsUDPPort=1965\n",
                           "[SL]\nSetLevel=1\n", "LanIP=3221225985\nLanIPmask=4294967040\nLanAdpterDeviceName=lan0\n",
                           "LanMac=0x02-0x00-0x00-0x00-0x01-0x01\n", "[CtrIfVisual]\nCount=2\nTemp1=gif\nTemp2=jpg\n",
                           "nIfUsed2=1\nWanAdpterDeviceName2=wan2\nWanAdpter2=wan2\nWanMac2=0x02-0x00-0x00-0x00-0x03-0x01\n",
                           "DownloadBankWidth1=10000\n", "FirstDns2=3405803829\nSecondDns2=3405803830\n",
                           "nIfUsed3=1\nWanAdpterDeviceName3=isp1\nWanAdpter3=TARVEXS_NDIS_WAN_ADAPTER\n",
                           "Mtu3=0\n",
                           "nIfUsed4=0\nWanAdpterDeviceName4=\nWanAdpter4=\nWanMac4=0x00-0x00-0x00-0x00-0x00-0x00\n",
                           "[PRIORITY_LEAVEL]\nLeavel1Scale=1\nLeavel2Scale=2\n"}) {
    EXPECT_NE(main.find(line), std::string::npos) << line;
  }
  // The whole file is compared, header comment included.
  EXPECT_EQ(WriteQosIni(c),
            "; Written by zrctl apply: change the configuration and apply it again.\n\n"
            "[PARAMETERS]\nEnableVpnQosService=true\n");
  EXPECT_EQ(WriteDhcpIni(c),
            "; Written by zrctl apply: change the configuration and apply it again.\n\n"
            "[DHCP]\nIPPoolName=office\nIPPoolStart=3221226084\nIPPoolEnd=3221226183\nIPPoolMask=4294967040\n"
            "IPPoolGetWay_1=3221225985\nIPPoolGetWay_2=0\nIPPoolGetWay_3=0\nIPPoolGetWay_4=0\n"
            "IPPoolDns_1=3221225985\nIPPoolDns_2=0\nIPPoolDns_3=0\nIPPoolDns_4=0\n"
            "IPPoolWins_1=0\nIPPoolWins_2=0\n");
}

// A dial-up line's MTU 0 (the link's own) must come back as 0, not as the
// 1500 of a line that names none: show then apply would pin the link's MTU.
TEST(ConsoleIni, AnMtuOfZeroReadsBackAsZeroAndOnlyAMissingOneAs1500) {
  GatewayConfig c = Sample();
  ASSERT_EQ(c.wan.size(), 3u);
  // Only the second WAN line gets an explicit MTU. The other two keep the sample's values, which
  // read back as 1500 and 0.
  c.wan[1].mtu = 1400;
  IniFile ini;
  std::string text = WriteMainIni(c);
  ini.LoadText(text);
  GatewayConfig back;
  ASSERT_TRUE(ReadMainIni(ini, back));
  ASSERT_EQ(back.wan.size(), 3u);
  EXPECT_EQ(back.wan[0].mtu, 1500u);
  EXPECT_EQ(back.wan[1].mtu, 1400u);
  EXPECT_EQ(back.wan[2].mtu, 0u);

  // 7 is the length of "Mtu3=0\n". Without that line the reader falls back to 1500.
  text.replace(text.find("Mtu3=0\n"), 7, "");
  ini.LoadText(text);
  ASSERT_TRUE(ReadMainIni(ini, back));
  EXPECT_EQ(back.wan[2].mtu, 1500u);
}

}  // namespace
}  // namespace zr::zrctl
