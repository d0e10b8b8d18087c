#include "policy/UrlPatternTree.h"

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
  uint32_t at = 0;
  for (char c : pattern) at = ChildFor(at, Lower(c));
  nodes_[at].end = 1;
  return 1;
}

int UrlPatternTree::MatchUrl(std::string_view text) const {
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
