/*
 * Tests the INI reader and the console configuration built on it. LoadText writes a text to a file
 * in a temporary directory, points an IniFile at it and loads it. Dump flattens the parsed
 * sections into one string, so each parse rule is checked against a short expected text. Other
 * tests cover lookups by section and key index, the decimal conversions, the getters and failed or
 * refused loads. The console tests point the process's registry and log client at the fixture's
 * own objects in SetUp and clear them in TearDown, so the path read from the registry and Open's
 * log frames can be observed.
 */
#include "runtime/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "platform/registry/fake_registry.h"
#include "runtime/ConsoleKeys.h"
#include "runtime/Logging.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::WriteBytes;

// Sections and entries as one text: "name{key=value|~note|...}".
std::string Dump(const IniFile& ini) {
  std::string out;
  for (const IniSection& s : ini.Sections()) {
    out += s.name + "{";
    for (size_t i = 0; i < s.entries.size(); ++i) {
      const IniEntry& e = s.entries[i];
      // A note prints as a tilde and its raw text with no '=', so a note line stays distinct from
      // a key with an empty value, e.g. '~=x' against 'k='.
      out += (i ? "|" : "") + (e.isNote ? "~" + e.key : e.key + "=" + e.value);
    }
    out += "}";
  }
  return out;
}

class IniFileTest : public ::testing::Test {
 protected:
  IniFile LoadText(const std::string& text) {
    // Every call rewrites the same file name, so each Load sees only the text just written.
    const std::string path = dir_ / "ZRCtrl.ini";
    WriteBytes(path, text);
    IniFile ini;
    ini.SetPath(path);
    // EXPECT rather than ASSERT: a failed load is reported, but the caller still gets the object
    // to inspect.
    EXPECT_TRUE(ini.Load());
    return ini;
  }
  TempDir dir_;
};

