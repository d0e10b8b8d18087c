// FTP PORT rewriting and the data sessions of LAN FTP clients and servers.
#include "nat/translate/Ftp.h"

#include "base/Bytes.h"
#include "translator_fixture.h"

namespace zr::nat::test {
namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

TEST(PortCommand, ParsesTheSixFieldsOrNothing) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
    uint16_t port;
    size_t length;
  } cases[] = {
      {"PORT 10,0,0,5,4,1\r\n", true, 0x0A000005, 1025, 19},
      {"PORT 192,0,2,5,195,87\r\nLIST\r\n", true, 0xC0000205, 50007, 23},
      {"PORT 999,0,0,5,4,1\r\n", true, 0xE7000005, 1025, 20},  // taken modulo 256
      {"PORT 10,0,0,5,4\r\n", false, 0, 0, 0},
      {"PORT 10,0,0,5,1024,1\r\n", false, 0, 0, 0},
      {"PORT 10,0,0,5,4,1", false, 0, 0, 0},
      {"PORT 10,0,0,5,4,1\n", false, 0, 0, 0},
      {"PORT 10,0,x,5,4,1\r\n", false, 0, 0, 0},
      {"PORT10,0,0,5,4,1\r\n", false, 0, 0, 0},
      {"PORT ,0,0,5,4,1\r\n", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PortCommand command;
    const std::string text = c.text;
    // The port is the fifth field x 256 plus the sixth, so 4 x 256 + 1 = 1025 and 195 x 256 + 87 =
    // 50007. A four-digit field is refused, while 999 is taken modulo 256 as 231 (0xE7).
    ASSERT_EQ(ParsePortCommand(reinterpret_cast<const uint8_t*>(text.data()), text.size(), command), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(command.address, c.address) << c.text;
    EXPECT_EQ(command.port, c.port) << c.text;
    // lineLength counts only the command through its CRLF: 19 for "PORT 10,0,0,5,4,1\r\n", and 23
    // even when LIST follows.
    EXPECT_EQ(command.lineLength, c.length) << c.text;
  }
  EXPECT_EQ(FormatPortCommand(0xCB007185, 50007), "PORT 203,0,113,133,195,87\r\n");
}

class FtpTest : public TranslatorFixture {
 protected:
  const uint32_t client = Ip("10.0.0.5");

  // The client's control connection: client:3000 -> server:21, line 0
  // port 50001; then five other sessions, so that the next TCP slot is 7.
  void OpenControl() {
    // The SYN takes sequence 999, so the first data byte is 1000, the number the PORT segments
    // use.
    FrameSpec syn = Control(kSyn, 999, "");
    ASSERT_EQ(Outbound(BuildFrame(syn)), kSent);
    for (int i = 0; i < 5; ++i) {
      FrameSpec other = FromHost(6, static_cast<uint16_t>(4000 + i), 80);
      other.tcpFlags = kSyn;
      ASSERT_EQ(Outbound(BuildFrame(other)), kSent);
    }
    // Clearing the sent frames means later Sent() and LastFrame() calls see only the test's own
    // frames.
    Sent().clear();
  }
  FrameSpec Control(uint8_t flags, uint32_t seq, const std::string& text) {
    FrameSpec s = FromHost(6, 3000, 21);
    s.src = client;
    s.tcpFlags = flags;
    s.seq = seq;
    s.ack = 5000;
    s.payload = Payload(text);
    return s;
  }
  // What the server gets for a client segment.
  std::vector<uint8_t> AsSent(FrameSpec s, uint32_t seq, const std::string& text) {
    s = OnLine0(s, 50001);
    s.seq = seq;
    s.payload = Payload(text);
    return BuildFrame(s);
  }
  FrameSpec FromServer(uint8_t flags, uint32_t ack) {
    FrameSpec s = ToLine(6, 21, 50001);
    s.tcpFlags = flags;
    s.seq = 5000;
    s.ack = ack;
    return s;
  }
  // Bytes 8-11 of the TCP header hold the acknowledgment number.
  uint32_t AckSeenByClient() { return LoadBe32(FrameTransport(LastFrame()) + 8); }
};

TEST_F(FtpTest, APortCommandNamesTheLineAndItsTranslatedPort) {
  OpenControl();
  FrameSpec port = Control(kAck | kPsh, 1000, "PORT 10,0,0,5,4,1\r\n");
  ASSERT_EQ(Outbound(BuildFrame(port)), kSent);
  // The 19-byte command becomes 27 bytes, so the control session's seqDelta becomes 8.
  EXPECT_EQ(LastFrame(), AsSent(port, 1000, "PORT 203,0,113,133,195,87\r\n"));
  const NatSession& control = translator_->Sessions().Tcp().At(1);
  EXPECT_EQ(control.seqDelta, 8);

  // Slot 7, the next free one, holds the data session, and its translated port 50007 is the one
  // the rewritten command announces.
  const NatSession& data = translator_->Sessions().Tcp().At(7);
  EXPECT_EQ(data.state, SESSION_IN_USE);
  EXPECT_EQ(data.lanIp, client);
  EXPECT_EQ(data.lanPort, 1025);
  EXPECT_EQ(data.remoteIp, server);
  EXPECT_EQ(data.remotePort, 20);
  EXPECT_EQ(data.expiry, clock_.TickMs() + timeouts_.tcp);

  // Later client bytes move up by 8, the server's acknowledgments down.
  FrameSpec list = Control(kAck | kPsh, 1019, "LIST\r\n");
  ASSERT_EQ(Outbound(BuildFrame(list)), kSent);
  // The client's 1019 = 1000 + 19 is shifted by 8 to 1027.
  EXPECT_EQ(LastFrame(), AsSent(list, 1027, "LIST\r\n"));
  ASSERT_EQ(Inbound(BuildFrame(FromServer(kAck, 1033))), kSent);
  // The server's ack of 1033 = 1027 + 6 maps back to 1019 + 6 = 1025.
  EXPECT_EQ(AckSeenByClient(), 1025u);
  EXPECT_TRUE(ChecksumsValid(LastFrame()));
  // An acknowledgment of what came before the command keeps its number.
  ASSERT_EQ(Inbound(BuildFrame(FromServer(kAck, 1000))), kSent);
  EXPECT_EQ(AckSeenByClient(), 1000u);

  // The server connects back from port 20 and reaches the client.
  FrameSpec dataSyn = ToLine(6, 20, 50007);
  dataSyn.tcpFlags = kSyn;
  ASSERT_EQ(Inbound(BuildFrame(dataSyn)), kSent);
  EXPECT_EQ(FrameDestination(LastFrame()), client);
  EXPECT_EQ(FrameDestinationPort(LastFrame()), 1025);
}

TEST_F(FtpTest, ACommandSentAgainChangesNothingMore) {
  OpenControl();
  FrameSpec port = Control(kAck | kPsh, 1000, "PORT 10,0,0,5,4,1\r\n");
  ASSERT_EQ(Outbound(BuildFrame(port)), kSent);
  ASSERT_EQ(Outbound(BuildFrame(port)), kSent);  // retransmitted
  EXPECT_EQ(LastFrame(), AsSent(port, 1000, "PORT 203,0,113,133,195,87\r\n"));
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).seqDelta, 8);
  // One control session, five others and one data session make 7. The retransmission opened
  // nothing new and did not add 8 a second time.
  EXPECT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 7);

  // A second command for the same client port reuses the data session and
  // adds its own growth.
  FrameSpec again = Control(kAck | kPsh, 1019, "PORT 10,0,0,5,4,1\r\n");
  ASSERT_EQ(Outbound(BuildFrame(again)), kSent);
  EXPECT_EQ(LastFrame(), AsSent(again, 1027, "PORT 203,0,113,133,195,87\r\n"));
  // The second command's 8 bytes of growth add to the first's, giving 16.
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).seqDelta, 16);
  EXPECT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 7);
}

