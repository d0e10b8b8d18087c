// The patterns of one URL list as a character tree, so that the URL filter
// asks "does some pattern of this list begin the URL?" with one walk down
// the tree, whatever the number of patterns: the filter runs on the packet
// path for every web request.
//
// Patterns are stored lower-cased. Every node holds one byte, its first
// child, its next sibling and an end mark (a pattern ends here); the
// children of a node form a chain kept in ascending order of their bytes
// compared as signed 8-bit numbers, so a search gives up at the first
// sibling beyond the byte it looks for. Nodes live in one array and refer
// to each other by index: a tree is a few flat allocations, freed with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zr::policy {

class UrlPatternTree {
 public:
  UrlPatternTree();

  // Inserts the lower-cased pattern: 1 when inserted (also when it was
  // there already), 0 for an empty pattern.
  int AddUrlPattern(std::string_view pattern);

  // 1 when some pattern is a prefix of text (or equals it), else 0. The
  // bytes of text are compared as they stand: an upper-case letter in the
  // text never matches.
  int MatchUrl(std::string_view text) const;

  // Nodes besides the root.
  size_t NodeCount() const { return nodes_.size() - 1; }

 private:
  static constexpr uint32_t kNone = 0;  // the root is node 0 and nobody's child
  struct Node {
    uint32_t firstChild = kNone;
    uint32_t nextSibling = kNone;
    int8_t byte = 0;
    uint8_t end = 0;
  };

  // The child of node `parent` holding c, created in its place in the
  // chain when there is none.
  uint32_t ChildFor(uint32_t parent, int8_t c);
  uint32_t NewNode(int8_t c, uint32_t nextSibling);

  std::vector<Node> nodes_;
};

}  // namespace zr::policy