TEST_F(IniFileTest, ParseRules) {
  struct Case {
    std::string text;
    std::string dump;
  };
  // Read from the rows: an implicit '[note]' section comes first and holds lines before any
  // header. A header needs '[' at column 0, a non-empty name and a ']'; its name keeps inner
  // spaces (' sp '), and text after ']' is dropped. Keys and values are trimmed of blanks, \v and
  // \f, and split at the first '='. An empty key or an empty line becomes a note. A line ends at a
  // NUL, and a repeated header opens a second section.
  const Case cases[] = {
      {"", "[note]{}"},
      {"; top comment\nNatport=1\n", "[note]{~; top comment|Natport=1}"},
      {"[a]\nk=v", "[note]{}a{k=v}"},  // last line without LF
      {"[]\n[\n [b]\n[ sp ]\n", "[note]{~[]|~[|~ [b]} sp {}"},
      {"[a]trailing=1\n[a=b]\n]x[\n", "[note]{}a{}a=b{~]x[}"},
      {"[a]\r\n key = value \t\r\n=x\r\na=b=c\r\n\r\nk=\r\n",
       "[note]{}a{key=value|~=x|a=b=c|~|k=}"},
      {"[a]\n\v\f k \v= \f v \v\n", "[note]{}a{k=v}"},
      {"[a]\nn\rote\nk=v\r", "[note]{}a{~n\rote|k=v}"},  // a lone CR stays; trimmed at the ends
      {"[a]\nk=1\0junk\nm=2\n\0\n"s, "[note]{}a{k=1|m=2|~}"},
      {"[a]\n[a]\n", "[note]{}a{}a{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(LoadText(c.text)), c.dump) << c.text;
}

TEST_F(IniFileTest, FirstMatchAnswersAndTheNotesStayHidden) {
  // Index 0 is the implicit section, so the file's own '[note]' header becomes index 1 and
  // ServicePort index 2.
  IniFile ini = LoadText(
      "[note]\nhidden=1\n"
      "[ServicePort]\nNatport=900\nNatport=901\n"
      "[ServicePort]\nNatport=902\nFwport=964\n"
      "[servicePort]\nnatport=1\n");
  EXPECT_EQ(ini.FindSection("note"), 1);
  // The implicit section cannot be found by its name; only headers written in the file are
  // searchable.
  EXPECT_EQ(ini.FindSection("[note]"), -1);
  EXPECT_EQ(ini.FindSection("ServicePort"), 2);
  EXPECT_EQ(ini.GetString("ServicePort", "Natport"), "900");
  // A lookup stops in the first section of that name and never goes on to a later one with the
  // same name.
  EXPECT_EQ(ini.GetString("ServicePort", "Fwport"), "");  // only in the second one
  // Names compare case-sensitively, so 'servicePort' is a section of its own.
  EXPECT_EQ(ini.GetString("servicePort", "natport"), "1");
  EXPECT_EQ(ini.FindKey(2, "Natport"), 0);
  // Index 0 is refused like the out-of-range indexes, so FindKey never reaches into the implicit
  // section.
  for (int bad : {-5, 0, 5}) EXPECT_EQ(ini.FindKey(bad, "Natport"), -1) << bad;

  // Without any header every line lands in the implicit section, where no lookup by name reaches
  // it.
  IniFile noSections = LoadText("Natport=963\n; nothing else\n");
  EXPECT_EQ(noSections.FindSection("Natport"), -1);
  EXPECT_EQ(noSections.FindSection("[note]"), -1);
  EXPECT_EQ(noSections.GetString("[note]", "Natport"), "");
}

TEST(IniConversion, DecimalPrefixes) {
  struct Case {
    const char* text;
    int32_t asInt;
    uint32_t asUInt;
  };
  // Leading blanks and one sign are skipped, then decimal digits are read up to the first
  // non-digit; text with no digits gives 0, and '0x10' stops at the 'x'. The signed result clamps
  // to the int32 range. The unsigned result negates modulo 2^32, so '-1' gives 4294967295 and
  // '-4294967295' gives 1. A magnitude beyond 32 bits gives 4294967295 for either sign.
  const Case cases[] = {
      {"", 0, 0},
      {"0", 0, 0},
      {"963", 963, 963},
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"0x10", 0, 0},
      {" \t\v\f42", 42, 42},
      {"+7", 7, 7},
      {"- 5", 0, 0},
      {"-1", -1, 4294967295u},
      {"-4294967295", INT32_MIN, 1},
      {"2147483647", 2147483647, 2147483647u},
      {"2147483648", INT32_MAX, 2147483648u},
      {"-2147483648", INT32_MIN, 2147483648u},
      {"-2147483649", INT32_MIN, 2147483647u},
      {"3232235521", INT32_MAX, 3232235521u},  // 192.168.0.1
      {"4294967296", INT32_MAX, 4294967295u},
      {"99999999999999999999999", INT32_MAX, 4294967295u},
      {"-99999999999999999999999", INT32_MIN, 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniToInt(c.text), c.asInt) << c.text;
    EXPECT_EQ(IniToUInt(c.text), c.asUInt) << c.text;
  }
}

TEST_F(IniFileTest, Getters) {
  IniFile ini = LoadText(
      "[s]\nletters=abc\nminus=-1\nempty=\nip=3232235521\n"
      "b1=TRUE\nb2=Yes\nb3=oK\nb4=1\nb5=on\nb6=true1\n");
  int32_t i = 77;
  uint32_t u = 77;
  std::string v = "untouched";
  // A present value that is not a number still counts as found and reads as 0.
  EXPECT_TRUE(ini.GetInt("s", "letters", i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(ini.GetUInt("s", "minus", u));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_TRUE(ini.GetUInt("s", "ip", u));
  EXPECT_EQ(u, 3232235521u);

  // The outputs are reset so the checks below can show that failed getters never write them.
  i = 77;
  u = 77;
  for (const char* missing : {"empty", "nokey"}) {
    // An empty value is treated like a missing key.
    EXPECT_FALSE(ini.GetInt("s", missing, i));
    EXPECT_FALSE(ini.GetUInt("s", missing, u));
    EXPECT_FALSE(ini.GetValue("s", missing, v));
    EXPECT_EQ(ini.GetIntOrZero("s", missing), 0);
    EXPECT_EQ(ini.GetUIntOrZero("s", missing), 0u);
  }
  EXPECT_FALSE(ini.GetInt("nosection", "letters", i));
  EXPECT_EQ(i, 77);
  EXPECT_EQ(u, 77u);
  EXPECT_EQ(v, "untouched");
  EXPECT_TRUE(ini.GetValue("s", "letters", v));
  EXPECT_EQ(v, "abc");
  EXPECT_EQ(ini.GetIntOrZero("s", "minus"), -1);

  // Case does not matter for 'true', 'yes' and 'ok'; below, '1', 'on' and 'true1' all read false.
  for (const char* yes : {"b1", "b2", "b3"}) EXPECT_TRUE(ini.GetBool("s", yes)) << yes;
  for (const char* no : {"b4", "b5", "b6", "empty", "nokey"}) EXPECT_FALSE(ini.GetBool("s", no)) << no;
}

TEST_F(IniFileTest, FailedLoadsLeaveTheSectionsAlone) {
  IniFile ini = LoadText("[a]\nk=v\n");
  const std::string before = Dump(ini);

  // A failed Load keeps the sections of the last successful one.
  ini.SetPath(dir_ / "missing.ini");
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(Dump(ini), before);
  ini.SetPath(dir_.Path());  // a directory
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(Dump(ini), before);
  ini.SetPath("");
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(Dump(ini), before);

  // 255 characters load; a longer path is never cut down to another file.
  std::string name255 = dir_ / std::string(255 - dir_.Path().size() - 1, 'n');
  // The name is sized so that directory, separator and name together come to exactly kMaxPath
  // characters.
  ASSERT_EQ(name255.size(), IniFile::kMaxPath);
  WriteBytes(name255, "[long]\n");
  ini.SetPath(name255);
  EXPECT_TRUE(ini.Load());
  EXPECT_EQ(ini.FindSection("long"), 1);
  // The longer file exists, so the failure below comes from the path's length and not from a
  // missing file.
  WriteBytes(name255 + "x", "[longer]\n");
  ini.SetPath(name255 + "x");
  // SetPath keeps the long path whole; only Load refuses it.
  EXPECT_EQ(ini.Path(), name255 + "x");
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(ini.FindSection("long"), 1);
}

TEST_F(IniFileTest, HugeLinesJunkAndEndlessFiles) {
  // A single value of 3 MiB (3 << 20 bytes) must come through in full, and the line after it must
  // still parse.
  const std::string big(3u << 20, 'v');
  IniFile ini = LoadText("[a]\nk=" + big + "\nnext=1");
  EXPECT_EQ(ini.GetString("a", "k").size(), big.size());
  EXPECT_EQ(ini.GetString("a", "next"), "1");

  // A fixed seed makes the random bytes the same on every run.
  std::mt19937 random(7);
  std::string junk(256 * 1024, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  IniFile j = LoadText(junk);
  EXPECT_FALSE(j.Sections().empty());
  EXPECT_EQ(j.Sections()[0].name, "[note]");

  // Beyond the size limit Load fails; the lines read so far stay parsed.
  const std::string path = dir_ / "huge.ini";
  // The file exceeds kMaxFileSize by the 8 bytes of its first two lines.
  WriteBytes(path, "[a]\nk=1\n" + std::string(IniFile::kMaxFileSize, 'x'));
  IniFile huge;
  huge.SetPath(path);
  // Unlike a missing file, a file over the limit leaves what was parsed before reading stopped, so
  // 'k' still answers '1'.
  EXPECT_FALSE(huge.Load());
  EXPECT_EQ(huge.GetString("a", "k"), "1");

  // Devices and FIFOs, which could never end or block the reader, are
  // refused like a missing file.
  const std::string fifo = dir_ / "fifo.ini";
  // Reading a FIFO with no writer would block, so refusing it also keeps this test from hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {std::string("/dev/zero"), fifo}) {
    huge.SetPath(special);
    EXPECT_FALSE(huge.Load()) << special;
    // A refused special file leaves the earlier sections in place.
    EXPECT_EQ(huge.GetString("a", "k"), "1");
  }
}

// Frames the log client would have sent.
class CaptureSink final : public LogSink {
 public:
  explicit CaptureSink(std::vector<LogFrame>* frames) : frames_(frames) {}
  // Bytes that do not decode as a frame are dropped, so the fixture counts only whole frames.
  void Send(const void* data, size_t length) override {
    LogFrame f;
    if (DecodeLogFrame(data, length, f)) frames_->push_back(f);
  }

 private:
  // Borrowed from the fixture, which outlives the client that owns this sink.
  std::vector<LogFrame>* frames_;
};

// Open logs entry 0 when the registry holds no path and entry 1 when the path's file cannot be
// loaded, in the user's language.
const StringEntry kNatStrings[] = {
    {102, "RU Rozi ini file no found! Please first check RU Rozi Config.(ErrCode=4000)\n",
     "ZR 控制台的ini路径没有找着! 请检查ZR 控制台的设置.(错误号4000)\n"},
    {129, "Ovant ini file error!", "读取控制台ini文件出错!"},
};

class ConsoleIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProcessRegistry(&registry_);
    client_.SetSink(std::make_unique<CaptureSink>(&frames_));
    SetLogClient(&client_);
    SetLogModule(kModuleNat);
    // Clearing the gate means an earlier test's last site cannot suppress this test's first
    // message.
    ResetLogSiteGate();
    SetUserLanguage(Language::English);
  }
  // The process pointers are cleared because they point into this fixture, which is destroyed
  // after TearDown.
  void TearDown() override {
    SetProcessRegistry(nullptr);
    SetLogClient(nullptr);
    ResetUserLanguage();
  }
  void SetIniPath(const RegValue& v) {
    // The console writes the key in its own spelling.
    ASSERT_TRUE(registry_.SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Firewall\\FirewallCtrl", "IniPath", v));
  }

  TempDir dir_;
  FakeRegistry registry_;
  LogRelayClient client_;
  std::vector<LogFrame> frames_;
};

TEST_F(ConsoleIniTest, IniPathAndConsoleDirectory) {
  std::string path = "unchanged";
  // With no registry value the call fails and leaves the string as it was.
  EXPECT_FALSE(ReadIniPath(path));
  EXPECT_EQ(GetConsoleDir(), "");

  struct Case {
    RegValue value;
    bool found;
    const char* dir;
  };
  // One '/' plus kIniPathMax - 1 letters, so the longest accepted path is exactly kIniPathMax
  // bytes.
  const std::string max = "/" + std::string(kIniPathMax - 1, 'p');
  // The directory runs through the last '/' or '\', whichever comes later; a bare file name has
  // none. Expandable strings are accepted like plain ones, while empty strings and DWORDs count as
  // no path.
  const Case cases[] = {
      {RegValue::String("/srv/zr/console/ZRCtrl.ini"), true, "/srv/zr/console/"},
      {RegValue::String("C:\\Tarvex\\ZRCtrl\\ZRCtrl.ini"), true, "C:\\Tarvex\\ZRCtrl\\"},
      {RegValue::String("/srv/mixed\\ZRCtrl.ini"), true, "/srv/mixed\\"},
      {RegValue::Expand("/srv/zr/ZRCtrl.ini"), true, "/srv/zr/"},
      {RegValue::String("ZRCtrl.ini"), true, ""},
      {RegValue::String(max), true, "/"},
      {RegValue::String(max + "x"), false, ""},  // more than the 260-byte buffer holds
      {RegValue::String(""), false, ""},
      {RegValue::Dword(1), false, ""},
  };
  for (const Case& c : cases) {
    SetIniPath(c.value);
    path = "unchanged";
    EXPECT_EQ(ReadIniPath(path), c.found) << c.value.text;
    // On failure the caller's string is never overwritten.
    EXPECT_EQ(path, c.found ? c.value.text : "unchanged");
    EXPECT_EQ(GetConsoleDir(), c.dir) << c.value.text;
  }
  EXPECT_EQ(DirectoryOf("/a/b\\c/d.ini"), "/a/b\\c/");
}

TEST_F(ConsoleIniTest, OpenLogsOnceAndCallsTheHookBeforeLoading) {
  StringTable strings(kNatStrings);
  ConsoleConfig config(strings);
  std::vector<std::string> calls;
  config.SetBeforeLoadHook([&] { calls.push_back("hook"); });

  // No path in the registry: Open fails without calling the hook.
  EXPECT_FALSE(config.Open());
  EXPECT_FALSE(config.Open());  // the same site again: suppressed
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].text, kNatStrings[0].english);
  EXPECT_EQ(frames_[0].level, 0);
  EXPECT_EQ(frames_[0].module, kModuleNat);
  EXPECT_TRUE(calls.empty());

  const std::string iniPath = dir_ / "ZRCtrl.ini";
  SetIniPath(RegValue::String(iniPath));
  SetUserLanguage(Language::Chinese);
  // With a path set but no file, the hook runs before loading is tried; the second call's message
  // is suppressed like the first pair's.
  EXPECT_FALSE(config.Open());
  EXPECT_FALSE(config.Open());
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1].text, kNatStrings[1].chinese);
  EXPECT_EQ(calls.size(), 2u);

  WriteBytes(iniPath, "[ServicePort]\nNatport=1963\n");
  // Now the file exists, so Open succeeds, calls the hook a third time and logs nothing new.
  EXPECT_TRUE(config.Open());
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(config.Path(), iniPath);
  EXPECT_EQ(ini::ReadNumber(config, ini::kNatNatport), 1963);
  EXPECT_EQ(frames_.size(), 2u);
}

