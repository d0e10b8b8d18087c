/*
 * Tests ReadDialConfig and ReadEntryCredentials against a fake registry: the dial key's AutoDial
 * value, its dial0 to dial3 entry names, and each entry's user and password under its own subkey.
 * Both readers create their key when it is missing. ReadDialConfig fills a DialConfig that the
 * caller owns and leaves it unchanged when the registry read fails. ReadEntryCredentials refuses
 * values it cannot take with an EINVAL error.
 */
#include "dialer/DialConfig.h"

#include <gtest/gtest.h>

#include "platform/registry/fake_registry.h"

namespace zr::dial {
namespace {

// The subkey of entry isp1, joined to the dial key with a backslash.
const std::string kEntryKey = std::string(kDialKey) + "\\isp1";

TEST(DialConfig, SettingsComeFromTheDialKeyWhichIsCreatedWhenMissing) {
  FakeRegistry r;
  DialConfig c;
  // An empty registry reads successfully, gets the dial key created, and yields AutoDial off with
  // four empty slots.
  ASSERT_TRUE(ReadDialConfig(r, c));
  EXPECT_TRUE(r.KeyExists(kDialKey));
  EXPECT_FALSE(c.autoDial);
  EXPECT_EQ(c.slots, (std::array<std::string, 4>{}));

  ASSERT_TRUE(r.SetValue(kDialKey, "AutoDial", RegValue::Dword(7)));
  ASSERT_TRUE(r.SetValue(kDialKey, "dial0", RegValue::String("isp1")));
  ASSERT_TRUE(r.SetValue(kDialKey, "DIAL2", RegValue::String("isp3")));  // names compare without case
  ASSERT_TRUE(r.SetValue(kDialKey, "dial3", RegValue::Dword(1)));        // no text: no entry
  ASSERT_TRUE(ReadDialConfig(r, c));
  // AutoDial 7 counts as on, as any nonzero four-byte value does.
  EXPECT_TRUE(c.autoDial);
  EXPECT_EQ(c.slots, (std::array<std::string, 4>{"isp1", "", "isp3", ""}));
}

TEST(DialConfig, AutoDialIsReadAsFourBytes) {
  // Only the first four bytes of a value count: a shorter raw value or a text value reads as off,
  // whatever it holds.
  struct Case {
    RegValue value;
    bool autoDial;
  } cases[] = {
      {RegValue::Dword(0), false},
      {RegValue::Dword(0x100), true},
      {RegValue::Raw({0, 0, 0, 0, 1}), false},  // only the first four count
      {RegValue::Raw({0, 0, 1, 0}), true},
      {RegValue::Raw({1}), false},  // too short to hold a DWORD
      {RegValue::String("1"), false},
  };
  for (const Case& c : cases) {
    FakeRegistry r;
    ASSERT_TRUE(r.SetValue(kDialKey, "AutoDial", c.value));
    DialConfig config;
    ASSERT_TRUE(ReadDialConfig(r, config));
    EXPECT_EQ(config.autoDial, c.autoDial);
  }
}

TEST(DialConfig, AFailedReadKeepsThePreviousSettings) {
  FakeRegistry r;
  ASSERT_TRUE(r.SetValue(kDialKey, "AutoDial", RegValue::Dword(1)));
  ASSERT_TRUE(r.SetValue(kDialKey, "dial1", RegValue::String("isp2")));
  DialConfig c;
  ASSERT_TRUE(ReadDialConfig(r, c));
  // From here on, registry reads fail with this EINVAL error.
  r.FailWith(MakeError(EINVAL, "registry.reg line 3: not a key or value line"));
  Status s = ReadDialConfig(r, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, EINVAL);
  // The failed read left the values from the earlier read in `c`.
  EXPECT_TRUE(c.autoDial);
  EXPECT_EQ(c.slots[1], "isp2");
}

TEST(DialConfig, CredentialsAreTextOfAtMost255Characters) {
  FakeRegistry r;
  // With no subkey yet, the read succeeds with an empty user and password and creates the subkey.
  auto empty = ReadEntryCredentials(r, "isp1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->user, "");
  EXPECT_EQ(empty->password, "");
  EXPECT_TRUE(r.KeyExists(kEntryKey));

  // Every length from 0 to 255 is returned as it was written.
  for (size_t length : {0, 16, 17, 255}) {
    ASSERT_TRUE(r.SetValue(kEntryKey, "user", RegValue::String(std::string(length, 'a'))));
    ASSERT_TRUE(r.SetValue(kEntryKey, "password", RegValue::String(std::string(length, 'b'))));
    auto c = ReadEntryCredentials(r, "isp1");
    ASSERT_TRUE(c) << length;
    EXPECT_EQ(c->user.size(), length);
    EXPECT_EQ(c->password, std::string(length, 'b'));
  }
  // What the console never writes would decode to a wrong credential.
  for (RegValue bad : {RegValue::String(std::string(256, 'a')), RegValue::String(std::string(300, 'a')),
                       RegValue::Dword(1), RegValue::Raw({1, 2})}) {
    // A text value of 256 or more characters, or a value that is not text, is refused with EINVAL.
    ASSERT_TRUE(r.SetValue(kEntryKey, "password", bad));
    auto c = ReadEntryCredentials(r, "isp1");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, EINVAL);
  }
}

}  // namespace
}  // namespace zr::dial
