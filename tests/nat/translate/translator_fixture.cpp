/*
 * Builds each test's NAT translator over a fake registry, driver link and clock. SetUp registers
 * the ini path, writes and loads the ini, and fills the LAN and two line bindings. Only then does
 * it construct the translator and open a first run. Handle routes a raw frame to one translator
 * handler, and the FrameSpec helpers build the frames sent in and the frames expected out.
 */
#include "translator_fixture.h"

#include <arpa/inet.h>

namespace zr::nat::test {

void TranslatorFixture::SetUp() {
  // The fake registry is installed process-wide before any value is set in it; TearDown clears it
  // again.
  SetProcessRegistry(&registry_);
  ASSERT_TRUE(registry_.SetValue(kConsoleKey, "inipath", RegValue::String(dir_ / "ZRCtrl.ini")).ok());
  WriteIni();
  LineBindings& b = driver_.Bindings();
  b.lanAdapter = kLanAdapter;
  b.lanMac = lanMac;
  b.lanMtu = 1500;
  b.lanBoundIp = gatewayLan;
  b.lanBoundMask = Ip("255.255.255.0");
  SetLine(0, line0, kLine0Adapter, line0Mac, gateway0, 1500, dns1, dns2);
  SetLine(1, line1, kLine1Adapter, line1Mac, gateway1, 1500, dns1, 0);
  schedule_.minute = 10;
  schedule_.second = 20;
  // The translator is built only after the bindings and schedule are filled; Begin then opens a
  // run so each test starts inside one.
  translator_ = std::make_unique<NatTranslator>(driver_, clock_, binding_, servers_, timeouts_, schedule_);
  Begin();
}

void TranslatorFixture::TearDown() { SetProcessRegistry(nullptr); }

void TranslatorFixture::WriteIni(const std::string& extraSysinfo) {
  std::string ini = "[CtrSysinfo]\r\n";
  for (int n = 1; n <= 4; ++n) {
    ini += "DownloadBankWidth" + std::to_string(n) + "=2048\r\n";
    ini += "VpnBandwidth" + std::to_string(n) + "=1024\r\n";
    ini += "Mtu" + std::to_string(n) + "=0\r\n";
  }
  ini += "LanAdpterDeviceName=lan0\r\nWanAdpterDeviceName=wan0\r\nWanAdpterDeviceName2=wan1\r\nnIfUsed2=1\r\n";
  ini += "LanIP=" + std::to_string(gatewayLan) + "\r\nLanIPmask=" + std::to_string(Ip("255.255.255.0")) + "\r\n";
  // Extra keys land in [CtrSysinfo] because they are appended before the [NatCfg] header.
  ini += extraSysinfo;
  ini += "[NatCfg]\r\nFtpListen=21\r\nFtpConnect=20\r\n";
  testing::WriteBytes(dir_ / "ZRCtrl.ini", ini);
  driver_.adapters = {{"lan0", {gatewayLan}}};
  ASSERT_EQ(driver_.LoadConfig(), 0);
}

void TranslatorFixture::SetLine(int line, uint32_t address, uint32_t adapter, MacAddress mac, MacAddress gateway,
                                uint16_t mtu, uint32_t firstDns, uint32_t secondDns) {
  LineBindings& b = driver_.Bindings();
  b.lineIp[line] = htonl(address);
  b.lineAdapter[line] = adapter;
  b.lineMac[line] = mac;
  b.gatewayMac[line] = gateway;
  b.lineMtu[line] = mtu;
  b.lineDns1[line] = htonl(firstDns);
  b.lineDns2[line] = htonl(secondDns);
}

DriverRuleArrays TranslatorFixture::Begin() {
  DriverRuleArrays rules;
  // EXPECT rather than ASSERT: a failed BeginRun is recorded but the rule arrays are still
  // returned.
  EXPECT_TRUE(translator_->BeginRun(rules));
  return rules;
}

int TranslatorFixture::Handle(const std::vector<uint8_t>& frame, uint32_t adapter, uint32_t kind, bool fromLine) {
  TestRecord r(frame, adapter, kind);
  PacketRecord& record = r.Record();
  PacketInfo& info = r.Info();
  NatTranslator& nat = *translator_;
  // Byte 23 is the IPv4 protocol field, at 14 bytes of Ethernet header plus offset 9; 6 is TCP, 17
  // UDP.
  const uint8_t protocol = frame[14 + 9];
  if (kind == kKindPortMap) {
    if (fromLine) return protocol == 6 ? nat.DnatInboundTcp(record, info) : nat.DnatInboundUdp(record, info);
    return protocol == 6 ? nat.DnatReplyTcp(record, info) : nat.DnatReplyUdp(record, info);
  }
  switch (protocol) {
    case 6:
      return fromLine ? nat.InboundTcp(record, info) : nat.OutboundTcp(record, info);
    case 17:
      return fromLine ? nat.InboundUdp(record, info) : nat.OutboundUdp(record, info);
    // Every other protocol, ICMP included, goes to the ICMP handlers.
    default:
      return fromLine ? nat.InboundIcmp(record, info) : nat.OutboundIcmp(record, info);
  }
}

FrameSpec TranslatorFixture::FromHost(uint8_t protocol, uint16_t srcPort, uint16_t dstPort, uint32_t to) {
  FrameSpec s;
  s.ethDst = lanMac;
  s.ethSrc = hostMac;
  s.src = host;
  s.dst = to ? to : server;
  s.protocol = protocol;
  s.srcPort = srcPort;
  s.dstPort = dstPort;
  // The ICMP identifier takes the source port, so one port argument serves TCP, UDP and ICMP
  // echoes.
  s.icmpId = srcPort;
  return s;
}

FrameSpec TranslatorFixture::ToLine(uint8_t protocol, uint16_t srcPort, uint16_t dstPort, uint32_t from,
                                    uint32_t lineAddress) {
  FrameSpec s;
  s.ethDst = line0Mac;
  s.ethSrc = gateway0;
  s.src = from ? from : server;
  s.dst = lineAddress ? lineAddress : line0;
  s.protocol = protocol;
  s.srcPort = srcPort;
  s.dstPort = dstPort;
  // Here the identifier follows the destination port, and type 0 makes the frame an echo reply.
  s.icmpId = dstPort;
  s.icmpType = 0;
  return s;
}

FrameSpec TranslatorFixture::OnLine0(FrameSpec s, uint16_t port) const {
  s.ethDst = gateway0;
  s.ethSrc = line0Mac;
  s.src = line0;
  // Protocol 1 is ICMP: the translated value replaces the identifier instead of a port.
  if (s.protocol == 1) {
    s.icmpId = port;
  } else {
    s.srcPort = port;
  }
  return s;
}

FrameSpec TranslatorFixture::ToHost(FrameSpec s, uint16_t port) const {
  s.ethDst = hostMac;
  s.ethSrc = lanMac;
  s.dst = host;
  if (s.protocol == 1) {
    s.icmpId = port;
  } else {
    s.dstPort = port;
  }
  return s;
}

}  // namespace zr::nat::test
