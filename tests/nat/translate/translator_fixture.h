// A translator over the fake driver link, with two WAN lines, a console
// directory of its own and a clock the test moves.
//
//   LAN 192.0.2.0/24, gateway 192.0.2.1 (adapter 2), host 192.0.2.5
//   line 0: 203.0.113.133 (adapter 10), DNS 198.51.100.53 and .54
//   line 1: 198.51.100.7 (adapter 11), DNS 198.51.100.53 only
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nat/core/fake_driver_link.h"
#include "nat/translate/NatTranslator.h"
#include "packet_builder.h"
#include "platform/clock/fake_clock.h"
#include "platform/registry/fake_registry.h"
#include "platform/registry/Registry.h"
#include "tests/platform/registry/temp_dir.h"

namespace zr::nat::test {

class TranslatorFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kLanAdapter = 2, kLine0Adapter = 10, kLine1Adapter = 11;
  const uint32_t gatewayLan = Ip("192.0.2.1");
  const uint32_t host = Ip("192.0.2.5");
  const uint32_t line0 = Ip("203.0.113.133");
  const uint32_t line1 = Ip("198.51.100.7");
  const uint32_t dns1 = Ip("198.51.100.53");
  const uint32_t dns2 = Ip("198.51.100.54");
  const uint32_t server = Ip("198.18.0.80");
  const MacAddress hostMac = Mac(5), lanMac = Mac(1), line0Mac = Mac(0x10), line1Mac = Mac(0x11);
  const MacAddress gateway0 = Mac(0x20), gateway1 = Mac(0x21);

  void SetUp() override;
  void TearDown() override;

  // Rewrites the console ini file and loads it into the driver link.
  void WriteIni(const std::string& extraSysinfo = "");
  void SetLine(int line, uint32_t address, uint32_t adapter, MacAddress mac, MacAddress gateway, uint16_t mtu,
               uint32_t firstDns, uint32_t secondDns);
  // Starts a new run of the translator (what the handle thread does).
  DriverRuleArrays Begin();

  // The handlers by direction; the frame's protocol and the kind pick the
  // handler.
  int Handle(const std::vector<uint8_t>& frame, uint32_t adapter, uint32_t kind, bool fromLine);
  int Outbound(const std::vector<uint8_t>& frame, uint32_t kind = kKindOrdinary) {
    return Handle(frame, kLanAdapter, kind, false);
  }
  int Inbound(const std::vector<uint8_t>& frame, uint32_t adapter = kLine0Adapter, uint32_t kind = kKindOrdinary) {
    return Handle(frame, adapter, kind, true);
  }

  // A LAN host's packet and a packet arriving on a line.
  FrameSpec FromHost(uint8_t protocol, uint16_t srcPort, uint16_t dstPort, uint32_t to = 0);
  FrameSpec ToLine(uint8_t protocol, uint16_t srcPort, uint16_t dstPort, uint32_t from = 0, uint32_t lineAddress = 0);

  // The frames the engine should make of them: a LAN packet leaving line 0
  // with its source port (ICMP: identifier) translated to `port`, and a
  // line's packet delivered to the LAN host at `port`.
  FrameSpec OnLine0(FrameSpec s, uint16_t port) const;
  FrameSpec ToHost(FrameSpec s, uint16_t port) const;

  std::vector<FakeDriverLink::SentFrame>& Sent() { return driver_.sent; }
  const std::vector<uint8_t>& LastFrame() { return driver_.sent.back().frame; }

  testing::TempDir dir_;
  FakeRegistry registry_;
  FakeDriverLink driver_;
  FakeClock clock_{100000};
  SessionTimeouts timeouts_;
  ScheduleClock schedule_;
  policy::IpMacBinding binding_;
  policy::DnatServerTable servers_;
  std::unique_ptr<NatTranslator> translator_;
};

}  // namespace zr::nat::test
