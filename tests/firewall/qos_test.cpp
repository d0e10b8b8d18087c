// The QoS settings: every key's rule and default, the rule lists, and the
// calls each bound line gets.
#include <gtest/gtest.h>

#include <optional>

#include "base/Bytes.h"
#include "firewall/Qos.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::FirewallTest;
using test::kWan1;
using test::kWan2;

// Builds a rule record whose level holds the tag, so a test can find each record again after it
// has passed through the rule files and the list sent to the library. The enabled flag is stored
// as 1 or 0.
console::QosRuleRecord QosRule(uint8_t tag, bool enabled = true) {
  console::QosRuleRecord r;
  r.name = "rule " + std::to_string(tag);
  r.enabled = enabled ? 1 : 0;
  r.entry.level = tag;  // a mark to tell the entries apart
  return r;
}

class QosTest : public FirewallTest {
 protected:
  // Every test starts from an enabled QoS file and an empty sending rule file, so a load succeeds
  // unless a test changes one of them.
  void SetUp() override {
    FirewallTest::SetUp();
    WriteQosIni("true");
    WriteQosRules(false, {});
  }
  // By default the first two lines are bound to kWan1 and kWan2 and the other two to nothing. This
  // is why most loads make two rounds of library calls.
  uint32_t Load(std::array<uint32_t, 4> adapters = {kWan1, kWan2, 0, 0}) { return qos.LoadQos(adapters); }
  // Reads the fixed-size prorate block from the bytes of a recorded call, which must hold at least
  // kProrateBlockSize bytes.
  ProrateBlock BlockOf(const PacketCall& c) {
    return DecodeProrateBlock(std::span<const uint8_t, kProrateBlockSize>(c.bytes.data(), kProrateBlockSize));
  }
  QosRuleList ListOf(const PacketCall& c) {
    return DecodeQosRuleList(std::span<const uint8_t, kQosRuleListSize>(c.bytes.data(), kQosRuleListSize));
  }
  // Built on the fixture's packet fake, so each call it makes to the library is recorded there for
  // the tests to inspect.
  Qos qos{packet};
};

// Each case sets or removes one CtrSysinfo key, loads, and reads back one setting. Bandwidths are
// kept at 80 percent: 1000 gives 800, and 4294967295 gives 3435973836. A missing key, 0 or 1 all
// give 2048. FreePacket outside 40 to 100 gives 40, SendQueue above 200 gives 80, a negative Qos-P
// gives 100 and a BASENUMBER of 0 gives 1000.
TEST_F(QosTest, KeysTheirLimitsAndDefaults) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: missing
    std::function<uint64_t(const QosSettings&)> read;
    uint64_t want;
  } cases[] = {
      {"DownloadBankWidth1", "1000", [](auto& s) { return s.lineBandwidth[0]; }, 800},
      {"DownloadBankWidth1", nullptr, [](auto& s) { return s.lineBandwidth[0]; }, 2048},
      {"DownloadBankWidth1", "1", [](auto& s) { return s.lineBandwidth[0]; }, 2048},
      {"DownloadBankWidth1", "0", [](auto& s) { return s.lineBandwidth[0]; }, 2048},
      {"DownloadBankWidth1", "4294967295", [](auto& s) { return s.lineBandwidth[0]; }, 3435973836u},
      {"FreePacket", "39", [](auto& s) { return s.freePacket; }, 40},
      {"FreePacket", "101", [](auto& s) { return s.freePacket; }, 40},
      {"FreePacket", "100", [](auto& s) { return s.freePacket; }, 100},
      {"SendQueue", "201", [](auto& s) { return s.sendQueue; }, 80},
      {"SendQueue", "200", [](auto& s) { return s.sendQueue; }, 200},
      {"Qos-P", "-5", [](auto& s) { return static_cast<uint64_t>(s.qosP); }, 100},
      {"Qos-I", "150", [](auto& s) { return static_cast<uint64_t>(s.qosI); }, 150},
      {"BASENUMBER", "0", [](auto& s) { return s.baseNumber; }, 1000},
      {"BASENUMBER", "500", [](auto& s) { return s.baseNumber; }, 500},
  };
  for (const Case& c : cases) {
    if (c.value) {
      Set("CtrSysinfo", c.key, c.value);
    } else {
      Unset("CtrSysinfo", c.key);
    }
    WriteIni();
    ASSERT_EQ(Load(), kQosOk) << c.key;
    EXPECT_EQ(c.read(qos.Settings()), c.want) << c.key << "=" << (c.value ? c.value : "(missing)");
    // Removing the key again keeps one case from leaking into the next.
    Unset("CtrSysinfo", c.key);
  }
}