TEST_F(IniFileTest, CatalogueReadersAndDefaults) {
  IniFile file = LoadText(
      "[ServicePort]\nNatport=0\nFwport=70000\nLogsUDPPort=-1\n"
      "[CtrSysinfo]\nLanIP=3232235521\nQos-P=-5\nDownloadBankWidth2=512\n");
  // Several values here test the readers; DhcpPort is absent and gives its default of 1966.
  EXPECT_EQ(ini::ReadNumber(file, ini::kNatNatport), 963);  // 0 = not configured
  EXPECT_EQ(ini::ReadNumber(file, ini::kFwFwport), 70000);  // range rules are the caller's
  EXPECT_EQ(ini::ReadNumber(file, ini::kNatLogsUdpPort), -1);
  // The firewall's entry gives 4294967295 where the NAT's gives -1, the unsigned and signed
  // readings of -1, so each catalogue entry fixes its own reader.
  EXPECT_EQ(ini::ReadNumber(file, ini::kFwLogsUdpPort), 4294967295);
  EXPECT_EQ(ini::ReadNumber(file, ini::kDhcpDhcpPort), 1966);
  EXPECT_EQ(ini::ReadNumber(file, ini::kNatLanIp), 3232235521);
  EXPECT_EQ(ini::ReadNumber(file, ini::kFwQosP), -5);
  // The explicit form names the section, the key, the reader and the default; here the key is
  // DownloadBankWidth2.
  EXPECT_EQ(ini::ReadNumber(file, ini::kCtrSysinfo, ini::NumberedKey(ini::kDownloadBankWidth, 2),
                            ini::Reader::UIntOrZero, 0),
            512);

  EXPECT_EQ(ini::LineKey(ini::kWanMac, 1), "WanMac");
  EXPECT_EQ(ini::LineKey(ini::kWanAdpterDeviceName, 3), "WanAdpterDeviceName3");
  EXPECT_EQ(ini::NumberedKey(ini::kNIfUsed, 2), "nIfUsed2");
  EXPECT_EQ(ini::LeavelScaleKey(4), "Leavel4Scale");
}

}  // namespace
}  // namespace zr
