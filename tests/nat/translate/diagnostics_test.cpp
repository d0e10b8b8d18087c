/*
 * Checks the text that the session diagnostics writers produce from the translator's session
 * tables: capacity and use per protocol, the spread of TCP hash buckets, the active sessions and
 * the per-protocol counts. Each writer gets the tables and a callback that receives one line at a
 * time. The fixture gathers these lines into a vector so whole outputs can be compared.
 */
#include "nat/translate/SessionDiagnostics.h"

#include <cstdio>

#include "translator_fixture.h"

namespace zr::nat::test {
namespace {

class DiagnosticsTest : public TranslatorFixture {
 protected:
  // Runs one writer and returns the lines it emitted, in order.
  std::vector<std::string> Lines(void (*write)(const SessionTables&, const DiagnosticLine&)) {
    std::vector<std::string> lines;
    write(translator_->Sessions(), [&](const std::string& l) { lines.push_back(l); });
    return lines;
  }
};

TEST_F(DiagnosticsTest, TheLettersShowTheTables) {
  EXPECT_EQ(Lines(WriteSessionOccupancy),
            (std::vector<std::string>{"Session的占用情况: ", "  tcp  总数 40000, 已占用 0", "  udp  总数 8000, 已占用 0",
                                      "  icmp 总数 4000, 已占用 0"}));
  FrameSpec syn = FromHost(6, 40000, 80);
  syn.tcpFlags = 0x02;
  ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
  ASSERT_EQ(Outbound(BuildFrame(FromHost(17, 5000, 53))), kSent);
  ASSERT_EQ(Outbound(BuildFrame(FromHost(1, 9, 0))), kSent);

  EXPECT_EQ(Lines(WriteSessionOccupancy)[1], "  tcp  总数 40000, 已占用 1");
  char bucketLine[32];
  // The bucket index comes from the hashing, so the expected line is built with
  // SessionTable::BucketOf for the same host and port.
  std::snprintf(bucketLine, sizeof bucketLine, "%4u -> 1", SessionTable::BucketOf(host, 40000));
  EXPECT_EQ(Lines(WriteTcpHashDistribution),
            (std::vector<std::string>{"Tcp 哈希表的节点分布情况: 根节点序号 -> 子节点个数", bucketLine}));
  EXPECT_EQ(Lines(WriteActiveSessions),
            (std::vector<std::string>{"\r\ntcp 连接统计:", "192.0.2.5 40000 -> 198.18.0.80 80", "udp 连接统计:",
                                      "192.0.2.5 5000 -> 198.18.0.80 53", "icmp 连接统计:",
                                      "192.0.2.5 -> 198.18.0.80"}));
  EXPECT_EQ(Lines(WriteSessionCounts),
            (std::vector<std::string>{"\r\nTCP Session 占用:1 个", "UDP Session 占用:1 个", "ICMP Session 占用:1 个"}));
  EXPECT_EQ(InUseInLineRange(translator_->Sessions().Tcp(), 0), 1);
  EXPECT_EQ(InUseInLineRange(translator_->Sessions().Tcp(), 1), 0);
}

}  // namespace
}  // namespace zr::nat::test