TEST_F(FtpTest, AShorterCommandShortensTheSegment) {
  OpenControl();
  FrameSpec port = Control(kAck | kPsh, 1000, "PORT 10,0,0,5,255,255\r\n");  // port 65535
  port.src = client;
  // The 23-byte command grows to 27 bytes, so the delta is 4. The announced port is the line's
  // 50007, not the client's 65535.
  ASSERT_EQ(Outbound(BuildFrame(port)), kSent);
  EXPECT_EQ(LastFrame(), AsSent(port, 1000, "PORT 203,0,113,133,195,87\r\n"));
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).seqDelta, 4);

  // Longer client address than line address: the command shrinks, and no
  // byte the client did not send reaches the server.
  SetLine(0, Ip("1.2.3.4"), kLine0Adapter, line0Mac, gateway0, 1500, dns1, dns2);
  FrameSpec shorter = Control(kAck | kPsh, 1023, "PORT 10,0,0,5,255,254\r\n");
  ASSERT_EQ(Outbound(BuildFrame(shorter)), kSent);
  FrameSpec expected = OnLine0(shorter, 50001);
  expected.src = Ip("1.2.3.4");
  // 1023 = 1000 + 23, shifted up by the earlier delta of 4 to 1027.
  expected.seq = 1027;
  // Client port 65534 differs from the earlier 65535, so another data session is opened and
  // announced as 195,88, which is 50008.
  expected.payload = Payload("PORT 1,2,3,4,195,88\r\n");
  EXPECT_EQ(LastFrame(), BuildFrame(expected));
  // The 23-byte command shrinks to 21 bytes, which takes 2 off the delta.
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).seqDelta, 4 - 2);
}

