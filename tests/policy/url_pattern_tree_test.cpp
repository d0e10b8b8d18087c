#include "policy/UrlPatternTree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zr::policy {
namespace {

UrlPatternTree TreeOf(const std::vector<std::string>& patterns) {
  UrlPatternTree tree;
  for (const auto& p : patterns) tree.AddUrlPattern(p);
  return tree;
}

TEST(UrlPatternTree, APatternMatchesEveryTextItBegins) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    int match;
  };
  const Case cases[] = {
      {{"abc", "abx"}, "abc", 1},
      {{"abc", "abx"}, "abcdef", 1},
      {{"abc", "abx"}, "abxyz", 1},
      {{"abc", "abx"}, "abd", 0},
      {{"abc", "abx"}, "ab", 0},
      {{"abc", "abx"}, "", 0},
      {{"ABC"}, "abc", 1},  // patterns are stored lower-cased
      {{"ABC"}, "ABC", 0},  // the text is compared as it stands
      {{"blocked.test"}, "blocked.test/", 1},
      {{"blocked.test"}, "blocked.tes", 0},
      {{"blocked.test"}, "www.blocked.test/", 0},
      {{"*.wild.test"}, "*.wild.test/index.html", 1},
      {{"*.wild.test"}, "x.wild.test/", 0},
      {{}, "abc", 0},
      // The shortest pattern on the way decides; longer ones behind it change nothing.
      {{"a", "abc"}, "ab", 1},
      {{"abc", "a"}, "ax", 1},
      // Bytes above 0x7F sort before ASCII (signed order) and still match exactly.
      {{"\xc3\xa9t\xc3\xa9", "zed", "\x80"}, "\xc3\xa9t\xc3\xa9.fr/", 1},
      {{"\xc3\xa9t\xc3\xa9", "zed", "\x80"}, "\x80x", 1},
      {{"\xc3\xa9t\xc3\xa9", "zed", "\x80"}, "\x81", 0},
      {{"\xc3\xa9t\xc3\xa9", "zed", "\x80"}, "zed", 1},
  };
  for (const Case& c : cases) {
    UrlPatternTree tree = TreeOf(c.patterns);
    EXPECT_EQ(tree.MatchUrl(c.text), c.match) << "text \"" << c.text << "\" patterns " << c.patterns.size();
  }
}

TEST(UrlPatternTree, InsertsOncePerCharacterAndRefusesTheEmptyPattern) {
  UrlPatternTree tree;
  EXPECT_EQ(tree.AddUrlPattern(""), 0);
  EXPECT_EQ(tree.NodeCount(), 0u);
  EXPECT_EQ(tree.AddUrlPattern("abc"), 1);
  EXPECT_EQ(tree.AddUrlPattern("ABC"), 1);  // the same pattern again
  EXPECT_EQ(tree.NodeCount(), 3u);
  EXPECT_EQ(tree.AddUrlPattern("abx"), 1);
  EXPECT_EQ(tree.NodeCount(), 4u);
  EXPECT_EQ(tree.MatchUrl("abc"), 1);
}

// Siblings inserted in every order are found: the chain stays sorted.
TEST(UrlPatternTree, SiblingChainStaysOrderedWhateverTheInsertionOrder) {
  const std::vector<std::string> patterns = {"m", "c", "x", "a", "\xff", "z", "d", "\x7f", "b"};
  UrlPatternTree forward = TreeOf(patterns);
  UrlPatternTree backward = TreeOf(std::vector<std::string>(patterns.rbegin(), patterns.rend()));
  for (const auto& p : patterns) {
    EXPECT_EQ(forward.MatchUrl(p + "/"), 1) << p;
    EXPECT_EQ(backward.MatchUrl(p + "/"), 1) << p;
  }
  for (const char* absent : {"e", "y", "\xfe", "0"}) {
    EXPECT_EQ(forward.MatchUrl(absent), 0) << absent;
    EXPECT_EQ(backward.MatchUrl(absent), 0) << absent;
  }
}

// The sealed layout answers as the chains do, and both as the definition:
// some lower-cased pattern begins the text. Patterns and texts are drawn
// from a small alphabet (with bytes above 0x7F) so that they share
// prefixes, runs end inside one another, and texts stop inside runs.
TEST(UrlPatternTree, SealedWalkAnswersAsTheChains) {
  std::mt19937 rng(11);
  const std::string alphabet = "abAB./\x80\xff";
  auto draw = [&](size_t maxLength) {
    std::string s(std::uniform_int_distribution<size_t>(0, maxLength)(rng), 'a');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> patterns;
    const int count = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < count; ++i) patterns.push_back(draw(8));
    UrlPatternTree chains = TreeOf(patterns);
    UrlPatternTree sealed = TreeOf(patterns);
    sealed.Seal();
    ASSERT_TRUE(sealed.Sealed());
    for (int t = 0; t < 50; ++t) {
      const std::string text = draw(10);
      int want = 0;
      for (const auto& p : patterns) {
        if (!p.empty() && !text.empty() && text.compare(0, p.size(), lower(p)) == 0) want = 1;
      }
      ASSERT_EQ(chains.MatchUrl(text), want) << "round " << round << " text " << text;
      ASSERT_EQ(sealed.MatchUrl(text), want) << "round " << round << " text " << text;
    }
  }
  // A pattern added after sealing is found: the tree walks its chains again.
  UrlPatternTree tree = TreeOf({"abc"});
  tree.Seal();
  tree.AddUrlPattern("xyz");
  EXPECT_FALSE(tree.Sealed());
  EXPECT_EQ(tree.MatchUrl("xyz/"), 1);
}

}  // namespace
}  // namespace zr::policy
