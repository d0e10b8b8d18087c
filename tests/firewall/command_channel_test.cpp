// The console's channel: the byte rings, and real connections on 127.0.0.1
// served by a message thread that the test turns by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "console/ControlFrame.h"
#include "firewall/CommandChannel.h"

namespace zr::fw {
namespace {

TEST(ByteRing, HoldsOneLessThanItsSizeAndWraps) {
  // One slot always stays empty, so a ring of 8 holds 7. After 7 are written and 5 read, 2 remain,
  // and writing 4 more wraps around to a fill of 6.
  ByteRing ring(8);
  EXPECT_EQ(ring.Free(), 7u);
  std::vector<uint8_t> in{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ring.Write(in), 7u);  // the rest is dropped
  EXPECT_EQ(ring.Fill(), 7u);
  EXPECT_EQ(ring.Free(), 0u);
  std::vector<uint8_t> out(5);
  EXPECT_EQ(ring.Read(out), 5u);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ring.Write(std::vector<uint8_t>{10, 11, 12, 13}), 4u);  // wraps
  std::vector<uint8_t> peek(10);
  // Peek copies at most the fill and consumes nothing, and Skip beyond the fill empties the ring.
  EXPECT_EQ(ring.Peek(peek), 6u);
  EXPECT_EQ(std::vector<uint8_t>(peek.begin(), peek.begin() + 6), (std::vector<uint8_t>{6, 7, 10, 11, 12, 13}));
  EXPECT_EQ(ring.Fill(), 6u);
  ring.Skip(100);
  EXPECT_EQ(ring.Fill(), 0u);
  EXPECT_EQ(ring.Free(), 7u);
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChannelCommands commands;
    // Each command handler appends a tag to `done`, so tests compare the order of calls instead of
    // their effects.
    commands.reloadRules = [this] { done.push_back("rules"); };
    commands.reloadQos = [this] { done.push_back("qos"); };
    commands.unknown = [this] { done.push_back("unknown"); };
    // The last argument records the milliseconds of each pause the channel asks for.
    channel = std::make_unique<CommandChannel>(thread, commands, [this](int ms) { pauses.push_back(ms); });
    // Port 0 lets the system choose the port, and Port() reports it afterwards.
    ASSERT_EQ(channel->Listen(0), 0u);
    ASSERT_NE(channel->Port(), 0);
  }
  void TearDown() override {
    // The console sockets are closed before the channel is destroyed.
    for (int fd : consoles) ::close(fd);
    channel.reset();
  }
  int Connect() {
    // connect completes through the listen backlog. The channel accepts only when Serve turns the
    // thread.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(channel->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    consoles.push_back(fd);
    return fd;
  }
  // Turns the thread until no message comes for a while.
  void Serve(int quietMs = 100) {
    for (;;) {
      // Wait returns nothing after quietMs without a message, and that ends the loop. Each message
      // is handled on this thread.
      auto m = thread.Wait(quietMs);
      if (!m) return;
      channel->Handle(*m, [this] { done.push_back("accept failed"); });
    }
  }
  static void Send(int fd, std::vector<uint8_t> bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // What has arrived at the console so far.
  static std::vector<uint8_t> Received(int fd) {
    std::vector<uint8_t> all;
    uint8_t block[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Reading stops once 50 ms pass with no data, or once the peer closes.
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) break;
      all.insert(all.end(), block, block + n);
    }
    return all;
  }
  // A 6-byte header: 0xFF 0x00, then the type and command, then two zero bytes.
  static std::vector<uint8_t> Command(uint8_t type, uint8_t command) { return {0xFF, 0x00, type, command, 0, 0}; }

  MessageThread thread{"test-fw-channel", 64};
  std::unique_ptr<CommandChannel> channel;
  std::vector<std::string> done;
  std::vector<int> pauses;
  std::vector<int> consoles;
};

TEST_F(ChannelTest, StatusReplyIsTheThirtyBytes) {
  int console = Connect();
  Serve();
  Send(console, Command(4, 1));
  Serve();
  std::vector<uint8_t> want{0xFF, 0x00, 0x04, 0x01, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00};
  // Only the first ten bytes of the reply carry values. The rest of the 30 bytes are zero.
  want.resize(30, 0);
  EXPECT_EQ(Received(console), want);
}

TEST_F(ChannelTest, AHeaderSplitOverTwoSegmentsIsAnsweredOnceWhole) {
  int console = Connect();
  Serve();
  Send(console, {0xFF, 0x00, 0x04});
  Serve();
  EXPECT_TRUE(Received(console).empty());
  Send(console, {0x01, 0x00, 0x00});
  Serve();
  EXPECT_EQ(Received(console).size(), 30u);
}

TEST_F(ChannelTest, TwoHeadersInOneSegmentAreTakenOnePerArrival) {
  int console = Connect();
  Serve();
  auto two = Command(4, 1);
  auto second = Command(4, 2);
  two.insert(two.end(), second.begin(), second.end());
  // Only the first header is answered on this arrival. Command 2 stays in the ring until the next
  // arrival runs the reload of rules, and the extra byte later lets command 16 run the reload of
  // QoS.
  Send(console, two);
  Serve();
  EXPECT_EQ(Received(console).size(), 30u);
  EXPECT_TRUE(done.empty());  // the reload waits in the ring
  Send(console, Command(4, 16));
  Serve();
  EXPECT_EQ(done, std::vector<std::string>{"rules"});
  Send(console, {0});  // one more byte: the third header's turn
  Serve();
  EXPECT_EQ(done, (std::vector<std::string>{"rules", "qos"}));
}

TEST_F(ChannelTest, OtherTypesAreDroppedAndOtherCommandsReported) {
  int console = Connect();
  Serve();
  // Type 5 gets no reply and no handler call. Command 3 of type 4 reaches the `unknown` handler,
  // also without a reply.
  Send(console, Command(5, 1));
  Serve();
  EXPECT_TRUE(Received(console).empty());
  Send(console, Command(4, 3));
  Serve();
  EXPECT_EQ(done, std::vector<std::string>{"unknown"});
  EXPECT_TRUE(Received(console).empty());
}

TEST_F(ChannelTest, ANewConsoleReplacesTheOldOneAndAHalfHeaderCarriesOver) {
  int first = Connect();
  Serve();
  Send(first, {0xFF, 0x00, 0x04});  // half a status query
  Serve();
  int second = Connect();
  Serve();
  // Replacing the console pauses once, for 100 ms.
  EXPECT_EQ(pauses, std::vector<int>{100});
  char byte;
  EXPECT_EQ(::recv(first, &byte, 1, 0), 0);  // the first console's connection was shut down
  // The three bytes left by the first console and these three together make one complete status
  // header.
  Send(second, {0x01, 0x00, 0x00});
  Serve();
  EXPECT_EQ(Received(second).size(), 30u);
}

TEST_F(ChannelTest, AConsoleThatLeavesIsNotServedAgain) {
  int console = Connect();
  Serve();
  ::shutdown(console, SHUT_WR);
  Serve();
  EXPECT_TRUE(channel->ClientOpen());  // kept until the next console comes
  // No notification spins on the closed connection.
  auto start = std::chrono::steady_clock::now();
  int messages = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200))
    if (auto m = thread.Wait(20)) ++messages, channel->Handle(*m, nullptr);
  // At most one message in 200 ms shows the closed connection does not keep raising readiness.
  EXPECT_LE(messages, 1);
}

}  // namespace
}  // namespace zr::fw
