// The console's channel over real loopback TCP: who may connect, what each
// request yields, lease notices pushed as types 2 and 3, and a console that
// never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "console/ControlFrame.h"
#include "dhcp/ControlChannel.h"
#include "dhcp/DhcpServer.h"
#include "platform/registry/fake_registry.h"
#include "tests/dhcp/DhcpTestKit.h"

namespace zr::dhcp {
namespace {

using test::Ip;
using test::MacOf;

// One console connection.
class ConsoleClient {
 public:
  // Binds the client to `from` on an ephemeral port before connecting, so a test can reach the
  // loopback service from an address other than 127.0.0.1. A nonzero receiveBuffer shrinks
  // SO_RCVBUF so that kernel buffering absorbs little of a console that never reads. The results
  // of socket and bind are not checked; connected_ records only whether connect succeeded.
  ConsoleClient(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~ConsoleClient() { close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL makes a send to a connection the service has closed return an error instead of
    // raising SIGPIPE. A partial send also counts as failure, which the never-reading test relies
    // on to notice the hang-up.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until at least `want` bytes have come, the peer closes, or
  // timeoutMs passes; closed tells whether the service hung up.
  std::vector<uint8_t> Read(size_t want, int timeoutMs, bool* closed = nullptr) {
    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (closed) *closed = false;
    while (got.size() < want) {
      // The time left is recomputed on every pass, so several partial reads together still stay
      // within the single timeoutMs deadline.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error ends the read with whatever has arrived so far, and closed stays
      // false.
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A recv result of 0 (orderly close) or a negative one (such as a reset) are both reported
      // as the service hanging up.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // True when the service closed the connection within timeoutMs.
  bool ClosedWithin(int timeoutMs) {
    bool closed = false;
    // Passing SIZE_MAX as `want` keeps reading until close or timeout, and any bytes received
    // meanwhile are thrown away.
    Read(SIZE_MAX, timeoutMs, &closed);
    return closed;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Splits a byte stream into consecutive console replies, advancing by the `used` count each decode
// reports. It stops at the first position that decodes to an error or to no reply, so trailing
// bytes that are not a whole reply are silently dropped.
std::vector<console::DhcpReply> Decode(const std::vector<uint8_t>& bytes) {
  std::vector<console::DhcpReply> replies;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t used = 0;
    auto r = console::DecodeDhcpReply(std::span<const uint8_t>(bytes).subspan(at), &used);
    if (!r || !*r) break;
    replies.push_back(**r);
    at += used;
  }
  return replies;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netlink.interfaces.push_back(FakeNetlink::Ethernet(3, "lan0", MacOf(1, 0x0a), {{"192.0.2.1", 24}}));
    DhcpServerParts parts;
    parts.clock = &clock;
    parts.timer = &timer;
    parts.messager = &messager;
    parts.netlink = &netlink;
    server = std::make_unique<DHCPServer>(parts);
    // The server is attached before Start so that lease-table and status requests have a pool to
    // read from.
    channel.SetServer(server.get());
    ASSERT_TRUE(channel.Start());
    // With the port supplier below returning 0, the real port is known only after Start, so it is
    // read here and checked to be nonzero.
    port = channel.ListeningPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    channel.End();
  }
  // A lease notice as the server posts it.
  void Notice(uint32_t type, const LeaseRecord& lease) {
    // Notices travel as a fixed kLeaseRecordSize encoding posted to the channel's own thread, with
    // the notice kind carried as the message type.
    std::array<uint8_t, console::kLeaseRecordSize> bytes{};
    console::EncodeLeaseRecord(lease, bytes);
    ASSERT_TRUE(messager.Post(&channel.Thread(), type, bytes.data(), bytes.size()));
  }
  // Waits until the channel has taken the console in (its accept ran).
  void Settle(ConsoleClient& c) {
    // The status request serves as a round trip: a full status reply proves the channel has
    // accepted this connection and is serving it before the test relies on that.
    ASSERT_TRUE(c.Send(console::DhcpRequest(console::DhcpCommand::kStatus)));
    ASSERT_EQ(c.Read(console::kDhcpStatusReplySize, 5000).size(), console::kDhcpStatusReplySize);
  }

  test::SharedClock clock;
  CTimer timer{clock};
  CMessager messager{clock};
  FakeNetlink netlink;
  std::unique_ptr<DHCPServer> server;
  // The port supplier returns 0, which leaves the choice of listening port to the system.
  CZRCMD channel{messager, [] { return uint16_t{0}; }};
  uint16_t port = 0;
};

TEST_F(ChannelTest, LeaseTableStatusAndIgnoredRequests) {
  const LeaseRecord a{Ip("192.0.2.100"), MacOf(1), "alpha", 1000};
  // The second lease has an empty host name and a zero last field, so the table must carry empty
  // values unchanged.
  const LeaseRecord b{Ip("192.0.2.101"), MacOf(2), "", 0};
  server->Pool().AddUse(a);
  server->Pool().AddUse(b);
  ConsoleClient c(port);
  ASSERT_TRUE(c.connected());
  // Raw request bytes: the 0xFF 0x00 0xDC lead-in, command 1 (lease table) and a trailing 0.
  ASSERT_TRUE(c.Send({0xFF, 0x00, 0xDC, 0x01, 0x00}));
  // The reply is an 8-byte header plus 160 bytes for two leases, that is 80 bytes per lease
  // record.
  auto bytes = c.Read(8 + 160, 5000);
  ASSERT_EQ(bytes.size(), 8u + 160u);
  // The header repeats the request's first four bytes, then gives the payload length 160 as four
  // little-endian bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{0xFF, 0x00, 0xDC, 0x01, 160, 0, 0, 0}));
  auto replies = Decode(bytes);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].leases, (std::vector<LeaseRecord>{a, b}));

  // 2 from the console and a piece of a request mean nothing; 4 answers.
  ASSERT_TRUE(c.Send({0xFF, 0x00, 0xDC, 0x02, 0x00}));
  // An empty Read(1, 300) means nothing arrived within 300 ms, so the request was ignored rather
  // than answered.
  EXPECT_TRUE(c.Read(1, 300).empty());
  // Only three bytes of a request are sent. The status exchange that follows shows this stray
  // piece does not throw the framing of later requests off.
  ASSERT_TRUE(c.Send({0xFF, 0x00, 0xDC}));
  EXPECT_TRUE(c.Read(1, 300).empty());
  ASSERT_TRUE(c.Send({0xFF, 0x00, 0xDC, 0x04, 0x00}));
  // A status reply is 14 bytes long.
  auto status = c.Read(14, 5000);
  EXPECT_EQ(status, console::EncodeDhcpStatus(0, 0));
  ASSERT_TRUE(c.Send({0xFF, 0x00, 0xDC, 0x05, 0x00}));
  EXPECT_TRUE(c.Read(1, 300).empty()) << "no text notices are ever queued";

  // The first byte is 0xFE instead of 0xFF, which makes the service drop the connection instead of
  // answering.
  ASSERT_TRUE(c.Send({0xFE, 0x00, 0xDC, 0x01, 0x00}));
  EXPECT_TRUE(c.ClosedWithin(5000)) << "a request not starting with 0xFF closes";
}

TEST_F(ChannelTest, OneLocalConsoleAtATime) {
  ConsoleClient first(port);
  Settle(first);
  // The second local connection is accepted at the TCP level and then closed, because a console is
  // already being served.
  ConsoleClient second(port);
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.ClosedWithin(5000));
  // A second Settle shows the first console still gets answers after the second was turned away.
  Settle(first);  // the first still answered

  ConsoleClient stranger(port, "127.0.0.2");
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedWithin(5000)) << "only 127.0.0.1 is a console";
}

TEST_F(ChannelTest, LeaseNoticesArePushedAsTypesTwoAndThree) {
  ConsoleClient c(port);
  Settle(c);
  const LeaseRecord lease{Ip("192.0.2.100"), MacOf(1), "alpha", 1000};
  Notice(MSG_LEASE_ADDED, lease);
  // 88 bytes are expected: an 8-byte header and one 80-byte lease record.
  auto added = Decode(c.Read(88, 5000));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].type, console::DhcpReplyType::kAdded);
  EXPECT_EQ(added[0].leases, std::vector<LeaseRecord>{lease});
  Notice(MSG_LEASE_REMOVED, lease);
  auto removed = Decode(c.Read(88, 5000));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].type, console::DhcpReplyType::kRemoved);
  EXPECT_EQ(removed[0].leases, std::vector<LeaseRecord>{lease});
}