// Each share is the base number divided by its level's scale: 1000/1=1000, 1000/4=250 and
// 1000/3=333. Level 4 has no scale and gets 0.
TEST_F(QosTest, SharesFromScalesAndAScaleOfZeroKeepsTheLastShare) {
  Set("PRIORITY_LEAVEL", "Leavel1Scale", "1");
  Set("PRIORITY_LEAVEL", "Leavel2Scale", "4");
  Set("PRIORITY_LEAVEL", "Leavel3Scale", "3");
  WriteIni();
  ASSERT_EQ(Load(), kQosOk);
  EXPECT_EQ(qos.Settings().share, (std::array<uint32_t, 4>{1000, 250, 333, 0}));
  // With a scale of 0 there is nothing to divide by, so the share stays at 250 from the previous
  // load while the scale itself becomes 0. Both values reach the library's block in that form.
  Set("PRIORITY_LEAVEL", "Leavel2Scale", "0");
  WriteIni();
  ASSERT_EQ(Load(), kQosOk);
  EXPECT_EQ(qos.Settings().share[1], 250u);
  EXPECT_EQ(qos.Settings().scale[1], 0u);
  auto block = BlockOf(packet.CallsOf("SetQOSProrate").back());
  EXPECT_EQ(block.levels[1].index, 1u);
  EXPECT_EQ(block.levels[1].scale, 0u);
  EXPECT_EQ(block.levels[1].share, 250u);
  EXPECT_EQ(block.levels[0].baseNumber, 1000u);
}

// Bandwidths 10000 and 2000 become 8000 and 1600 after the 80 percent cut. Each bound line gets a
// clear, a prorate block and a rule list, in that order, all inside one begin/end pair.
TEST_F(QosTest, EachBoundLineGetsClearProrateAndRulesBetweenTheTraces) {
  Set("CtrSysinfo", "DownloadBankWidth1", "10000");
  Set("CtrSysinfo", "DownloadBankWidth2", "2000");
  WriteIni();
  ASSERT_EQ(Load(), kQosOk);
  EXPECT_EQ(packet.Names(),
            (std::vector<std::string>{"BeginQosUpdate", "ClearServiceRule", "SetQOSProrate", "SetQosServiceRule",
                                      "ClearServiceRule", "SetQOSProrate", "SetQosServiceRule", "EndQosUpdate"}));
  EXPECT_EQ(packet.CallsOf("EndQosUpdate")[0].value, 1u);  // complete
  auto blocks = packet.CallsOf("SetQOSProrate");
  EXPECT_EQ(BlockOf(blocks[0]).adapter, kWan1);
  EXPECT_EQ(BlockOf(blocks[0]).bandwidth, 8000u);
  EXPECT_EQ(BlockOf(blocks[1]).bandwidth, 1600u);
  EXPECT_EQ(BlockOf(blocks[0]).fixed30, 30u);
  // Codes 111 and 222 are logged around each line's calls, once per bound line, and every such log
  // line names the Qos file.
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{111, 222, 111, 222}));
  for (const auto& line : ErrorLines()) EXPECT_NE(line.find("file name:Qos,"), std::string::npos);
}

