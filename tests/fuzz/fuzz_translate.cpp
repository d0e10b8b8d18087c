// Feeds dispatch and the translation handlers behind it with whatever the
// fuzzer makes of packets: an input is a run of packets, each with a byte
// that picks where it came in (the LAN or a line, kind 7 or 8, a frame
// length that lies, a checksum the capture left unfinished) and a byte for
// the clock, then a length-prefixed frame.
// One engine lives through all inputs, so sessions opened by one packet
// meet the others.
//
// What must hold whatever the input: no read or write past the slot (the
// sanitizers watch), every frame sent is an IPv4 frame that fits its record
// and whose header lengths agree with it, and the session counters agree
// with the key nodes in use.
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/NaptRuleFile.h"
#include "nat/core/Dispatch.h"
#include "nat/core/fake_driver_link.h"
#include "nat/translate/NatTranslator.h"
#include "platform/clock/fake_clock.h"
#include "platform/registry/fake_registry.h"
#include "platform/registry/Registry.h"

namespace {

using namespace zr;
using namespace zr::nat;

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

struct World {
  std::string dir;
  FakeRegistry registry;
  FakeDriverLink driver;
  FakeClock clock{0xFFFF0000u};  // the tick wraps during a run
  SessionTimeouts timeouts;
  ScheduleClock schedule;
  policy::IpMacBinding binding;
  policy::DnatServerTable servers;
  std::unique_ptr<NatTranslator> translator;
  std::unique_ptr<Dispatcher> dispatcher;

  World() {
    char tmpl[] = "/tmp/zr-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    dir += "/";
    SetProcessRegistry(&registry);
    (void)registry.SetValue(kConsoleKey, "inipath", RegValue::String(dir + "ZRCtrl.ini"));
    std::string ini = "[CtrSysinfo]\r\n";
    for (int n = 1; n <= 4; ++n) {
      ini += "DownloadBankWidth" + std::to_string(n) + "=1\r\nVpnBandwidth" + std::to_string(n) + "=1\r\nMtu" +
             std::to_string(n) + "=0\r\n";
    }
    ini += "LanAdpterDeviceName=lan0\r\nWanAdpterDeviceName=wan0\r\nWanAdpterDeviceName2=wan1\r\nnIfUsed2=1\r\n";
    ini += "LanIP=" + std::to_string(Ip(192, 0, 2, 1)) + "\r\nLanIPmask=" + std::to_string(Ip(255, 255, 255, 0)) + "\r\n";
    std::ofstream(dir + "ZRCtrl.ini") << ini;

    console::NaptRuleFile rules;
    console::PortMapRecord web;
    web.externalFirst = 8080;
    web.externalLast = 8081;
    web.internalFirst = 80;
    web.internalLast = 81;
    web.server = Ip(192, 0, 2, 80);
    web.deviceName = "wan0";
    rules.records.push_back(web);
    web.protocol = console::napt::kProtocolUdp;
    web.deviceName = "wan1";
    rules.records.push_back(web);
    auto bytes = console::WriteNaptRuleFile(rules);
    std::ofstream(dir + std::string(console::kNaptRuleFileName), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));

    driver.adapters = {{"lan0", {Ip(192, 0, 2, 1)}}};
    if (driver.LoadConfig() != 0) abort();
    LineBindings& b = driver.Bindings();
    b.lanAdapter = 2;
    b.lanMtu = 1500;
    b.lanBoundIp = Ip(192, 0, 2, 1);
    b.lanBoundMask = Ip(255, 255, 255, 0);
    const uint32_t lines[2] = {Ip(203, 0, 113, 133), Ip(198, 51, 100, 7)};
    const uint16_t mtus[2] = {1400, 576};
    for (int i = 0; i < 2; ++i) {
      b.lineIp[i] = htonl(lines[i]);
      b.lineAdapter[i] = 10 + i;
      b.lineMtu[i] = mtus[i];
      b.lineDns1[i] = htonl(Ip(198, 51, 100, 53));
      b.lineDns2[i] = i == 0 ? htonl(Ip(198, 51, 100, 54)) : 0;
    }
    translator = std::make_unique<NatTranslator>(driver, clock, binding, servers, timeouts, schedule);
    DriverRuleArrays arrays;
    translator->BeginRun(arrays);
    servers.SetResolved(Ip(192, 0, 2, 80), {2, 0, 0x5e, 0, 0x53, 0x80});
    dispatcher = std::make_unique<Dispatcher>(driver, *translator, clock);
  }
};

void CheckSent(const std::vector<FakeDriverLink::SentFrame>& sent) {
  for (const auto& s : sent) {
    const auto& f = s.frame;
    if (f.size() < 14 + 20 || f.size() > kSlotRecordCapacity - kRecordHeaderSize) abort();
    const uint8_t* ip = f.data() + 14;
    const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t total = LoadBe16(ip + 2);
    if ((ip[0] >> 4) != 4 || header < 20 || total < header || total > f.size() - 14) abort();
  }
}

void CheckCounts(const SessionTables& tables) {
  for (const SessionTable* t : {&tables.Tcp(), &tables.Udp(), &tables.Icmp()}) {
    if (static_cast<uint32_t>(t->TotalSessionCount()) != t->Size() - t->FreeNodes()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  NatTranslator& nat = *world.translator;
  std::vector<uint8_t> slot(kSlotRecordCapacity);
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t cell = data[at];
    const uint8_t time = data[at + 1];
    const size_t length = std::min<size_t>(LoadLe16(data + at + 2), size - at - 4);
    at += 4;
    if (time & 0x80) world.clock.Advance((time & 0x7F) * 1000u);
    if (time & 0x40) nat.SweepIdle(world.clock.TickMs());
    if ((time & 0x3F) == 0x3F) nat.FlushLineSessions(time & 1);

    std::fill(slot.begin(), slot.end(), 0);
    PacketRecord record(slot.data(), slot.size());
    const size_t frame = std::min(length, slot.size() - kRecordHeaderSize);
    std::memcpy(slot.data() + kRecordHeaderSize, data + at, frame);
    at += length;
    // Now and then a frame length that claims more than was received (the
    // reader never hands over one longer than its slot).
    const size_t claimed = cell & 0x80 ? frame + (cell & 0x70) * 16u : frame;
    record.SetFrameLength(static_cast<uint32_t>(std::min(claimed, slot.size() - kRecordHeaderSize)));
    record.SetAdapter(cell & 0x08 ? 10 + (cell & 1) : 2);
    record.SetKind(cell & 0x04 ? kKindPortMap : kKindOrdinary);
    if (cell & 0x02) record.SetOffload(kOffloadChecksumPartial);
    world.dispatcher->Dispatch(record);
    CheckSent(world.driver.sent);
    world.driver.sent.clear();
  }
  CheckCounts(nat.Sessions());
  return 0;
}