TEST_F(ChannelTest, ConsoleThatNeverReadsIsClosedAndTheNextIsServed) {
  // A table of 8000 leases (640 kB) nearly fills the output ring alone.
  const size_t leases = 8000;
  for (size_t i = 0; i < leases; ++i) {
    server->Pool().AddUse(LeaseRecord{Ip("198.18.0.0") + static_cast<uint32_t>(i), MacOf(1), "host", 1});
  }
  {
    // A 4096-byte receive buffer keeps the kernel from soaking up much of the replies this console
    // never reads.
    ConsoleClient lazy(port, "127.0.0.1", 4096);
    Settle(lazy);
    // One request at a time, each read on its own; the socket buffers take
    // a few tables, then the ring has no room for the next one.
    bool closed = false;
    // Up to 80 requests go out 50 ms apart. The loop stops at the first failed send, which means
    // the service has already closed the connection.
    for (int i = 0; i < 80 && !closed; ++i) {
      closed = !lazy.Send(console::DhcpRequest(console::DhcpCommand::kLeaseTable));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The long timeout gives the service time to find its output ring full and close the
    // connection.
    EXPECT_TRUE(lazy.ClosedWithin(20000));
  }
  // `lazy` went out of scope and its socket was closed, so this connection is not turned away as a
  // second console.
  ConsoleClient next(port);
  Settle(next);
  ASSERT_TRUE(next.Send(console::DhcpRequest(console::DhcpCommand::kLeaseTable)));
  // The whole table, 8 + 8000 × 80 = 640008 bytes, must arrive within 10 s.
  auto replies = Decode(next.Read(8 + leases * 80, 10000));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].leases.size(), leases);
}

