/*
 * Tests of NatDiagnostics, which answers one-letter console commands by writing text to a given
 * socket in a SocketServer. The fixture adds one end of a Unix socket pair to the server and reads
 * each answer back from the other end. The diagnostics object is given the driver, a function that
 * returns the pool (or nullptr) and the session tables (or nullptr), and it stays silent for any
 * part it lacks.
 */
#include "nat/core/NatDiagnostics.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nat/core/PacketPool.h"
#include "nat/core/SocketServer.h"
#include "nat/core/fake_driver_link.h"
#include "nat/translate/SessionTables.h"

namespace zr::nat {
namespace {

// The console's end of the channel, as a socket pair the server holds the
// other end of.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    console_ = fds[0];
    // The server is created before a socket is added to it; an index of 0 would mean the add
    // failed.
    ASSERT_TRUE(server.Create(SOCK_STREAM, kFdAccept | kFdClose));
    index = server.AddSocket(fds[1], kFdRead | kFdClose);
    ASSERT_NE(index, 0u);
  }
  void TearDown() override {
    server.CloseAll();
    close(console_);
  }
  // Whatever the server sent.
  std::string Read() {
    std::string out;
    // A zero time-out collects only the bytes already queued, so each Answer must have written
    // before Read is called; when nothing came, the result is empty.
    pollfd p{console_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      char buffer[4096];
      ssize_t n = read(console_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  FakeDriverLink driver;
  PacketPool pool;
  SocketServer server;
  unsigned index = 0;
  int console_ = -1;
};

TEST_F(DiagnosticsTest, HelpPoolAndCounters) {
  NatDiagnostics diagnostics(driver, [this] { return &pool; }, nullptr);
  diagnostics.Answer('?', server, index);
  std::string help = Read();
  EXPECT_EQ(help.rfind("===========命令解释==============\r\nt : Tcp Session的占用情况\r\n", 0), 0u);
  EXPECT_NE(help.find("o : tcp udp icmp session 占用统计\r\n===========end===================\r\n"), std::string::npos);

  diagnostics.Answer('a', server, index);
  // The total of 400 is printed even when no slot is full.
  EXPECT_EQ(Read(), "包缓存的利用状态: 总数 400, 以下序号已占用:\r\n") << "an empty pool: the heading only";
  pool.MarkFull(3);
  pool.MarkFull(399);
  diagnostics.Answer('a', server, index);
  // Each full slot number is printed alone, followed by " \n\r\n".
  EXPECT_EQ(Read(), "包缓存的利用状态: 总数 400, 以下序号已占用:\r\n3 \n\r\n399 \n\r\n");

  driver.Traffic().bytesReceived = 1500;
  driver.Traffic().bytesSent = 900;
  diagnostics.Answer('c', server, index);
  EXPECT_EQ(Read(), "recv 1500 send 900\r\n");
  driver.Traffic().bytesReceived += 60;
  diagnostics.Answer('c', server, index);
  // 'c' reports the growth since the previous 'c': 1560 - 1500 = 60 received and 900 - 900 = 0
  // sent.
  EXPECT_EQ(Read(), "recv 60 send 0\r\n") << "only what came in between";

  diagnostics.Answer('x', server, index);
  diagnostics.Answer('t', server, index);  // no session tables: silent
  EXPECT_EQ(Read(), "");
}

TEST_F(DiagnosticsTest, LinesWithMtuDnsAndSessions) {
  LineBindings& b = driver.Bindings();
  b.lanMtu = 1500;
  b.lineAdapter[0] = 3;
  b.lineMtu[0] = 1500;
  b.lineDns1Text[0] = "198.51.100.53";
  b.lineDns2Text[0] = "198.51.100.54";
  b.lineAdapter[2] = 5;
  b.lineMtu[2] = 1492;
  b.lineDns1Text[2] = "203.0.113.53";
  SessionTables sessions(driver);
  NatDiagnostics diagnostics(driver, [] { return nullptr; }, &sessions);
  diagnostics.Answer('m', server, index);
  EXPECT_EQ(Read(),
            "\r\n状态: \r\n"
            "内网卡MTU: 1500  \r\n"
            "外网卡1:MTU: 1500,First DNS: 198.51.100.53  Second DNS: 198.51.100.54\r\n"
            "        TCP占用:0/10000,UDP占用:0/2000,Icmp占用:0/1000\r\n"
            "外网卡2当前无效\r\n"
            "外网卡3:MTU: 1492,First DNS: 203.0.113.53  Second DNS: \r\n"
            "        TCP占用:0/10000,UDP占用:0/2000,Icmp占用:0/1000\r\n"
            "外网卡4当前无效\r\n");

  diagnostics.Answer('t', server, index);
  // The total of 40000 matches four lines of 10000 TCP sessions each, as the 'm' output lists
  // them.
  EXPECT_NE(Read().find("  tcp  总数 40000, 已占用 0"), std::string::npos);
}

}  // namespace
}  // namespace zr::nat
