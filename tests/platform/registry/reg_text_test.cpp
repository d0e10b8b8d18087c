/*
 * Checks the text format of registry files in both directions: FormatRegText writes a RegistryTree
 * as text and ParseRegText reads it back. The tests pin the exact output for each value type, a
 * round trip of edge-case values with regedit-style line wrapping, the reading of files written by
 * tools or by hand (CRLF, byte order mark, comments, deletions, duplicate headers), and the error
 * text for malformed input, which always starts with "file:line: ". The UTF-8 and UTF-16LE
 * conversions used by the hex(2) and hex(7) forms are checked on their own.
 */
#include "platform/registry/RegText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zr {
namespace {

constexpr std::string_view kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\NAT";

TEST(RegText, GoldenFileOfEveryForm) {
  RegistryTree tree;
  // Backslashes and double quotes inside a quoted string are written with a backslash in front of
  // each.
  ASSERT_TRUE(tree.SetValue(kKey, "inipath", RegValue::String("C:\\zr\\\"q\".ini")));
  ASSERT_TRUE(tree.SetValue(kKey, "", RegValue::String("default")));
  ASSERT_TRUE(tree.SetValue(kKey, "TcpTime", RegValue::Dword(120000)));
  ASSERT_TRUE(tree.SetValue(kKey, "Path", RegValue::Expand("%a")));
  ASSERT_TRUE(tree.SetValue(kKey, "Sources", RegValue::Multi({"a", "b"})));
  ASSERT_TRUE(tree.SetValue(kKey, "Blob", RegValue::Raw({0x00, 0xff})));
  ASSERT_TRUE(tree.SetValue(kKey, "Wide", RegValue::Raw({0x01}, static_cast<RegType>(0xb))));
  ASSERT_TRUE(tree.CreateKey("HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial"));
  // The output has one header, a blank line, then each key with its values in the order they were
  // set and a blank line after it. The default value (empty name) is written as @, and a key
  // without values still gets its header.
  EXPECT_EQ(FormatRegText(tree),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\NAT]\n"
            "\"inipath\"=\"C:\\\\zr\\\\\\\"q\\\".ini\"\n"
            "@=\"default\"\n"
            "\"TcpTime\"=dword:0001d4c0\n"
            "\"Path\"=hex(2):25,00,61,00,00,00\n"
            "\"Sources\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
            "\"Blob\"=hex:00,ff\n"
            "\"Wide\"=hex(b):01\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial]\n"
            "\n");
}

TEST(RegText, EveryTypeSurvivesARoundTrip) {
  const std::string longText(120, 'x');
  // Edge cases of every type: empty values, quotes, backslashes, non-ASCII text, a CR LF, an
  // embedded NUL, the dword limits, empty multi entries, and values long enough to wrap.
  const RegValue values[] = {
      RegValue::String(""),
      RegValue::String("plain"),
      RegValue::String("back\\slash \"quoted\" 控制台"),
      RegValue::String("two\r\nlines"),  // cannot stand in quotes: hex(1)
      RegValue::String(std::string("nul\0inside", 10)),
      RegValue::Expand(""),
      RegValue::Expand("%SystemRoot%\\zr\\" + longText),
      RegValue::Dword(0),
      RegValue::Dword(0xffffffffu),
      RegValue::Multi({}),
      RegValue::Multi({""}),
      RegValue::Multi({"a", "", "b"}),
      RegValue::Multi({"全天", longText}),
      RegValue::Raw({}),
      RegValue::Raw(std::vector<uint8_t>(100, 0xab)),
      RegValue::Raw({1, 2, 3}, static_cast<RegType>(0)),
  };
  RegistryTree tree;
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(tree.SetValue(kKey, "v" + std::to_string(i), values[i])) << i;
  }
  std::string text = FormatRegText(tree);
  auto parsed = ParseRegText(text, "t.reg");
  ASSERT_TRUE(parsed) << parsed.error().text;
  for (size_t i = 0; i < std::size(values); ++i) {
    auto v = parsed->GetValue(kKey, "v" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    // Values are compared whole, type included, so a string written as hex(1) must come back as a
    // string.
    EXPECT_EQ(v.value(), values[i]) << i;
  }
  // Formatting the parsed tree reproduces the text byte for byte.
  EXPECT_EQ(FormatRegText(parsed.value()), text);

  // Long hex lists wrap as regedit wraps them: at most 80 columns, ",\" at
  // the break, two spaces before the continuation.
  std::istringstream lines(text);
  std::string line, previous;
  int continuations = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    // A line starting with two spaces continues the previous one, which must then end with ",\".
    if (line.rfind("  ", 0) == 0) {
      ++continuations;
      EXPECT_EQ(previous.substr(previous.size() - 2), ",\\");
    }
    previous = line;
  }
  // The 120-character expand and multi values and the 100-byte raw value each need several lines,
  // so more than three continuations are expected.
  EXPECT_GT(continuations, 3);
}

