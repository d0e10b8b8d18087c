#include "policy/UrlPatternTree.h"

#include <cstring>

namespace zr::policy {

namespace {
int8_t Lower(char c) {
  const auto u = static_cast<uint8_t>(c);
  return static_cast<int8_t>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
}
}  // namespace

UrlPatternTree::UrlPatternTree() : nodes_(1) {}

uint32_t UrlPatternTree::NewNode(int8_t c, uint32_t nextSibling) {
  Node node;
  node.byte = c;
  node.nextSibling = nextSibling;
  nodes_.push_back(node);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t UrlPatternTree::ChildFor(uint32_t parent, int8_t c) {
  const uint32_t first = nodes_[parent].firstChild;
  if (first == kNone || c < nodes_[first].byte) {
    const uint32_t created = NewNode(c, first);
    nodes_[parent].firstChild = created;
    return created;
  }
  if (nodes_[first].byte == c) return first;
  uint32_t at = first;
  for (;;) {
    const uint32_t next = nodes_[at].nextSibling;
    if (next == kNone || nodes_[next].byte > c) {
      const uint32_t created = NewNode(c, next);
      nodes_[at].nextSibling = created;
      return created;
    }
    if (nodes_[next].byte == c) return next;
    at = next;
  }
}

int UrlPatternTree::AddUrlPattern(std::string_view pattern) {
  if (pattern.empty()) return 0;
  packed_.clear();
  uint32_t at = 0;
  for (char c : pattern) at = ChildFor(at, Lower(c));
  nodes_[at].end = 1;
  return 1;
}

void UrlPatternTree::Seal() {
  packed_.clear();
  labels_.clear();
  packed_.emplace_back();
  packed_[0].end = nodes_[0].end;
  // Each node's children take the next free places as the node is reached
  // depth first, so a walk down one pattern mostly reads forward.
  struct Visit {
    uint32_t node;   // the first node of a run, in the chains
    uint32_t place;  // in packed_
  };
  std::vector<Visit> stack{{0, 0}};
  std::vector<uint32_t> children;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    uint32_t last = v.node;
    if (v.node != 0) {
      // The run goes on while a node has one child and no pattern ends there.
      const auto label = static_cast<uint32_t>(labels_.size());
      while (nodes_[last].end == 0 && nodes_[last].firstChild != kNone &&
             nodes_[nodes_[last].firstChild].nextSibling == kNone && labels_.size() - label < 0xFFFF) {
        last = nodes_[last].firstChild;
        labels_.push_back(static_cast<char>(nodes_[last].byte));
      }
      packed_[v.place].label = label;
      packed_[v.place].labelLength = static_cast<uint16_t>(labels_.size() - label);
      packed_[v.place].end = nodes_[last].end;
    }
    children.clear();
    for (uint32_t child = nodes_[last].firstChild; child != kNone; child = nodes_[child].nextSibling) {
      children.push_back(child);
    }
    const auto first = static_cast<uint32_t>(packed_.size());
    packed_[v.place].first = first;
    packed_[v.place].count = static_cast<uint16_t>(children.size());
    for (uint32_t child : children) {
      Packed p;
      p.byte = nodes_[child].byte;
      packed_.push_back(p);
    }
    for (size_t k = children.size(); k-- > 0;) stack.push_back({children[k], first + static_cast<uint32_t>(k)});
  }
}

int UrlPatternTree::MatchUrl(std::string_view text) const {
  if (packed_.empty()) return MatchChains(text);
  const Packed* nodes = packed_.data();
  if (text.empty() || nodes[0].count == 0) return 0;
  const size_t n = text.size();
  uint32_t at = 0;
  for (size_t k = 0; k < n;) {
    const auto c = static_cast<int8_t>(text[k++]);
    uint32_t child = nodes[at].first;
    const uint32_t end = child + nodes[at].count;
    while (child < end && nodes[child].byte < c) ++child;
    if (child == end || nodes[child].byte != c) return 0;
    at = child;
    const size_t length = nodes[at].labelLength;
    if (length != 0) {
      // No pattern ends inside a run: a text that stops in it, or leaves
      // it, is no match.
      if (n - k < length) return 0;
      // Runs are short: eight bytes at a time, then the rest, beat a call
      // to memcmp here.
      const char* label = labels_.data() + nodes[at].label;
      const char* rest = text.data() + k;
      size_t i = 0;
      for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, label + i, 8);
        std::memcpy(&b, rest + i, 8);
        if (a != b) return 0;
      }
      for (; i < length; ++i) {
        if (label[i] != rest[i]) return 0;
      }
      k += length;
    }
    if (nodes[at].end) return 1;
  }
  return 0;
}

int UrlPatternTree::MatchChains(std::string_view text) const {
  const Node* nodes = nodes_.data();
  if (text.empty() || nodes[0].firstChild == kNone) return 0;
  uint32_t at = 0;
  for (char ch : text) {
    const auto c = static_cast<int8_t>(ch);
    uint32_t child = nodes[at].firstChild;
    while (child != kNone && nodes[child].byte < c) child = nodes[child].nextSibling;
    if (child == kNone || nodes[child].byte != c) return 0;
    at = child;
    // The shortest pattern that begins the text decides.
    if (nodes[at].end) return 1;
  }
  return 0;
}

}  // namespace zr::policy
