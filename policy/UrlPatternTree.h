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
//
// Once a list is complete, Seal lays the same tree out again for the walk:
// the children of every node side by side in their order, and every run of
// nodes with one child and no end mark (the "ww.site" after a 'w') kept as
// a string beside its first node. The walk still compares the text
// character by character with the tree and answers the same, but reads
// neighbouring bytes where the chains would follow one link per character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

  // Lays the tree out for the walk; a pattern added later undoes it until
  // the next Seal.
  void Seal();
  bool Sealed() const { return !packed_.empty(); }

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

  // The sealed layout: a run of nodes whose first node holds `byte` and
  // whose following ones are labels_[label, label + labelLength); `end` is
  // the last node's mark, and its children are packed_[first, first + count).
  struct Packed {
    uint32_t first = 0;
    uint32_t label = 0;
    uint16_t count = 0;
    uint16_t labelLength = 0;
    int8_t byte = 0;
    uint8_t end = 0;
  };
  int MatchChains(std::string_view text) const;

  std::vector<Node> nodes_;
  std::vector<Packed> packed_;
  std::string labels_;
};

}  // namespace zr::policy
