// The channel clients against small fake services on 127.0.0.1: each fake
// accepts one connection, checks what the client sent and answers as the
// service's channel does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include "platform/registry/fake_registry.h"
#include "tools/zrctl/Cli.h"
#include "tools/zrctl/Clients.h"

namespace zr::zrctl {
namespace {

using Bytes = std::vector<uint8_t>;

// Port 0 lets bind choose a free port; both the port and the address are put in network byte
// order.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Up to n bytes, waiting at most 3 s in all.
Bytes ReadUpTo(int fd, size_t n) {
  Bytes out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // On a timeout or poll error, the function returns what has arrived so far, and a short result
    // fails the caller's comparison.
    if (poll(&p, 1, 3000) <= 0) break;
    uint8_t buf[512];
    // Asking only for what remains leaves any bytes beyond n in the socket.
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // recv returns 0 when the peer has closed, which ends the read early.
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A short
// send fails the assertion, which returns only from this helper.
void SendAll(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
void SendText(int fd, const std::string& s) { SendAll(fd, Bytes(s.begin(), s.end())); }

// A service that takes one connection and runs serve on it.
class FakeService {
 public:
  // Binding to port 0 and reading the chosen port back lets tests avoid fixed ports.
  explicit FakeService(std::function<void(int)> serve) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 2), 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves at most one connection. If none arrives within 5 s it returns without
    // serving, so the destructor's join still completes.
    thread_ = std::thread([this, serve] {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      // The serve functions mostly end in ReadUpTo(fd, 1), which holds the connection open until
      // the client closes it or 3 s pass.
      close(fd);
    });
  }
  // Joining comes before closing, because the thread may still be polling listen_.
  ~FakeService() {
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A UDP port that is free right now, for the report listener.
uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void SendReport(uint16_t port, const console::Report& r) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(port);
  auto bytes = console::EncodeReport(r);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

TEST(NatClient, ACommandIsAnsweredByTheStatusFrame) {
  Bytes received;
  FakeService nat([&](int fd) {
    received = ReadUpTo(fd, 6);
    Bytes frame = console::NatStoppedFrame("Outside adapter invalid!(ErrCode=4003)\n");
    // Split in two, as TCP may deliver it.
    SendAll(fd, Bytes(frame.begin(), frame.begin() + 10));
    SendAll(fd, Bytes(frame.begin() + 10, frame.end()));
    // Holds the connection until the client has read the frame and closed.
    ReadUpTo(fd, 1);
  });
  auto status = NatCommand(nat.port(), console::NatCommand::kRestart, 3000);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->text, "Outside adapter invalid!(ErrCode=4003)\n");
  // The six bytes the client sent for kRestart.
  EXPECT_EQ(received, (Bytes{0xFF, 0x00, 0x05, 0x02, 0x00, 0x00}));
}

TEST(NatClient, DiagnosticLinesComeWithoutTheStatusFramesBetweenThem) {
  Bytes received;
  FakeService nat([&](int fd) {
    received = ReadUpTo(fd, 1);
    // Text lines end in CRLF, with a status frame between them. The expected result has the frame
    // dropped and the CRLF stripped.
    SendText(fd, "Session的占用情况: \r\n  tcp  总数 40000, 已占用 0\r\n");
    SendAll(fd, console::NatRunningFrame());
    SendText(fd, "  udp  总数 8000, 已占用 0\r\n");
    ReadUpTo(fd, 1);  // stays connected until the client goes
  });
  auto lines = NatDiagnose(nat.port(), 't', 200, 3000);
  ASSERT_TRUE(lines) << lines.error().text;
  EXPECT_EQ(*lines, (std::vector<std::string>{"Session的占用情况: ", "  tcp  总数 40000, 已占用 0", "  udp  总数 8000, 已占用 0"}));
  EXPECT_EQ(received, Bytes{'t'});
}

TEST(NatClient, TrafficReportIsCollectedFromBeginToEnd) {
  uint16_t reportPort = FreeUdpPort();
  FakeService nat([&](int fd) {
    Bytes command = ReadUpTo(fd, 6);
    ASSERT_EQ(command, (Bytes{0xFF, 0x00, 0x05, 0x08, 0x00, 0x00}));
    // This URL report comes before TrafficBegin and does not appear in the result. Only hosts
    // between Begin and End are collected.
    SendReport(reportPort, console::UrlReport{1, 2, 3, 5, 0xC0000264, 1, "a.example/"});
    SendReport(reportPort, console::TrafficBegin{});
    SendReport(reportPort, console::TrafficHost{0xC0000264, 100, 200});
    SendReport(reportPort, console::TrafficHost{0xC0000265, 0, 7});
    SendReport(reportPort, console::TrafficEnd{});
    SendAll(fd, console::NatRunningFrame());
    ReadUpTo(fd, 1);
  });
  auto hosts = NatTraffic(nat.port(), reportPort, 3000);
  ASSERT_TRUE(hosts) << hosts.error().text;
  EXPECT_EQ(*hosts, (std::vector<console::TrafficHost>{{0xC0000264, 100, 200}, {0xC0000265, 0, 7}}));
}

TEST(FirewallClient, StatusReplySplitOverTwoSegments) {
  FakeService status([&](int fd) {
    EXPECT_EQ(ReadUpTo(fd, 6), (Bytes{0xFF, 0x00, 0x04, 0x01, 0x00, 0x00}));
    Bytes reply = console::FirewallStatusReply();
    // The reply is split after its third byte, so the client must keep reading until the reply is
    // whole.
    SendAll(fd, Bytes(reply.begin(), reply.begin() + 3));
    SendAll(fd, Bytes(reply.begin() + 3, reply.end()));
    ReadUpTo(fd, 1);
  });
  auto state = FirewallStatus(status.port(), 3000);
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(*state, 1u);
}

TEST(FirewallClient, ReloadSendsExactlyOneHeader) {
  Bytes received;
  {
    // The scope ends so the destructor joins the service thread before received is read. Reading
    // up to 7 bytes would also catch a byte beyond the 6-byte header.
    FakeService reload([&](int fd) { received = ReadUpTo(fd, 7); });
    ASSERT_TRUE(FirewallCommand(reload.port(), console::FirewallCommand::kReloadRules, 3000));
  }
  EXPECT_EQ(received, (Bytes{0xFF, 0x00, 0x04, 0x02, 0x00, 0x00}));
}

// Lease records differ in the last MAC byte, the name and the tick.
console::LeaseRecord Lease(uint32_t address, uint8_t last, const char* name, uint32_t tick) {
  return {address, {0x02, 0, 0x5e, 0, 0x53, last}, name, tick};
}

TEST(DhcpClient, TheLeaseTableAnswersCommandOne) {
  Bytes received;
  FakeService dhcp([&](int fd) {
    received = ReadUpTo(fd, 8);
    std::vector<console::LeaseRecord> one = {Lease(0xC0000266, 3, "late", 1)};
    // DhcpLeases must skip this kAdded notice and return only the kLeaseTable reply that follows.
    SendAll(fd, console::EncodeDhcpLeases(console::DhcpReplyType::kAdded, one));  // a notice first
    std::vector<console::LeaseRecord> table = {Lease(0xC0000264, 1, "alpha", 1000), Lease(0xC0000265, 2, "", 0)};
    SendAll(fd, console::EncodeDhcpLeases(console::DhcpReplyType::kLeaseTable, table));
    ReadUpTo(fd, 1);
  });
  auto leases = DhcpLeases(dhcp.port(), 3000);
  ASSERT_TRUE(leases) << leases.error().text;
  ASSERT_EQ(leases->size(), 2u);
  EXPECT_EQ((*leases)[0], Lease(0xC0000264, 1, "alpha", 1000));
  // Command one is an 8-byte header.
  EXPECT_EQ(received, (Bytes{0xFF, 0x00, 0xDC, 0x01, 0, 0, 0, 0}));
}

TEST(DhcpClient, WatchPassesTheTableThenEveryNotice) {
  FakeService dhcp([&](int fd) {
    ReadUpTo(fd, 8);
    std::vector<console::LeaseRecord> table = {Lease(0xC0000264, 1, "alpha", 1000)};
    std::vector<console::LeaseRecord> added = {Lease(0xC0000265, 2, "beta", 2000)};
    SendAll(fd, console::EncodeDhcpLeases(console::DhcpReplyType::kLeaseTable, table));
    SendAll(fd, console::EncodeDhcpLeases(console::DhcpReplyType::kAdded, added));
    SendAll(fd, console::EncodeDhcpLeases(console::DhcpReplyType::kRemoved, table));
    ReadUpTo(fd, 1);
  });
  std::vector<console::DhcpReplyType> seen;
  // The callback returns true to keep watching. After the third reply it returns false, which ends
  // the watch.
  auto s = DhcpWatch(dhcp.port(), 3000, [&](const console::DhcpReply& r) {
    seen.push_back(r.type);
    return seen.size() < 3;
  });
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(seen, (std::vector<console::DhcpReplyType>{console::DhcpReplyType::kLeaseTable, console::DhcpReplyType::kAdded,
                                                       console::DhcpReplyType::kRemoved}));
}

TEST(DhcpClient, BytesThatAreNoReplyEndTheClientWithAReason) {
  FakeService dhcp([&](int fd) {
    ReadUpTo(fd, 8);
    // Only the first byte differs from a valid header, so the header check is what fails.
    SendAll(fd, Bytes{0xFE, 0x00, 0xDC, 0x01, 0, 0, 0, 0});
    ReadUpTo(fd, 1);
  });
  auto leases = DhcpLeases(dhcp.port(), 3000);
  ASSERT_FALSE(leases);
  EXPECT_NE(leases.error().text.find("does not start with FF 00 DC"), std::string::npos) << leases.error().text;
}

TEST(Clients, NoServiceListeningIsAReadableError) {
  // A port just found free for UDP is used as a TCP port on which no service is expected to
  // listen.
  uint16_t port = FreeUdpPort();  // nothing listens on that TCP port either, in all likelihood
  auto status = NatCommand(port, console::NatCommand::kStatus, 1000);
  ASSERT_FALSE(status);
  // rfind at position 0 checks that the message starts with the connect error.
  EXPECT_EQ(status.error().text.rfind("cannot connect to 127.0.0.1:" + std::to_string(port), 0), 0u);
}

class ChannelCommands : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    // A null key provider: channel commands need no credential key.
    return RunZrctl(args, out, err, CliContext{registry, nullptr});
  }
  FakeRegistry registry;
  std::ostringstream out, err;
};

TEST_F(ChannelCommands, PrintWhatComesBackInReadableForm) {
  {
    FakeService nat([&](int fd) {
      EXPECT_EQ(ReadUpTo(fd, 6), (Bytes{0xFF, 0x00, 0x05, 0x06, 0x00, 0x00}));
      SendAll(fd, console::NatRunningFrame());
      ReadUpTo(fd, 1);
    });
    EXPECT_EQ(Run({"nat", "url-report", "on", "--port", std::to_string(nat.port())}), 0) << err.str();
    EXPECT_EQ(out.str(), "NAT: running\n");
  }
  {
    FakeService dhcp([&](int fd) {
      ReadUpTo(fd, 8);
      // A client's host name is its own: control bytes never reach the
      // terminal, GBK is shown as the reservations' names are.
      std::vector<console::LeaseRecord> table = {Lease(0xC0000264, 1, "alpha", 1000), Lease(0xC0000265, 0x22, "", 0),
                                                 Lease(0xC0000266, 0x23, "\x1B]0;pwn\x07\xB0\xA1", 5)};
      SendAll(fd, console::EncodeDhcpLeases(console::DhcpReplyType::kLeaseTable, table));
      ReadUpTo(fd, 1);
    });
    EXPECT_EQ(Run({"dhcp", "leases", "--port", std::to_string(dhcp.port())}), 0) << err.str();
    // An empty name prints as "-" and tick 0 as "(found in use)". Control bytes in a name print as
    // \x escapes.
    EXPECT_EQ(out.str(),
              "192.0.2.100  02:00:5e:00:53:01  alpha  tick 1000\n"
              "192.0.2.101  02:00:5e:00:53:22  -  (found in use)\n"
              "192.0.2.102  02:00:5e:00:53:23  \\x1B]0;pwn\\x07啊  tick 5\n");
  }
  {
    uint16_t reportPort = FreeUdpPort();
    FakeService nat([&](int fd) {
      ReadUpTo(fd, 6);
      SendReport(reportPort, console::TrafficBegin{});
      SendReport(reportPort, console::TrafficHost{0xC0000264, 100, 200});
      SendReport(reportPort, console::TrafficEnd{});
      ReadUpTo(fd, 1);
    });
    EXPECT_EQ(Run({"nat", "traffic", "--port", std::to_string(nat.port()), "--report-port", std::to_string(reportPort)}), 0)
        << err.str();
    EXPECT_EQ(out.str(), "192.0.2.100  up 100 B/s  down 200 B/s\n");
  }
}

TEST_F(ChannelCommands, UrlReportOnWatchesTheVerdictsForSomeSeconds) {
  uint16_t reportPort = FreeUdpPort();
  FakeService nat([&](int fd) {
    EXPECT_EQ(ReadUpTo(fd, 6), (Bytes{0xFF, 0x00, 0x05, 0x06, 0x00, 0x00}));
    SendAll(fd, console::NatRunningFrame());
    SendReport(reportPort, console::UrlReport{14, 5, 9, 13, 0xC000020A, 0, "blocked.test/"});
    SendReport(reportPort, console::TrafficBegin{});
    // A URL report still prints after TrafficBegin. CR and LF in the URL come out as %0D%0A.
    SendReport(reportPort, console::UrlReport{14, 5, 10, 9, 0xC000020B, 1, "ok\r\ntest/"});
    ReadUpTo(fd, 1);
  });
  EXPECT_EQ(Run({"nat", "url-report", "on", "--seconds", "1", "--port", std::to_string(nat.port()), "--report-port",
                 std::to_string(reportPort)}),
            0)
      << err.str();
  // The first three fields of {14, 5, 9, 13, …} print as 14:05:09, and the fourth is not shown.
  // Action 0 prints as reject and 1 as pass.
  EXPECT_EQ(out.str(),
            "NAT: running\n"
            "14:05:09 reject 192.0.2.10 blocked.test/\n"
            "14:05:10 pass 192.0.2.11 ok%0D%0Atest/\n");
  // A non-numeric --seconds is a usage error and exits 2.
  EXPECT_EQ(Run({"nat", "url-report", "on", "--seconds", "x", "--port", "1"}), 2);
}

TEST_F(ChannelCommands, WrongUsageIsRefusedWithoutConnecting) {
  // Port 1 is given, yet the invalid letter is refused with exit 2 by validation that runs first.
  EXPECT_EQ(Run({"nat", "diag", "z", "--port", "1"}), 2);
  EXPECT_NE(err.str().find("the NAT's letters are"), std::string::npos);
  EXPECT_EQ(Run({"nat", "url-report", "maybe"}), 2);
  EXPECT_EQ(Run({"fw", "status", "--port", "port"}), 2);
  EXPECT_EQ(Run({"fw", "explode"}), 2);
  EXPECT_EQ(Run({"apply"}), 2);
  EXPECT_EQ(Run({"show", "--bogus"}), 2);
  EXPECT_EQ(Run({}), 2);
}

}  // namespace
}  // namespace zr::zrctl