// "false", "no" and an empty value all disable shaping. The lines still have their rules cleared
// but get no prorate block and no rule list.
TEST_F(QosTest, DisabledLinesOnlyLoseTheirRules) {
  for (const char* text : {"false", "no", ""}) {
    WriteQosIni(text);
    packet.ClearCalls();
    ASSERT_EQ(Load(), kQosOk);
    EXPECT_EQ(packet.Names(), (std::vector<std::string>{"BeginQosUpdate", "ClearServiceRule", "ClearServiceRule",
                                                        "EndQosUpdate"}))
        << text;
  }
  ::unlink((dir + "QosBWAD.ini").c_str());
  // With QosBWAD.ini removed, the lines are treated as disabled: two clears and no prorate.
  packet.ClearCalls();
  ASSERT_EQ(Load(), kQosOk);
  EXPECT_EQ(packet.CallsOf("ClearServiceRule").size(), 2u);
  EXPECT_EQ(packet.CallsOf("SetQOSProrate").size(), 0u);
  // "Yes" in capitals still enables both lines.
  WriteQosIni("Yes");
  packet.ClearCalls();
  ASSERT_EQ(Load(), kQosOk);
  EXPECT_EQ(packet.CallsOf("SetQOSProrate").size(), 2u);
}

TEST_F(QosTest, DialUpLinesShareTheirSummedBandwidth) {
  Set("CtrSysinfo", "WanAdpter", "TARVEXS_NDIS_WAN_ADAPTER");
  Set("CtrSysinfo", "WanAdpter2", "TARVEXS_NDIS_WAN_ADAPTER");
  Set("CtrSysinfo", "DownloadBankWidth1", "1000");
  Set("CtrSysinfo", "DownloadBankWidth2", "2000");
  Set("CtrSysinfo", "WanAdpter3", "TARVEXS_NDIS_WAN_ADAPTER");  // not in use: not counted
  Set("CtrSysinfo", "DownloadBankWidth3", "5000");
  WriteIni();
  ASSERT_EQ(Load({0x80000001, 0x80000001, 0, 0}), kQosOk);
  auto blocks = packet.CallsOf("SetQOSProrate");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(BlockOf(blocks[0]).bandwidth, 2400u);
  EXPECT_EQ(BlockOf(blocks[1]).bandwidth, 2400u);

  // "PPP Adapter." binds as a dial-up line but is shaped on its own bandwidth.
  Set("CtrSysinfo", "WanAdpter2", "PPP Adapter.");
  WriteIni();
  packet.ClearCalls();
  ASSERT_EQ(Load({0x80000001, 0x80000001, 0, 0}), kQosOk);
  blocks = packet.CallsOf("SetQOSProrate");
  EXPECT_EQ(BlockOf(blocks[0]).bandwidth, 800u);
  EXPECT_EQ(BlockOf(blocks[1]).bandwidth, 1600u);

  // Four huge lines: the sum stops at the largest bandwidth the block holds.
  for (int line = 1; line <= 4; ++line) {
    Set("CtrSysinfo", "WanAdpter" + (line == 1 ? std::string() : std::to_string(line)), "TARVEXS_NDIS_WAN_ADAPTER");
    Set("CtrSysinfo", "DownloadBankWidth" + std::to_string(line), "4294967295");
    if (line > 1) Set("CtrSysinfo", "nIfUsed" + std::to_string(line), "1");
  }
  WriteIni();
  packet.ClearCalls();
  ASSERT_EQ(Load({0x80000001, 0, 0, 0}), kQosOk);
  // Four bandwidths of 3435973836 each would overflow 32 bits, so the sum is held at 0xFFFFFFFF
  // instead of wrapping.
  EXPECT_EQ(BlockOf(packet.CallsOf("SetQOSProrate")[0]).bandwidth, 0xFFFFFFFFu);
}

// The disabled record 9 is dropped. The receiving rules are placed after all the sending rules
// except the last one, giving tags 1, 2, 4, 5, 3, and the receiving entries carry 0x80 in their
// flags byte.
TEST_F(QosTest, ListOrderAndTheReceivingBit) {
  WriteQosRules(false, {QosRule(1), QosRule(9, false), QosRule(2), QosRule(3)});
  WriteQosRules(true, {QosRule(4), QosRule(5)});
  ASSERT_EQ(Load({kWan1, 0, 0, 0}), kQosOk);
  auto list = ListOf(packet.CallsOf("SetQosServiceRule")[0]);
  EXPECT_EQ(list.adapter, kWan1);
  ASSERT_EQ(list.entries.size(), 5u);
  std::vector<int> tags, flags;
  for (const auto& e : list.entries) {
    tags.push_back(e[console::qos::kLevel]);
    flags.push_back(e[console::qos::kFlags]);
  }
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 4, 5, 3}));
  EXPECT_EQ(flags, (std::vector<int>{0, 0, 0x80, 0x80, 0}));

  // With no sending rules the list holds only the two receiving rules, starting with tag 4.
  WriteQosRules(false, {});
  packet.ClearCalls();
  ASSERT_EQ(Load({kWan1, 0, 0, 0}), kQosOk);
  list = ListOf(packet.CallsOf("SetQosServiceRule")[0]);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0][console::qos::kLevel], 4);
}

