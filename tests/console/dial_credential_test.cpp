#include "console/DialCredential.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace zr::console {
namespace {

// The key text folds into the DES key byte by byte: eight characters give
// the key as they stand.
const std::string kTextOfKey133457799BBCDFF1 = "\x13\x34\x57\x79\x9b\xbc\xdf\xf1";

TEST(DialCredential, DesKnownAnswerThroughTheKeyText) {
  // The classic DES example: key 133457799BBCDFF1, 0123456789ABCDEF -> 85E813540F0AB405.
  EXPECT_EQ(EncipherCredential("\x01\x23\x45\x67\x89\xab\xcd\xef", kTextOfKey133457799BBCDFF1), "85e813540f0ab405");
  EXPECT_EQ(DecipherCredential("85e813540f0ab405", kTextOfKey133457799BBCDFF1), "\x01\x23\x45\x67\x89\xab\xcd\xef");
}

TEST(DialCredential, AnyFoldedKeyDecipersAsDesDoes) {
  // No key text folds to the all-zero key, a weak DES key: it is used all
  // the same (0000000000000000 enciphers 0 to 8CA64DE9C1B123A7), and the
  // parity bit of each key byte plays no part.
  EXPECT_EQ(EncipherCredential(std::string(8, '\0'), ""), "8ca64de9c1b123a7");
  EXPECT_EQ(EncipherCredential("secret", "\x01\x01\x01\x01\x01\x01\x01\x01"), EncipherCredential("secret", ""));
  const std::string parityFlipped = "\x12\x35\x56\x78\x9a\xbd\xde\xf0";
  EXPECT_EQ(DecipherCredential("85e813540f0ab405", parityFlipped), "\x01\x23\x45\x67\x89\xab\xcd\xef");
}

TEST(DialCredential, KeyTextFoldsIntoEightBytes) {
  auto key = DialKeyFromText("ABCDEFGHIJ");
  EXPECT_EQ(key[0], 'A' ^ 'I');
  EXPECT_EQ(key[1], 'B' ^ 'J');
  EXPECT_EQ(key[2], 'C');
  EXPECT_EQ(key[7], 'H');
  EXPECT_EQ(DialKeyFromText(""), (std::array<uint8_t, 8>{}));
}

TEST(DialCredential, DecodingFollowsTheDialersRules) {
  const std::string key = "k3yText!";
  std::string sealed = EncipherCredential("secret-password", key);  // 15 bytes: two blocks
  ASSERT_EQ(sealed.size(), 32u);
  EXPECT_EQ(DecipherCredential(sealed, key), "secret-password");
  // A 17th character is ignored; a trailing partial block too.
  EXPECT_EQ(DecipherCredential(sealed.substr(0, 16) + "f", key), "secret-p");
  // Upper-case digits count as 0, so the block deciphers to something else.
  std::string upper = sealed.substr(0, 16);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_NE(upper, sealed.substr(0, 16)) << "this block has letters to raise";
  EXPECT_NE(DecipherCredential(upper, key), "secret-p");
  EXPECT_EQ(EncipherCredential("", key), "");
  EXPECT_NE(EncipherCredential("secret", "other!!!"), EncipherCredential("secret", key));
}

TEST(DialCredential, KeyTextComesFromTheFirstLineOfItsFile) {
  char path[] = "/tmp/zr_dial_key_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "k3yText!\r\nignored\n", 18), 18);
  close(fd);
  auto key = ReadDialKeyText(path);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(*key, "k3yText!");
  std::ofstream(path, std::ios::trunc) << "\n";
  EXPECT_FALSE(ReadDialKeyText(path));
  unlink(path);
  EXPECT_FALSE(ReadDialKeyText(path));
}

}  // namespace
}  // namespace zr::console
