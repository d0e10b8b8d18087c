/*
 * Tests the binary log frame and the sinks that carry it. A frame is a 24-byte header followed by
 * text cut to at most 1023 bytes at a whole UTF-8 character. The header holds magic, version,
 * module, level, a reserved byte, then little-endian pid, debug pid and a 64-bit time. Decoding
 * refuses short buffers and a wrong magic or version. The UDP sink takes only a numeric IPv4
 * address with a nonzero port that fits 16 bits, and keeps sending when nothing listens. The fake
 * sink decodes what any thread sends it and counts the buffers it cannot decode.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/LogFrame.h"
#include "platform/log/LogSink.h"
#include "platform/log/fake_log_sink.h"

namespace zr {
namespace {

TEST(LogFrameTest, EncodesEveryFieldAtItsOffset) {
  LogFrame f;
  f.module = kModuleDhcp;
  f.level = 2;
  // Distinct byte values make the byte order visible below: 0x01020304 is written as 04 03 02 01.
  f.pid = 0x01020304;
  f.debugPid = 4;
  f.timeMs = 0x0000018BD6A1C2E3ull;
  f.text = "line up";
  std::string bytes = EncodeLogFrame(f);
  const std::vector<uint8_t> expected = {
      0x5A, 0x52, 0x4C, 0x47,                          // "ZRLG"
      0x01, 0x09, 0x02, 0x00,                          // version, module, level, reserved
      0x04, 0x03, 0x02, 0x01,                          // pid
      0x04, 0x00, 0x00, 0x00,                          // debug pid
      0xE3, 0xC2, 0xA1, 0xD6, 0x8B, 0x01, 0x00, 0x00,  // time
      'l',  'i',  'n',  'e',  ' ',  'u',  'p'};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

  LogFrame back;
  ASSERT_TRUE(DecodeLogFrame(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.module, f.module);
  EXPECT_EQ(back.level, f.level);
  EXPECT_EQ(back.pid, f.pid);
  EXPECT_EQ(back.debugPid, f.debugPid);
  EXPECT_EQ(back.timeMs, f.timeMs);
  EXPECT_EQ(back.text, f.text);
}

TEST(LogFrameTest, DecodeRefusesWhatIsNotAFrame) {
  std::string good = EncodeLogFrame(LogFrame{kModuleNat, 0, 1, 0, 0, ""});
  LogFrame out;
  EXPECT_TRUE(DecodeLogFrame(good.data(), good.size(), out));  // header alone: empty text
  EXPECT_EQ(out.text, "");

  // One byte short of the header is already too short, whatever the content.
  std::string shortFrame = good.substr(0, kLogFrameHeader - 1);
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badVersion = good;
  // The version byte sits at offset 4, right after the magic; only version 1 decodes.
  badVersion[4] = 2;
  for (const std::string& junk : {shortFrame, badMagic, badVersion, std::string("hello")})
    EXPECT_FALSE(DecodeLogFrame(junk.data(), junk.size(), out)) << junk.size();
  // A null buffer with zero length is refused rather than read.
  EXPECT_FALSE(DecodeLogFrame(nullptr, 0, out));
}

TEST(LogFrameTest, LongTextsAreCutAt1023BytesOnAWholeCharacter) {
  const std::string han = "\xE4\xB8\xAD";  // one Chinese character, three bytes
  struct Case {
    std::string text;
    size_t kept;
  } cases[] = {
      {std::string(1022, 'a'), 1022},
      {std::string(1023, 'a'), 1023},
      {std::string(1024, 'a'), 1023},
      {std::string(5000, 'a'), 1023},
      {std::string(1020, 'a') + han, 1023},        // fits exactly
      {std::string(1021, 'a') + han, 1021},        // would end in half a character
      {std::string(1022, 'a') + han + "b", 1022},  // likewise, one byte of it left
      {std::string(1020, 'a') + han + "b", 1023},
  };
  // The encoder keeps the longest prefix of at most 1023 bytes that ends on a whole character.
  // With 1021 'a' plus a three-byte character, the limit falls after one byte of that character,
  // so the whole character is dropped and 1021 bytes remain.
  for (const Case& c : cases) {
    std::string bytes = EncodeLogFrame(LogFrame{kModuleNat, 3, 1, 0, 0, c.text});
    ASSERT_EQ(bytes.size(), kLogFrameHeader + c.kept) << c.text.size();
    EXPECT_EQ(bytes.substr(kLogFrameHeader), c.text.substr(0, c.kept));
  }
}

TEST(LogSinkTest, UdpSinkRefusesBadAddresses) {
  struct Case {
    const char* host;
    unsigned port;
  } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"localhost", 1965}, {"", 1965}, {"127.0.0", 1965}};
  for (const Case& c : cases) {
    // Only a dotted numeric address is accepted, so localhost, an empty host and a three-part
    // address are refused with EINVAL, as are ports 0 and 70000.
    auto sink = OpenUdpLogSink(c.host, c.port);
    ASSERT_FALSE(sink.ok()) << c.host << ":" << c.port;
    EXPECT_EQ(sink.error().code, EINVAL);
  }
}

TEST(LogSinkTest, UdpSinkDeliversTheDatagramAndNeverStopsWithoutACollector) {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back.
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len), 0);
  unsigned port = ntohs(at.sin_port);

  auto sink = OpenUdpLogSink("127.0.0.1", port);
  ASSERT_TRUE(sink.ok()) << sink.error().text;
  std::string frame = EncodeLogFrame(LogFrame{kModuleFirewall, 1, 7, 0, 0, "rules loaded"});
  sink.value()->Send(frame.data(), frame.size());

  pollfd p{rx, POLLIN, 0};
  // Waiting up to 5 s for the datagram makes a lost send fail the test instead of hanging it.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buffer[2048];
  ssize_t n = recv(rx, buffer, sizeof buffer, 0);
  // The frame arrives as one datagram, byte for byte.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), frame);

  // The collector goes away: the refusals that come back must not block or
  // stop the sender.
  close(rx);
  // Each send must return even if a refusal from an earlier send is reported on it.
  for (int i = 0; i < 3; ++i) sink.value()->Send(frame.data(), frame.size());
}

TEST(LogSinkTest, FakeSinkDecodesFramesFromEveryThreadAndCountsJunk) {
  FakeLogSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread sends 50 decodable frames and one junk buffer, so 4 threads give 200 frames
        // and 4 rejects.
        std::string frame = EncodeLogFrame(LogFrame{kModuleDhcp, 0, 1, 0, 0, "t" + std::to_string(t)});
        sink.Send(frame.data(), frame.size());
      }
      sink.Send("junk", 4);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink.Frames().size(), 200u);
  EXPECT_EQ(sink.Rejected(), 4u);
  EXPECT_TRUE(sink.Contains("t3"));
  // Threads are numbered 0 to 3, so no text "t4" was ever sent.
  EXPECT_FALSE(sink.Contains("t4"));
  sink.Clear();
  EXPECT_TRUE(sink.Texts().empty());
  // Clear resets the reject count as well as the stored frames.
  EXPECT_EQ(sink.Rejected(), 0u);
}

}  // namespace
}  // namespace zr