TEST(RegText, ReadsWhatRegeditAndPeopleWrite) {
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; settings of the console\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL]\r\n"
      "; where the ini file lies\r\r\n"  // lines of a file converted to CRLF twice
      "\"inipath\" = \"/srv/zr/ZRCtrl.ini\"\r\n"
      "\"Count\"=DWORD:0000000A\r\r\n"
      "\"Gone\"=\"x\"\r\n"
      "\"Gone\"=-\r\n"
      "\"Multi\"=hex(7):61,00,00,00,\\\r\n"
      "  62,00,00,00,00,00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Old]\r\n"
      "\"a\"=\"b\"\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\Old\\Sub]\r\n"
      "[hkey_local_machine\\software\\tarvex\\firewall\\firewallctrl]\r\n"
      "\"INIPATH\"=\"/srv/zr2/ZRCtrl.ini\"\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\OLD]\r\n"
      "; the end\r\n";
  auto tree = ParseRegText(text, "hand.reg");
  ASSERT_TRUE(tree) << tree.error().text;
  ASSERT_EQ(tree->Keys().size(), 1u);  // the duplicate header merged, Old deleted
  const RegKeyEntry& key = tree->Keys()[0];
  EXPECT_EQ(key.path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL");
  ASSERT_EQ(key.values.size(), 3u);
  EXPECT_EQ(key.values[0].name, "inipath");  // first spelling kept, last value wins
  EXPECT_EQ(key.values[0].value, RegValue::String("/srv/zr2/ZRCtrl.ini"));
  EXPECT_EQ(key.values[1].value, RegValue::Dword(10));
  EXPECT_EQ(key.values[2].value, RegValue::Multi({"a", "b"}));

  // Written back with LF line ends and lower-case hex, keeping the comments and blank lines that
  // belong to the surviving key and to the file.
  EXPECT_EQ(FormatRegText(tree.value()),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "; settings of the console\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL]\n"
            "; where the ini file lies\n"
            "\"inipath\"=\"/srv/zr2/ZRCtrl.ini\"\n"
            "\"Count\"=dword:0000000a\n"
            "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
            "\n"
            "; the end\n");
}

TEST(RegText, EmptyTextIsAnEmptyRegistry) {
  // Blank and whitespace-only text needs no header line and gives an empty tree.
  for (std::string_view text : {"", "\n\n", "  \r\n"}) {
    auto tree = ParseRegText(text, "e.reg");
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->Empty());
  }
}

TEST(RegText, MalformedFilesNameTheLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n";
  struct Case {
    std::string text;
    int line;
    const char* what;
  };
  const Case cases[] = {
      {"REGEDIT4\n", 1, "expected \"Windows Registry Editor Version 5.00\""},
      {"\n\nnonsense\n", 3, "expected \"Windows"},
      {"Windows Registry Editor Version 5.00\n\"a\"=\"b\"\n", 2, "before the first [key]"},
      {head + "[HKEY_LOCAL_MACHINE\\B\n", 4, "does not end with ']'"},
      {head + "[SOFTWARE\\Tarvex]\n", 4, "hive"},
      {head + "[HKEY_LOCAL_MACHINE\\\\B]\n", 4, "empty component"},
      {head + "[-HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\"\n", 5, "deletion"},
      {head + "plain text\n", 4, "expected a [key]"},
      {head + "\"a\"\n", 4, "'=' missing"},
      {head + "\"a\"=\"open\n", 4, "closing quote"},
      {head + "\"a\"=\"C:\\dir\"\n", 4, "backslash"},
      {head + "\"a\"=\"b\" c\n", 4, "text after the closing quote"},
      {head + std::string("\"a\"=\"x\0\xFF\"\n", 10), 4, "must be UTF-8"},  // would be written back empty
      {head + "\"a\"=\"x\r\xFF\"\n", 4, "must be UTF-8"},
      {head + "\"a\"=word:1\n", 4, "unknown value type"},
      {head + "\"a\"=dword:123456789\n", 4, "dword"},
      {head + "\"a\"=dword:\n", 4, "dword"},
      {head + "\"a\"=hex(z):00\n", 4, "hex(n)"},
      {head + "\"a\"=hex:4g\n", 4, "bad byte"},
      {head + "\"a\"=hex:41,\n", 4, "ends with ','"},
      {head + "\"a\"=hex(2):41\n", 4, "odd number"},
      {head + "\"a\"=hex(2):00,d8,00,00\n", 4, "not valid"},  // lone surrogate
      {head + "\"a\"=hex(4):01,02\n", 4, "hex(4)"},
      {head + "\"x\"=dword:1\n\"a\"=hex(7):61,00,\\\n  zz\n", 5, "bad byte"},
      {head + "\"a\"=hex(7):61,00,\\\n", 4, "past the end"},
  };
  // Each case is refused with EINVAL and a message that starts with the file name and line number
  // and contains the expected phrase.
  for (const Case& c : cases) {
    auto tree = ParseRegText(c.text, "/etc/zr/registry.reg");
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().code, EINVAL);
    const std::string where = "/etc/zr/registry.reg:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(tree.error().text.rfind(where, 0), 0u) << tree.error().text;
    EXPECT_NE(tree.error().text.find(c.what), std::string::npos) << tree.error().text;
  }
}

TEST(RegText, Utf16ConversionRefusesBrokenText) {
  // 全 is code point 0x5168, written low byte first as 68,51 after 'a',00.
  EXPECT_EQ(Utf8ToUtf16Le("a全").value(), std::string("a\0\x68\x51", 4));
  // The units D83D and DE00 form a surrogate pair and combine into one code point of four UTF-8
  // bytes.
  EXPECT_EQ(Utf16LeToUtf8(std::string("\x3d\xd8\x00\xde", 4)).value(), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_FALSE(Utf8ToUtf16Le("\xff\xfe"));
  // Invalid or cut-off UTF-8 and an unpaired low surrogate are refused rather than converted.
  EXPECT_FALSE(Utf8ToUtf16Le("\xe5\x85"));  // cut short
  EXPECT_FALSE(Utf16LeToUtf8(std::string("\x00\xdc", 2)));
}

}  // namespace
}  // namespace zr
