/*
 * Checks that the Linux ARP probe refuses bad requests: a zero or overlong timeout gives EINVAL
 * and an unknown interface index gives ENODEV. It also checks that the fake probe answers a target
 * on one interface or on any, and counts every probe, answered or not.
 */
#include "platform/arp/ArpProbe.h"

#include <gtest/gtest.h>

#include "platform/arp/fake_arp_probe.h"

namespace zr {
namespace {

TEST(ArpProbeLinux, RefusesBadRequestsBeforeTouchingTheWire) {
  std::unique_ptr<ArpProbe> probe = MakeLinuxArpProbe();
  ArpRequest r;
  r.ifindex = 1;
  r.timeoutMs = 0;
  EXPECT_EQ(probe->Probe(r).error().code, EINVAL);
  r.timeoutMs = 60000;  // would hold the DHCP server for a minute
  EXPECT_EQ(probe->Probe(r).error().code, EINVAL);
  r.timeoutMs = 100;
  r.ifindex = 999999;
  EXPECT_EQ(probe->Probe(r).error().code, ENODEV);
}

TEST(FakeArpProbe, AnswersPerInterfaceOrEverywhere) {
  FakeArpProbe probe;
  // Given with interface 3, this answer only matches requests on ifindex 3. The next one, given
  // without an interface, matches on any.
  probe.Answer(0x0a000002, MacAddress{2, 0, 0, 0, 0, 2}, 3);
  probe.Answer(0x0a000003, MacAddress{2, 0, 0, 0, 0, 3});
  ArpRequest r;
  r.ifindex = 3;
  r.target = 0x0a000002;
  EXPECT_EQ(*probe.Probe(r), (MacAddress{2, 0, 0, 0, 0, 2}));
  r.ifindex = 4;
  EXPECT_EQ(probe.Probe(r).error().code, ETIMEDOUT);
  r.target = 0x0a000003;
  EXPECT_TRUE(probe.Probe(r));
  EXPECT_EQ(probe.ProbeCount(), 3u);
}

}  // namespace
}  // namespace zr