// 25 sending plus 20 receiving rules make 45, more than the 40 slots a rule list has, so the load
// is refused.
TEST_F(QosTest, MoreThanFortyRulesAreRefusedBeforeTheList) {
  std::vector<console::QosRuleRecord> send(25, QosRule(1)), receive(20, QosRule(2));
  WriteQosRules(false, send);
  WriteQosRules(true, receive);
  EXPECT_EQ(Load(), kQosRefused);
  // The load stops at line 1: the library hears it was not complete, so
  // line 2 keeps what it had.
  EXPECT_EQ(packet.Names(),
            (std::vector<std::string>{"BeginQosUpdate", "ClearServiceRule", "SetQOSProrate", "EndQosUpdate"}));
  // A value of 0 in EndQosUpdate tells the library the update was not complete.
  EXPECT_EQ(packet.CallsOf("EndQosUpdate")[0].value, 0u);
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{111});  // the caller records the 5

  WriteQosRules(true, {});
  // The limit applies to the count that would reach the list: 41 sending rules are refused and 40
  // pass.
  WriteQosRules(false, std::vector<console::QosRuleRecord>(41, QosRule(1)));
  EXPECT_EQ(Load(), kQosRefused);
  WriteQosRules(false, std::vector<console::QosRuleRecord>(40, QosRule(1)));
  EXPECT_EQ(Load(), kQosOk);
}

TEST_F(QosTest, ARefusingLineStopsTheLoad) {
  // The fake answers 0, a refusal, only to the prorate call for kWan1; every other call succeeds.
  packet.answer = [](const PacketCall& c) { return c.name == "SetQOSProrate" && c.adapter == kWan1 ? 0u : 1u; };
  EXPECT_EQ(Load(), kQosRefused);
  EXPECT_EQ(packet.CallsOf("SetQOSProrate").size(), 1u);  // line 2 is not tried
  // Now every clear is refused. ApplyQos then reports kApplyNoAdapter for adapter 0 and
  // kApplyClearFailed for kWan1.
  packet.answer = [](const PacketCall& c) { return c.name == "ClearServiceRule" ? 0u : 1u; };
  packet.ClearCalls();
  EXPECT_EQ(Load(), kQosRefused);
  EXPECT_EQ(qos.ApplyQos(0, 100), kApplyNoAdapter);
  EXPECT_EQ(qos.ApplyQos(kWan1, 100), kApplyClearFailed);
}

// A sending file that does not read leaves everything as the last load
// gave it: nothing reaches the library, the rules of the last load stay.
TEST_F(QosTest, ABadSendingFileChangesNothing) {
  // Two sending rules are loaded first, so each case can check that they survive.
  WriteQosRules(false, {QosRule(1), QosRule(2)});
  ASSERT_EQ(Load(), kQosOk);
  const std::string send = dir + "GQosRule.rul";
  const std::string good = test::ReadFile(send);
  std::string wrongSignature = good;
  // Changing the first byte is enough to fail the signature check.
  wrongSignature[0] = 0x45;
  std::string longCount = good;
  // The header's count at offset 4 is raised to 3 while the file holds only two records.
  StoreLe32(reinterpret_cast<uint8_t*>(longCount.data()) + 4, 3);
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"wrong signature", wrongSignature},
      {"cut in the header", good.substr(0, 6)},
      {"cut inside a record", good.substr(0, 8 + 184 + 90)},
      {"a count beyond the records", longCount},
  };
  // The file is an 8-byte header followed by 184-byte records. So 6 bytes end inside the header,
  // and 8 + 184 + 90 ends partway through the second record.
  for (const Case& c : cases) {
    ::unlink(send.c_str());
    if (c.bytes) test::WriteFile(send, *c.bytes);
    packet.ClearCalls();
    log->Clear();
    // Every case fails with kQosNoConfig before any library call, logs the same line, and leaves
    // SendRules holding the two earlier records.
    EXPECT_EQ(Load(), kQosNoConfig) << c.what;
    EXPECT_TRUE(packet.Calls().empty()) << c.what;
    EXPECT_TRUE(log->Contains("Load Qos config failed!")) << c.what;
    ASSERT_EQ(qos.SendRules().size(), 2u) << c.what;
    EXPECT_EQ(qos.SendRules()[1][console::qos::kLevel], 2) << c.what;
  }
}

