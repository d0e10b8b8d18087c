/*
 * Turns queue rules into iptables-restore text for the raw table, and reads iptables-save text
 * back. BuildChainText checks the chain name, then has AppendRule write one line per rule.
 * AppendRule checks interface names, masks, protocols and port ranges before writing them, and any
 * refusal abandons the whole text. The jump count that CountJumps reads from the saved table feeds
 * BuildChainText and BuildRemoveText, so the caller ends up with exactly one jump to the chain, or
 * none.
 */
#include "platform/iptables/QueueRules.h"

#include <arpa/inet.h>

#include <cctype>

#include <sstream>

#include "platform/netlink/InterfaceName.h"

namespace zr {
namespace {

bool ValidChainName(const std::string& chain) {
  // Names over 28 bytes, or with anything but letters, digits and '_', are refused, so a chain
  // name cannot add options or lines to the restore text.
  if (chain.empty() || chain.size() > 28) return false;
  for (char c : chain)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Prefix length of a network-order mask; -1 when the ones are not contiguous.
int PrefixLength(uint32_t maskNet) {
  uint32_t m = ntohl(maskNet);
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len))) ++len;
  uint32_t expect = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return m == expect ? len : -1;
}

std::string Dotted(uint32_t net) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{net};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

Status AppendAddress(std::ostringstream& out, const char* option, uint32_t address, uint32_t mask, bool negate) {
  // A zero mask means any address, so nothing is written and the negation flag has no effect.
  if (mask == 0) return {};
  int len = PrefixLength(mask);
  if (len < 0) return MakeError(EINVAL, "mask " + Dotted(mask) + " is not a prefix");
  out << (negate ? " ! " : " ") << option << ' ' << Dotted(address & mask) << '/' << len;
  return {};
}

bool FullRange(uint16_t low, uint16_t high) { return low == 0 && high == 65535; }

void AppendPorts(std::ostringstream& out, const char* option, uint16_t low, uint16_t high) {
  if (FullRange(low, high)) return;
  out << ' ' << option << ' ' << low;
  // A single port is written alone, and a range as low:high, e.g. 80:90.
  if (high != low) out << ':' << high;
}

Status AppendRule(std::ostringstream& out, const QueueRule& r, const std::string& chain) {
  out << "-A " << chain;
  if (!r.inInterface.empty()) {
    if (!ValidInterfaceName(r.inInterface)) return MakeError(EINVAL, "bad interface name \"" + r.inInterface + "\"");
    out << " -i " << r.inInterface;
  }
  // Protocols other than 1, 6 and 17 leave proto null and are written as a number; 0 writes no -p
  // at all.
  const char* proto = r.protocol == 6 ? "tcp" : r.protocol == 17 ? "udp" : r.protocol == 1 ? "icmp" : nullptr;
  if (proto) {
    out << " -p " << proto;
  } else if (r.protocol != 0) {
    out << " -p " << static_cast<int>(r.protocol);
  }
  if (Status s = AppendAddress(out, "-s", r.srcAddress, r.srcMask, r.srcNegate); !s) return s;
  if (Status s = AppendAddress(out, "-d", r.dstAddress, r.dstMask, r.dstNegate); !s) return s;
  if (r.dstType == QueueRule::DstType::kNotLocal) out << " -m addrtype ! --dst-type LOCAL";
  if (r.dstType == QueueRule::DstType::kLocal) out << " -m addrtype --dst-type LOCAL";
  bool ports = !FullRange(r.srcPortLow, r.srcPortHigh) || !FullRange(r.dstPortLow, r.dstPortHigh);
  if (r.srcPortLow > r.srcPortHigh || r.dstPortLow > r.dstPortHigh)
    return MakeError(EINVAL, "port range with its low end above its high end");
  if (ports) {
    if (r.protocol != 6 && r.protocol != 17) return MakeError(EINVAL, "port ranges need TCP or UDP");
    // proto cannot be null here, because the line above allows only TCP or UDP.
    out << " -m " << proto;
    AppendPorts(out, "--sport", r.srcPortLow, r.srcPortHigh);
    AppendPorts(out, "--dport", r.dstPortLow, r.dstPortHigh);
  }
  switch (r.action) {
    case QueueRule::Action::kQueue:
      out << " -j NFQUEUE --queue-num " << r.queueNumber << " --queue-bypass";
      break;
    case QueueRule::Action::kNoTrack:
      out << " -j CT --notrack";
      break;
    case QueueRule::Action::kReturn:
      out << " -j RETURN";
      break;
  }
  out << '\n';
  return {};
}

}  // namespace

Result<std::string> BuildChainText(const std::vector<QueueRule>& rules, int existingJumps, const std::string& chain) {
  if (!ValidChainName(chain)) return MakeError(EINVAL, "bad chain name \"" + chain + "\"");
  std::ostringstream out;
  // Declaring the chain creates it when missing; the explicit flush empties
  // a chain left by an earlier run, in the same transaction as the refill.
  out << "*raw\n:" << chain << " - [0:0]\n-F " << chain << '\n';
  for (const QueueRule& r : rules)
    if (Status s = AppendRule(out, r, chain); !s) return s.error();
  // With no jump yet, one is inserted at the head of PREROUTING. With existingJumps of 3, the loop
  // below deletes two and leaves one; a count of 1 or less deletes nothing.
  if (existingJumps == 0) out << "-I PREROUTING 1 -j " << chain << '\n';
  for (int i = 1; i < existingJumps; ++i) out << "-D PREROUTING -j " << chain << '\n';
  out << "COMMIT\n";
  return out.str();
}

std::string BuildRemoveText(int jumps, const std::string& chain) {
  std::ostringstream out;
  out << "*raw\n";
  // The jumps are deleted before -X, because iptables refuses to delete a chain that is still
  // referenced.
  for (int i = 0; i < jumps; ++i) out << "-D PREROUTING -j " << chain << '\n';
  out << "-F " << chain << "\n-X " << chain << "\nCOMMIT\n";
  return out.str();
}

namespace {

// Calls fn for each line of text.
template <class Fn>
void ForEachLine(const std::string& text, Fn fn) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    fn(line);
  }
}

}  // namespace

int CountJumps(const std::string& saveText, const std::string& chain) {
  int n = 0;
  const std::string jump = "-A PREROUTING -j " + chain;
  ForEachLine(saveText, [&](const std::string& line) { n += line == jump; });
  return n;
}

bool ChainExists(const std::string& saveText, const std::string& chain) {
  bool found = false;
  const std::string decl = ":" + chain + " ";
  // rfind at position 0 is a prefix test; the trailing space in decl keeps ZR_NAT from matching a
  // line that declares ZR_NAT2.
  ForEachLine(saveText, [&](const std::string& line) { found |= line.rfind(decl, 0) == 0; });
  return found;
}

}  // namespace zr
