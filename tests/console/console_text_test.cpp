/*
 * Tests the two-way conversion between stored name bytes and readable UTF-8 text, in both the GBK
 * console coding and UTF-8. Table cases fix the escape rules, direct cases fix storing and its
 * error texts, and an exhaustive sweep plus a random one check that every stored byte string
 * survives the round trip.
 */
#include "console/ConsoleText.h"

#include <gtest/gtest.h>

#include <random>

namespace zr::console {
namespace {

TEST(ConsoleText, ReadableFormOfStoredBytes) {
  struct Case {
    const char* name;
    TextCoding coding;
    std::string stored;
    std::string readable;
  };
  // A byte that forms no character in the coding is shown as \xHH with two hex digits. A stored
  // backslash becomes \x5C only when the text after it would read as such an escape, so "\x4" and
  // plain paths stay as they are.
  const Case cases[] = {
      {"ASCII as it is", TextCoding::kConsole, "staff 1", "staff 1"},
      {"GBK characters", TextCoding::kConsole, "\xD6\xD0\xCE\xC4", "中文"},
      {"euro sign of code page 936", TextCoding::kConsole, "\x80", "€"},
      {"byte that begins nothing", TextCoding::kConsole, "a\xFF" "b", "a\\xFFb"},
      {"lead byte at the end", TextCoding::kConsole, "a\xB0", "a\\xB0"},
      {"lead byte before ASCII it cannot pair with", TextCoding::kConsole, "\xB0 x", "\\xB0 x"},
      {"UTF-8 read as GBK", TextCoding::kConsole, "\xE4\xB8\xAD", "涓\\xAD"},
      {"a GBK trail byte that is a backslash", TextCoding::kConsole, "\x81\x5C" "x41", "乗x41"},
      {"backslash that stays", TextCoding::kConsole, "C:\\temp\\x4", "C:\\temp\\x4"},
      {"backslash that would read as an escape", TextCoding::kConsole, "\\x41", "\\x5Cx41"},
      {"backslash before an escape", TextCoding::kConsole, "\\\xFF", "\\\\xFF"},
      {"control bytes stay text", TextCoding::kConsole, "\t\x1B", "\t\x1B"},
      {"UTF-8 as it is", TextCoding::kUtf8, "w\xC3\xA4n2 中", "wän2 中"},
      {"not UTF-8", TextCoding::kUtf8, "w\xE4n2\xC3(", "w\\xE4n2\\xC3("},
      {"surrogate and overlong forms", TextCoding::kUtf8, "\xED\xA0\x80\xC0\xAF", "\\xED\\xA0\\x80\\xC0\\xAF"},
      {"cut character", TextCoding::kUtf8, "\xE4\xB8", "\\xE4\\xB8"},
      {"backslash in a name", TextCoding::kUtf8, "\\xff", "\\x5Cxff"},
  };
  // Every case is checked in both directions: stored to readable, then readable back to the same
  // bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadableText(c.stored, c.coding), c.readable);
    auto back = StoredText(c.readable, c.coding);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c.stored);
  }
}

TEST(ConsoleText, StoringReadableText) {
  EXPECT_EQ(*StoredText("员工 \\xff\\x5c", TextCoding::kConsole), "\xD4\xB1\xB9\xA4 \xFF\\");
  // An upper-case X, or a single hex digit, does not make an escape, so these backslashes are
  // stored as they stand.
  EXPECT_EQ(*StoredText("\\X41\\x4", TextCoding::kConsole), "\\X41\\x4");  // no escapes
  EXPECT_EQ(*StoredText("😀", TextCoding::kUtf8), "😀");
  auto emoji = StoredText("ok 😀", TextCoding::kConsole);
  ASSERT_FALSE(emoji);
  // The error names both the character and its code point.
  EXPECT_EQ(emoji.error().text, "holds \"😀\" (U+1F600), which the console's code page GBK cannot hold");
  auto broken = StoredText("\xFF", TextCoding::kConsole);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "is not UTF-8 text");
}

// Every stored text comes back byte for byte: all texts of one and two bytes,
// and many random ones with the bytes that matter most.
TEST(ConsoleText, EveryByteStringComesBackUnchanged) {
  auto check = [](const std::string& stored) {
    for (TextCoding coding : {TextCoding::kConsole, TextCoding::kUtf8}) {
      std::string readable = ReadableText(stored, coding);
      // The readable form is UTF-8 itself (what JSON demands).
      ASSERT_TRUE(StoredText(readable, TextCoding::kUtf8)) << readable;
      auto back = StoredText(readable, coding);
      ASSERT_TRUE(back) << readable;
      ASSERT_EQ(*back, stored) << readable;
    }
  };
  // The loops start at 1, so no string containing a zero byte is part of this sweep.
  for (int a = 1; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 1; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  // The alphabet mixes backslash, x and hex letters with GBK lead bytes and UTF-8 lead and
  // continuation bytes. This makes near-escapes and cut characters common in the random strings.
  const std::string alphabet = "\\x5cA0fF \x80\x81\xB0\xA1\xFE\xFF\xC3\xA4\xE4\xB8\xAD\xED\xF0\x9F";
  // The fixed seed makes the 20000 strings, each 0 to 11 bytes long, the same on every run.
  std::mt19937 random(15);
  for (int i = 0; i < 20000; ++i) {
    std::string s(random() % 12, ' ');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    check(s);
  }
}

}  // namespace
}  // namespace zr::console