TEST(ControlPort, DhcpPortOfTheConsoleIniWithItsFallbacks) {
  FakeRegistry registry;
  // The fake registry stands in for the process-wide registry that ReadDhcpControlPort reads. It
  // is reset to nullptr at the end.
  SetProcessRegistry(&registry);
  EXPECT_EQ(ReadDhcpControlPort(), kFallbackControlPort) << "no inipath in the registry";

  struct Case {
    const char* ini;
    uint16_t port;
  };
  // DHCPport=2000 is taken as written, while a zero, a missing key and the out-of-range 70000 all
  // give 1966.
  for (const Case& c : {Case{"[ServicePort]\nDHCPport=2000\n", 2000}, Case{"[ServicePort]\nDHCPport=0\n", 1966},
                        Case{"[ServicePort]\n", 1966},
                        // beyond the port range it would wrap onto some other port
                        Case{"[ServicePort]\nDHCPport=70000\n", 1966}}) {
    // Each case writes its ini into a fresh temporary directory and points inipath at it.
    std::string dir = test::MakeTempDir() + "/";
    test::WriteBytes(dir + "ZRCtrl.ini", std::vector<uint8_t>(c.ini, c.ini + std::strlen(c.ini)));
    ASSERT_TRUE(registry.SetValue(kConsoleKey, "inipath", RegValue::String(dir + "ZRCtrl.ini")));
    EXPECT_EQ(ReadDhcpControlPort(), c.port) << c.ini;
  }
  // This inipath names a new, empty directory, so no ZRCtrl.ini exists there.
  ASSERT_TRUE(registry.SetValue(kConsoleKey, "inipath", RegValue::String(test::MakeTempDir() + "/ZRCtrl.ini")));
  EXPECT_EQ(ReadDhcpControlPort(), kFallbackControlPort) << "no ZRCtrl.ini where inipath points";
  SetProcessRegistry(nullptr);
}

TEST(OutputRing, NeverOverwritesUnsentBytes) {
  // A ring with room for 10 bytes.
  OutputRing ring(10);
  // Six of the 10 bytes are now in use.
  EXPECT_TRUE(ring.Write(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Five more bytes would need 11, so the write is refused whole and nothing of it is stored.
  EXPECT_FALSE(ring.Write(std::vector<uint8_t>{7, 8, 9, 10, 11})) << "all or nothing";
  // Dropping 4 bytes leaves 5 and 6 unsent, so 2 of 10 bytes are in use.
  ring.Drop(4);
  // Six more bytes bring the total to 8 of 10. They fit only by reusing the room the dropped bytes
  // left.
  EXPECT_TRUE(ring.Write(std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ring.Size(), 8u);
  std::vector<uint8_t> out;
  while (ring.Size() > 0) {
    // Front returns at most 3 bytes and may return fewer, so the loop drops exactly what it got.
    // The output must still come out in write order.
    auto front = ring.Front(3);
    out.insert(out.end(), front.begin(), front.end());
    ring.Drop(front.size());
  }
  EXPECT_EQ(out, (std::vector<uint8_t>{5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace zr::dhcp