TEST_F(FtpTest, WhatFollowsTheCommandInTheSegmentIsKept) {
  OpenControl();
  FrameSpec port = Control(kAck | kPsh, 1000, "PORT 10,0,0,5,4,1\r\nNOOP\r\n");
  ASSERT_EQ(Outbound(BuildFrame(port)), kSent);
  EXPECT_EQ(LastFrame(), AsSent(port, 1000, "PORT 203,0,113,133,195,87\r\nNOOP\r\n"));
}

TEST_F(FtpTest, CommandsThatAreNotForUsPassUnchanged) {
  OpenControl();
  const char* texts[] = {
      "PORT 10,0,0,5,4\r\n",        // a field missing
      "PORT 10,0,0,5,1025,1\r\n",   // a field too long
      "PORT 10,0,0,9,4,1\r\n",      // another host's address
      "PORTABLE\r\n",
  };
  uint32_t seq = 1000;
  for (const char* text : texts) {
    FrameSpec segment = Control(kAck | kPsh, seq, text);
    ASSERT_EQ(Outbound(BuildFrame(segment)), kSent) << text;
    EXPECT_EQ(LastFrame(), AsSent(segment, seq, text)) << text;
    // Each unchanged segment follows the previous one in sequence space.
    seq += static_cast<uint32_t>(std::string(text).size());
  }
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).seqDelta, 0);
  // No data session was opened, leaving the control session plus five others.
  EXPECT_EQ(translator_->Sessions().Tcp().TotalSessionCount(), 6);
}

TEST_F(FtpTest, ALanServersDataSessionFollowsTheLatestClientPort) {
  FrameSpec first = FromHost(6, 20, 3333, Ip("198.18.3.3"));
  first.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(first)), kSent);
  FrameSpec second = FromHost(6, 20, 4444, Ip("198.18.3.3"));
  second.tcpFlags = kSyn;
  ASSERT_EQ(Outbound(BuildFrame(second)), kSent);
  // The second SYN from the same LAN address and port 20 reuses slot 1 and replaces its remote
  // port.
  EXPECT_EQ(translator_->Sessions().Tcp().At(1).remotePort, 4444);
  FrameSpec old = ToLine(6, 3333, 50001, Ip("198.18.3.3"));
  old.tcpFlags = kAck;
  // The former remote port no longer matches slot 1.
  EXPECT_EQ(Inbound(BuildFrame(old)), kDropped);
  FrameSpec latest = ToLine(6, 4444, 50001, Ip("198.18.3.3"));
  latest.tcpFlags = kSyn | kAck;
  EXPECT_EQ(Inbound(BuildFrame(latest)), kSent);
}

}  // namespace
}  // namespace zr::nat::test