// A missing sending file fails the whole load with no library calls.
TEST_F(QosTest, RuleFilesThatDoNotRead) {
  std::string send = dir + "GQosRule.rul";
  ::unlink(send.c_str());
  EXPECT_EQ(Load(), kQosNoConfig);
  EXPECT_TRUE(packet.Calls().empty());
  EXPECT_TRUE(log->Contains("Load Qos config failed!"));

  // ReadQosRules resolves its file name against the console directory, so the directory must be
  // set before reading directly.
  qos.SetConsoleDir(dir);
  EXPECT_EQ(qos.ReadQosRules("GQosRule.rul", false), kQosFileOpen);
  // An eight-byte header with a signature that does not match gives kQosFileSignature. Two bytes,
  // too short for a header, give kQosFileRead.
  test::WriteFile(send, std::string("\x45\x19\x58\x26\0\0\0\0", 8));
  EXPECT_EQ(qos.ReadQosRules("GQosRule.rul", false), kQosFileSignature);
  test::WriteFile(send, std::string("\x44\x19", 2));
  EXPECT_EQ(qos.ReadQosRules("GQosRule.rul", false), kQosFileRead);
  // A Qos whose console directory was never set returns kQosFileNoDir.
  Qos noDir(packet);
  EXPECT_EQ(noDir.ReadQosRules("GQosRule.rul", false), kQosFileNoDir);

  // Cut inside a record: the direction keeps the rules it had.
  WriteQosRules(true, {QosRule(4)});
  WriteQosRules(false, {QosRule(1)});
  ASSERT_EQ(Load(), kQosOk);
  std::string receive = dir + "GQosRuleRecv.rul";
  std::string bytes = test::ReadFile(receive);
  WriteQosRules(true, {QosRule(6), QosRule(7)});
  // The new two-record file is cut 100 bytes into its second record. The read fails, the receiving
  // rules stay at the single tag 4 from the last load, and at least one notice is raised.
  test::WriteFile(receive, test::ReadFile(receive).substr(0, 8 + 184 + 100));
  EXPECT_EQ(qos.ReadQosRules("GQosRuleRecv.rul", true), kQosFileRead);
  ASSERT_EQ(qos.ReceiveRules().size(), 1u);
  EXPECT_EQ(qos.ReceiveRules()[0][console::qos::kLevel], 4);
  EXPECT_GE(notices.notices.size(), 1u);

  // A count far beyond the records is read up to the end and refused.
  std::string huge = bytes;
  // The copy of the one-record file claims 0xFFFFFFFF records, and reading it fails as a read
  // error.
  StoreLe32(reinterpret_cast<uint8_t*>(huge.data()) + 4, 0xFFFFFFFF);
  test::WriteFile(receive, huge);
  EXPECT_EQ(qos.ReadQosRules("GQosRuleRecv.rul", true), kQosFileRead);

  // A receiving file that cannot be read leaves the last receiving rules.
  ::unlink(receive.c_str());
  packet.ClearCalls();
  // With the receiving file gone the load still succeeds, unlike a missing sending file. The list
  // holds sending tag 1 plus the kept receiving tag 4.
  ASSERT_EQ(Load({kWan1, 0, 0, 0}), kQosOk);
  EXPECT_EQ(ListOf(packet.CallsOf("SetQosServiceRule")[0]).entries.size(), 2u);
}

}  // namespace
}  // namespace zr::fw
