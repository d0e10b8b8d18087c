/*
 * Checks the web-port and URL-list files, which share the signature 0x26581949 and a count at
 * offset 4. Web-port records have a fixed 240 bytes: name, description, port at 232 and a byte at
 * 236. A URL list has a fixed 236-byte part with its pattern count at 232, followed by that many
 * NUL-terminated patterns, so its length varies. Counts beyond the data and patterns without a
 * terminator must be reported as damage.
 */
#include "console/WebFiles.h"

#include <gtest/gtest.h>

#include "tests/console/fixture_bytes.h"

namespace zr::console {
namespace {

using testing::Fixture;

TEST(WebPortFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f;
  f.U32(0, 0x26581949).U32(4, 2);
  f.Text(8, "http").Text(8 + 32, "plain web").U32(8 + 232, 80).U8(8 + 236, 1);
  // The second record starts at 8 + 240 = 248; setting its last byte at 248 + 239 makes the
  // fixture exactly two records long.
  f.Text(248, "proxy").U32(248 + 232, 8080).U8(248 + 236, 2).U8(248 + 239, 0);
  auto ports = ParseWebPortFile(f.b);
  ASSERT_TRUE(ports) << ports.error().text;
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0], (WebPortRecord{"http", "plain web", 80, 1}));
  EXPECT_EQ((*ports)[1], (WebPortRecord{"proxy", "", 8080, 2}));
  auto bytes = WriteWebPortFile(*ports);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.b);

  // Three records need 3 × 240 = 720 bytes, but only 488 - 8 = 480 follow the header.
  f.U32(4, 3);
  auto damaged = ParseWebPortFile(f.b);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text, "FwHttpPort.Dat: offset 8: count 3 of web-port records needs 720 bytes, only 480 remain");
}

TEST(UrlListFile, HandMadeFileReadsFieldByFieldAndWritesBackTheSameBytes) {
  Fixture f;
  f.U32(0, 0x26581949).U32(4, 2);
  // Pattern count 2 at 232; the patterns follow the fixed part at 8 + 236 = 244.
  f.Text(8, "news").Text(8 + 32, "news sites").U32(8 + 232, 2);
  f.Text(8 + 236, "*.news.example");  // NUL at 258
  f.Text(259, "paper.example/");      // NUL at 273
  f.Text(274, "empty").U32(274 + 232, 0);
  // The second list's count is 0, so only its fixed part, ending at 274 + 235, is present.
  f.U8(274 + 235, 0);
  auto lists = ParseUrlListFile(f.b);
  ASSERT_TRUE(lists) << lists.error().text;
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0], (UrlList{"news", "news sites", {"*.news.example", "paper.example/"}}));
  EXPECT_EQ((*lists)[1], (UrlList{"empty", "", {}}));
  auto bytes = WriteUrlListFile(*lists);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, f.b);
}

TEST(UrlListFile, PatternsRunningPastTheEndAreDamageNotAnOverread) {
  Fixture unterminated;
  unterminated.U32(0, 0x26581949).U32(4, 1).Text(8, "news").U32(8 + 232, 1).Text(8 + 236, "abc");
  auto a = ParseUrlListFile(unterminated.b);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text, "FwURL.Dat: offset 244: URL list 0 (\"news\") pattern 0 has no terminator before the end of the file");

  Fixture tooMany;
  // The huge count must be refused as a count rather than by trying to read four billion patterns.
  tooMany.U32(0, 0x26581949).U32(4, 1).Text(8, "news").U32(8 + 232, 4000000000u).Text(8 + 236, "abc");
  tooMany.U8(8 + 239, 0);
  auto b = ParseUrlListFile(tooMany.b);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text.find("count 4000000000 of URL list 0 (\"news\") patterns"), std::string::npos);
}

}  // namespace
}  // namespace zr::console
