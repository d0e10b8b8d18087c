/*
 * Turns the gateway's JSON configuration into a GatewayConfig and back. ParseConfig parses the
 * text, comments allowed, and passes the root to ReadConfig. ReadConfig walks the tree through
 * Node, a view of one JSON value that carries its JSON pointer. Each reader checks types, allowed
 * keys, ranges and field widths, and gives absent keys their defaults. At the first thing wrong it
 * throws SchemaFault, which ParseConfig turns into an EINVAL error naming the file and the
 * pointer. CheckReferences checks names across parts once every part is read, and ConfigToJson
 * writes back only the parts a bit mask selects.
 */
#include "tools/zrctl/ConfigSchema.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "console/ConsoleFiles.h"
#include "console/ConsoleText.h"
#include "console/DialCredential.h"
#include "console/IpMacFiles.h"
#include "tools/zrctl/RegistryConfig.h"

namespace zr::zrctl {

namespace {

using console::FormatIpv4;
using console::Mac;
using console::TextCoding;

// The first fault found while reading the configuration. Thrown inside this
// file only and turned into an Error by ParseConfig.
struct SchemaFault {
  // The JSON pointer of the offending value, "/" for the root.
  std::string path;
  // The text shown after the pointer.
  std::string reason;
};

// A JSON value and its JSON pointer.
class Node {
 public:
  // Keeps a pointer to j, not a copy: the JSON tree must outlive every Node made from it, as
  // ParseConfig's root does.
  Node(const Json& j, std::string path) : j_(&j), path_(std::move(path)) {}

  const Json& json() const { return *j_; }
  const std::string& path() const { return path_; }
  // Throwing lets a reader at any depth abandon the whole read at the first fault; ParseConfig
  // catches it.
  [[noreturn]] void Fail(const std::string& reason) const { throw SchemaFault{path_.empty() ? "/" : path_, reason}; }

  // An object whose keys are all among allowed.
  const Node& Object(std::initializer_list<std::string_view> allowed) const {
    // Only the first unknown key is reported, with the pointer of its own value. The returned
    // reference only allows chaining.
    if (!j_->is_object()) Fail("must be an object");
    for (auto it = j_->begin(); it != j_->end(); ++it) {
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
        Node(it.value(), path_ + "/" + Escape(it.key())).Fail("unknown key \"" + it.key() + "\"");
      }
    }
    return *this;
  }
  // An absent key gives nullopt, so optional keys keep their defaults; the child's pointer holds
  // the key escaped.
  std::optional<Node> Find(std::string_view key) const {
    auto it = j_->find(key);
    if (it == j_->end()) return std::nullopt;
    return Node(*it, path_ + "/" + Escape(std::string(key)));
  }
  Node At(std::string_view key) const {
    auto n = Find(key);
    if (!n) Fail("the key \"" + std::string(key) + "\" is required");
    return *n;
  }
  // The elements of an array of at most max elements.
  std::vector<Node> Array(size_t max = SIZE_MAX) const {
    if (!j_->is_array()) Fail("must be an array");
    if (j_->size() > max) Fail("holds " + std::to_string(j_->size()) + " entries, at most " + std::to_string(max) + " are allowed");
    std::vector<Node> out;
    for (size_t i = 0; i < j_->size(); ++i) out.emplace_back((*j_)[i], path_ + "/" + std::to_string(i));
    return out;
  }

 private:
  // JSON pointer escaping works one character at a time, so a '~' is never escaped twice: "a/b"
  // gives "a~1b", "a~b" gives "a~0b".
  static std::string Escape(const std::string& key) {
    std::string out;
    for (char c : key) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  }

  const Json* j_;
  std::string path_;
};

// ---- scalar readers ----

uint64_t Unsigned(const Node& n, uint64_t min, uint64_t max) {
  const Json& j = n.json();
  if (!j.is_number_integer()) n.Fail("must be a whole number");
  // The parser keeps every non-negative whole number as unsigned.
  if (!j.is_number_unsigned()) n.Fail(std::to_string(j.get<int64_t>()) + " is below " + std::to_string(min));
  uint64_t v = j.get<uint64_t>();
  if (v < min || v > max) n.Fail(std::to_string(v) + " is outside " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

// Accepts the whole int32 range. The unsigned test catches values that get<int64_t> cannot hold;
// 3000000000 fails as too large, -3000000000 as outside the range.
int32_t Signed(const Node& n) {
  const Json& j = n.json();
  if (!j.is_number_integer()) n.Fail("must be a whole number");
  int64_t v = j.get<int64_t>();
  if (j.is_number_unsigned() && j.get<uint64_t>() > INT32_MAX) n.Fail("is too large");
  if (v < INT32_MIN || v > INT32_MAX) n.Fail("is outside the 32-bit range");
  return static_cast<int32_t>(v);
}

bool Bool(const Node& n) {
  if (!n.json().is_boolean()) n.Fail("must be true or false");
  return n.json().get<bool>();
}

std::string String(const Node& n) {
  if (!n.json().is_string()) n.Fail("must be a string");
  return n.json().get<std::string>();
}

// The stored bytes of a text for a zero-terminated field of width bytes:
// texts of the console's own fields in its code page, the gateway's names as
// given; \xHH escapes stand for bytes of their own (console/ConsoleText.h).
std::string Text(const Node& n, size_t width, TextCoding coding = TextCoding::kConsole) {
  std::string s = String(n);
  auto stored = console::StoredText(s, coding);
  if (!stored) n.Fail("\"" + s + "\" " + stored.error().text);
  // A NUL would end the zero-terminated field early.
  if (stored->find('\0') != std::string::npos) n.Fail("holds a NUL character");
  if (stored->size() + 1 > width) {
    bool converted = coding == TextCoding::kConsole && *stored != s;
    n.Fail("\"" + s + "\" is " + std::to_string(stored->size()) + " bytes long" +
           (converted ? " in " + std::string(console::kConsoleCodePage) : std::string()) +
           ", its field holds at most " + std::to_string(width - 1));
  }
  return *stored;
}

// A value written into an ini file: one line, no blanks around it (the
// reader would trim them), at most max bytes.
std::string IniText(const Node& n, size_t max, TextCoding coding = TextCoding::kConsole) {
  std::string s = Text(n, max + 1, coding);
  for (char c : s) {
    if (c == '\n' || c == '\r') n.Fail("holds a line break");
  }
  if (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                     std::isspace(static_cast<unsigned char>(s.back())))) {
    n.Fail("begins or ends with white space");
  }
  return s;
}

// What a person reads for stored text.
Json ConsoleJson(const std::string& stored) { return console::ReadableText(stored, TextCoding::kConsole); }
Json ConsoleJson(const std::vector<std::string>& stored) {
  Json list = Json::array();
  for (const auto& s : stored) list.push_back(ConsoleJson(s));
  return list;
}
Json RawJson(const std::string& stored) { return console::ReadableText(stored, TextCoding::kUtf8); }

uint32_t Address(const Node& n) {
  std::string s = String(n);
  auto a = console::ParseIpv4(s);
  if (!a) n.Fail("\"" + s + "\" is not an IPv4 address");
  return *a;
}

uint32_t Mask(const Node& n) {
  uint32_t m = Address(n);
  if (m != 0 && ((~m + 1) & ~m) != 0) n.Fail("\"" + FormatIpv4(m) + "\" is not a contiguous netmask");
  return m;
}

Mac MacOf(const Node& n) {
  std::string s = String(n);
  auto m = console::ParseMac(s);
  if (!m) n.Fail("\"" + s + "\" is not a MAC address (six hexadecimal pairs joined by ':' or '-')");
  return *m;
}

// At most max entries, each an IPv4 address text.
std::vector<uint32_t> Addresses(const Node& n, size_t max) {
  std::vector<uint32_t> out;
  for (const Node& e : n.Array(max)) out.push_back(Address(e));
  return out;
}

// An inclusive range of addresses or ports.
struct Range {
  uint32_t first = 0, last = 0;
};

// "any", "a.b.c.d", "a.b.c.d-e.f.g.h" or "a.b.c.d/len".
Range AddressRange(const Node& n) {
  std::string s = String(n);
  if (s == "any") return {0, 0xFFFFFFFF};
  if (size_t slash = s.find('/'); slash != std::string::npos) {
    auto base = console::ParseIpv4(s.substr(0, slash));
    std::string len = s.substr(slash + 1);
    if (!base || len.empty() || len.size() > 2 || !std::all_of(len.begin(), len.end(), ::isdigit) || std::stoi(len) > 32) {
      n.Fail("\"" + s + "\" is not an address, a range or a prefix");
    }
    int bits = std::stoi(len);
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return {*base & mask, (*base & mask) | ~mask};
  }
  size_t dash = s.find('-');
  auto first = console::ParseIpv4(s.substr(0, dash));
  auto last = dash == std::string::npos ? first : console::ParseIpv4(s.substr(dash + 1));
  if (!first || !last) n.Fail("\"" + s + "\" is not an address, a range or a prefix");
  if (*first > *last) n.Fail("address range " + s + " is reversed");
  return {*first, *last};
}

Json AddressRangeJson(uint32_t first, uint32_t last) {
  if (first == 0 && last == 0xFFFFFFFF) return "any";
  if (first == last) return FormatIpv4(first);
  return FormatIpv4(first) + "-" + FormatIpv4(last);
}

// A port or port range: 80, "80", "8080-8081" or "any".
Range PortRange(const Node& n, uint32_t max = 65535) {
  if (n.json().is_number()) {
    uint32_t p = static_cast<uint32_t>(Unsigned(n, 0, max));
    return {p, p};
  }
  std::string s = String(n);
  if (s == "any") return {0, max};
  auto number = [&](const std::string& t) -> uint32_t {
    if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), ::isdigit) || std::stoul(t) > max) {
      n.Fail("\"" + s + "\" is not a port or a port range");
    }
    return static_cast<uint32_t>(std::stoul(t));
  };
  size_t dash = s.find('-');
  uint32_t first = number(s.substr(0, dash));
  uint32_t last = dash == std::string::npos ? first : number(s.substr(dash + 1));
  if (first > last) n.Fail("port range " + s + " is reversed");
  return {first, last};
}

// A single port is written as a number, a range as text, and the full range 0 to max as "any".
Json PortRangeJson(uint32_t first, uint32_t last, uint32_t max = 65535) {
  if (first == 0 && last == max) return "any";
  if (first == last) return first;
  return std::to_string(first) + "-" + std::to_string(last);
}

// The result is the position of the matching name, which callers store or map to a code, so the
// order of names matters. The message lists every allowed name. Fail never returns, so no value
// follows the loop.
size_t Choice(const Node& n, std::span<const std::string_view> names) {
  std::string s = String(n);
  size_t i = 0;
  std::string all;
  for (auto name : names) {
    if (s == name) return i;
    all += (i ? ", " : "") + std::string(name);
    ++i;
  }
  n.Fail("\"" + s + "\" is not one of " + all);
}

// Lets callers pass a braced list of names directly.
size_t Choice(const Node& n, std::initializer_list<std::string_view> names) {
  return Choice(n, std::span<const std::string_view>(names.begin(), names.size()));
}

// ---- the configuration's parts ----

template <class T, class F>
void Optional(const Node& obj, std::string_view key, T& field, F read) {
  if (auto n = obj.Find(key)) field = read(*n);
}

uint32_t Port(const Node& n) { return static_cast<uint32_t>(Unsigned(n, 1, 65535)); }

// Each port keeps its default unless given; logPort is limited to 65534, the others to 65535.
void ReadServices(const Node& n, ServicePorts& p) {
  n.Object({"natPort", "firewallPort", "dhcpPort", "consolePort", "logPort", "reportPort", "ftpControlPort",
            "ftpDataPort"});
  Optional(n, "natPort", p.nat, Port);
  Optional(n, "firewallPort", p.firewall, Port);
  Optional(n, "dhcpPort", p.dhcp, Port);
  Optional(n, "consolePort", p.console, Port);
  Optional(n, "logPort", p.log, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 1, 65534)); });
  Optional(n, "reportPort", p.report, Port);
  Optional(n, "ftpControlPort", p.ftpControl, Port);
  Optional(n, "ftpDataPort", p.ftpData, Port);
}

void ReadTimeouts(const Node& n, NatTimeouts& t) {
  n.Object({"tcpMs", "udpMs", "icmpMs"});
  auto ms = [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 1, UINT32_MAX)); };
  Optional(n, "tcpMs", t.tcpMs, ms);
  Optional(n, "udpMs", t.udpMs, ms);
  Optional(n, "icmpMs", t.icmpMs, ms);
}

// A Linux interface name (IFNAMSIZ), which also stands in the ini file.
std::string InterfaceName(const Node& n) {
  std::string s = IniText(n, 15, TextCoding::kUtf8);
  if (s.empty()) n.Fail("is empty");
  for (char c : s) {
    if (c == '/' || std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) {
      n.Fail("\"" + String(n) + "\" is not an interface name");
    }
  }
  return s;
}

// All four keys are required, and a zero address or mask is refused.
void ReadLan(const Node& n, LanSettings& lan) {
  n.Object({"interface", "address", "mask", "mac"});
  lan.interface = InterfaceName(n.At("interface"));
  lan.address = Address(n.At("address"));
  lan.mask = Mask(n.At("mask"));
  if (lan.address == 0) n.At("address").Fail("the LAN address must not be 0.0.0.0");
  if (lan.mask == 0) n.At("mask").Fail("the LAN mask must not be 0.0.0.0");
  lan.mac = MacOf(n.At("mac"));
}

// Declared ahead because ReadWan uses it before its definition in the dialer section.
std::string DialEntryName(const Node& n);

WanLine ReadWan(const Node& n, size_t index) {
  n.Object({"interface", "dialUp", "inUse", "mac", "downloadKbps", "vpnKbps", "mtu", "address", "mask", "gateway",
            "dns"});
  WanLine w;
  Optional(n, "dialUp", w.dialUp, Bool);
  // A dial-up line is named by its dialer entry (pppd's link name), which
  // may be longer than an interface name; the NAT finds the link by it.
  w.interface = w.dialUp ? DialEntryName(n.At("interface")) : InterfaceName(n.At("interface"));
  Optional(n, "inUse", w.inUse, Bool);
  if (index == 0 && !w.inUse) n.At("inUse").Fail("WAN line 1 is always in use");
  if (auto m = n.Find("mac")) w.mac = MacOf(*m);
  else if (!w.dialUp) n.Fail("the key \"mac\" is required for a line that is not dial-up");
  // Bandwidths are limited to INT32_MAX.
  auto kbps = [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 0, INT32_MAX)); };
  Optional(n, "downloadKbps", w.downloadKbps, kbps);
  Optional(n, "vpnKbps", w.vpnKbps, kbps);
  // 0: the MTU the interface has (a dial-up link's is negotiated anew at
  // every dial).
  Optional(n, "mtu", w.mtu, [](const Node& v) {
    const uint64_t mtu = Unsigned(v, 0, 65535);
    if (mtu != 0 && mtu < 68) v.Fail(std::to_string(mtu) + " is below 68 (0 takes the interface's own)");
    return static_cast<uint32_t>(mtu);
  });
  Optional(n, "address", w.address, Address);
  Optional(n, "mask", w.mask, Mask);
  Optional(n, "gateway", w.gateway, Address);
  // At most two DNS servers per line.
  if (auto d = n.Find("dns")) w.dns = Addresses(*d, 2);
  return w;
}

// The position of each name is its stored value: "vpn" is 1.
constexpr std::string_view kLineSelections[] = {"download", "vpn", "sessions", "fill"};

// A number is taken as any 32-bit value, so values without a name pass through and
// LineSelectionJson shows them back as numbers.
int32_t LineSelection(const Node& n) {
  if (n.json().is_number()) return Signed(n);
  return static_cast<int32_t>(Choice(n, kLineSelections));
}

Json LineSelectionJson(int32_t v) {
  if (v >= 0 && v < static_cast<int32_t>(std::size(kLineSelections))) return std::string(kLineSelections[v]);
  return v;
}

// "allow" is stored as 1, "block" as 0.
uint8_t Allow(const Node& n) { return Choice(n, {"block", "allow"}) == 1 ? 1 : 0; }
Json AllowJson(uint8_t v) { return v ? "allow" : "block"; }

// name and description are stored in the console code page. line is kept as given, because
// CheckReferences compares it byte for byte with the WAN interfaces. enabled defaults to true.
console::PortMapRecord ReadPortMapping(const Node& n) {
  n.Object({"name", "description", "enabled", "protocol", "line", "external", "server", "internal"});
  console::PortMapRecord m;
  Optional(n, "name", m.name, [](const Node& v) { return Text(v, console::napt::kNameWidth); });
  Optional(n, "description", m.description, [](const Node& v) { return Text(v, console::napt::kDescriptionWidth); });
  bool enabled = true;
  Optional(n, "enabled", enabled, Bool);
  m.enabled = enabled ? 1 : 0;
  m.protocol = Choice(n.At("protocol"), {"tcp", "udp"}) == 0 ? console::napt::kProtocolTcp : console::napt::kProtocolUdp;
  m.deviceName = Text(n.At("line"), console::napt::kDeviceNameWidth, TextCoding::kUtf8);
  Node external = n.At("external"), internal = n.At("internal");
  Range e = PortRange(external), i = PortRange(internal);
  // The NAT aligns the last ports in its maps and the first ports in its
  // port shift: only ranges of one length mean the same thing to both.
  if (e.last - e.first != i.last - i.first) {
    // Example: external 8080-8081 against internal 80 is refused, two ports against one.
    internal.Fail("the internal range holds " + std::to_string(i.last - i.first + 1) + " ports, the external " +
                  std::to_string(e.last - e.first + 1));
  }
  m.externalFirst = static_cast<uint16_t>(e.first);
  m.externalLast = static_cast<uint16_t>(e.last);
  m.internalFirst = static_cast<uint16_t>(i.first);
  m.internalLast = static_cast<uint16_t>(i.last);
  m.server = Address(n.At("server"));
  return m;
}

// name is always written, even when empty; description only when set.
Json PortMappingJson(const console::PortMapRecord& m) {
  Json j;
  j["name"] = ConsoleJson(m.name);
  if (!m.description.empty()) j["description"] = ConsoleJson(m.description);
  j["enabled"] = m.enabled != 0;
  j["protocol"] = m.protocol == console::napt::kProtocolTcp ? "tcp" : "udp";
  j["line"] = RawJson(m.deviceName);
  j["external"] = PortRangeJson(m.externalFirst, m.externalLast);
  j["server"] = FormatIpv4(m.server);
  j["internal"] = PortRangeJson(m.internalFirst, m.internalLast);
  return j;
}

// services is required. Each service's addresses default to any, and its ports are required.
console::ServiceSet ReadServiceSet(const Node& n) {
  n.Object({"name", "description", "services"});
  console::ServiceSet set;
  set.name = Text(n.At("name"), console::kNameWidth);
  Optional(n, "description", set.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
  for (const Node& s : n.At("services").Array()) {
    s.Object({"name", "protocol", "addresses", "ports"});
    console::Service svc;
    Optional(s, "name", svc.name, [](const Node& v) { return Text(v, console::access::kServiceNameWidth); });
    svc.protocol = Choice(s.At("protocol"), {"tcp", "udp"}) == 0 ? console::access::kProtocolTcp
                                                                  : console::access::kProtocolUdp;
    Range a{0, 0xFFFFFFFF};
    Optional(s, "addresses", a, AddressRange);
    svc.addressFirst = a.first;
    svc.addressLast = a.last;
    Range p = PortRange(s.At("ports"));
    svc.portFirst = p.first;
    svc.portLast = p.last;
    set.services.push_back(std::move(svc));
  }
  return set;
}

// A protocol byte that matches neither is shown as its number.
Json ProtocolJson(uint8_t p, uint8_t tcp, uint8_t udp) {
  if (p == tcp) return "tcp";
  if (p == udp) return "udp";
  return p;
}

Json ServiceSetJson(const console::ServiceSet& set) {
  Json j;
  j["name"] = ConsoleJson(set.name);
  if (!set.description.empty()) j["description"] = ConsoleJson(set.description);
  Json services = Json::array();
  for (const auto& s : set.services) {
    Json e;
    if (!s.name.empty()) e["name"] = ConsoleJson(s.name);
    e["protocol"] = ProtocolJson(s.protocol, console::access::kProtocolTcp, console::access::kProtocolUdp);
    e["addresses"] = AddressRangeJson(s.addressFirst, s.addressLast);
    // A range beyond 65535, which PortRange refuses on reading, is always written as "first-last"
    // text.
    e["ports"] = s.portLast > 65535 ? Json(std::to_string(s.portFirst) + "-" + std::to_string(s.portLast))
                                    : PortRangeJson(s.portFirst, s.portLast);
    services.push_back(std::move(e));
  }
  j["services"] = std::move(services);
  return j;
}

// The URL lists, service sets and schedules that rules name are checked afterwards by
// CheckReferences, once all of them are read. A group is enabled unless the config says otherwise.
// Absent defaults keep the values of a fresh UserGroup.
console::UserGroup ReadGroup(const Node& n) {
  n.Object({"name", "description", "enabled", "urlDefault", "serviceDefault", "ranges", "urlRules", "serviceRules"});
  console::UserGroup g;
  g.name = Text(n.At("name"), console::kNameWidth);
  Optional(n, "description", g.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
  bool enabled = true;
  Optional(n, "enabled", enabled, Bool);
  g.enabled = enabled ? 1 : 0;
  Optional(n, "urlDefault", g.urlDefault, Allow);
  Optional(n, "serviceDefault", g.serviceDefault, Allow);
  if (auto r = n.Find("ranges")) {
    for (const Node& e : r->Array()) {
      Range a = AddressRange(e);
      g.ranges.push_back({a.first, a.last});
    }
  }
  if (auto r = n.Find("urlRules")) {
    for (const Node& e : r->Array()) {
      e.Object({"list", "action", "schedule", "description"});
      console::GroupUrlRule u;
      u.list = Text(e.At("list"), console::kNameWidth);
      u.allow = Allow(e.At("action"));
      Optional(e, "schedule", u.schedule, [](const Node& v) { return Text(v, console::kNameWidth); });
      Optional(e, "description", u.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
      g.urlRules.push_back(std::move(u));
    }
  }
  if (auto r = n.Find("serviceRules")) {
    for (const Node& e : r->Array()) {
      e.Object({"set", "action", "schedule", "description"});
      console::GroupServiceRule s;
      s.set = Text(e.At("set"), console::kNameWidth);
      s.allow = Allow(e.At("action"));
      Optional(e, "schedule", s.schedule, [](const Node& v) { return Text(v, console::kNameWidth); });
      Optional(e, "description", s.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
      g.serviceRules.push_back(std::move(s));
    }
  }
  return g;
}

// Texts are made readable; empty descriptions and schedules are left out, while the range and rule
// lists are always written.
Json GroupJson(const console::UserGroup& g) {
  Json j;
  j["name"] = ConsoleJson(g.name);
  if (!g.description.empty()) j["description"] = ConsoleJson(g.description);
  // The NAT uses a group only when its byte is exactly 1.
  j["enabled"] = g.enabled == 1;
  j["urlDefault"] = AllowJson(g.urlDefault);
  j["serviceDefault"] = AllowJson(g.serviceDefault);
  Json ranges = Json::array();
  for (const auto& r : g.ranges) ranges.push_back(AddressRangeJson(r.first, r.last));
  j["ranges"] = std::move(ranges);
  Json urls = Json::array();
  for (const auto& u : g.urlRules) {
    Json e;
    e["list"] = ConsoleJson(u.list);
    e["action"] = AllowJson(u.allow);
    if (!u.schedule.empty()) e["schedule"] = ConsoleJson(u.schedule);
    if (!u.description.empty()) e["description"] = ConsoleJson(u.description);
    urls.push_back(std::move(e));
  }
  j["urlRules"] = std::move(urls);
  Json services = Json::array();
  for (const auto& s : g.serviceRules) {
    Json e;
    e["set"] = ConsoleJson(s.set);
    e["action"] = AllowJson(s.allow);
    if (!s.schedule.empty()) e["schedule"] = ConsoleJson(s.schedule);
    if (!s.description.empty()) e["description"] = ConsoleJson(s.description);
    services.push_back(std::move(e));
  }
  j["serviceRules"] = std::move(services);
  return j;
}

// ---- schedules: per day a list of "HH:MM-HH:MM" on half hours ----

constexpr std::string_view kDays[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Returns a half-hour index from 0 to 48: "07:30" is 15, "24:00" is 48. 48 can only end a range,
// since a start of 48 leaves no greater end.
int HalfHour(const Node& n, const std::string& whole, std::string_view t) {
  if (t.size() != 5 || t[2] != ':' || !std::isdigit(static_cast<unsigned char>(t[0])) ||
      !std::isdigit(static_cast<unsigned char>(t[1])) || !std::isdigit(static_cast<unsigned char>(t[3])) ||
      !std::isdigit(static_cast<unsigned char>(t[4]))) {
    n.Fail("\"" + whole + "\" is not a time range HH:MM-HH:MM");
  }
  int hour = (t[0] - '0') * 10 + (t[1] - '0');
  int minute = (t[3] - '0') * 10 + (t[4] - '0');
  if ((minute != 0 && minute != 30) || hour > 24 || (hour == 24 && minute != 0)) {
    n.Fail("\"" + whole + "\": schedules hold whole half hours (HH:00 or HH:30, up to 24:00)");
  }
  return hour * 2 + (minute == 30 ? 1 : 0);
}

// The inverse of HalfHour: 15 gives "07:30", 48 gives "24:00".
std::string TimeText(int halfHour) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", halfHour / 2, (halfHour % 2) * 30);
  return buf;
}

// Every range sets its cells to 1, so overlapping ranges simply merge, and a day not given stays
// all 0. Example: "mon": ["08:00-12:30"] sets cells 16 to 24 of Monday.
console::Schedule ReadSchedule(const Node& n) {
  n.Object({"name", "description", "week"});
  console::Schedule s;
  s.name = Text(n.At("name"), console::kNameWidth);
  Optional(n, "description", s.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
  Node week = n.At("week");
  week.Object({"mon", "tue", "wed", "thu", "fri", "sat", "sun"});
  for (int day = 0; day < 7; ++day) {
    auto d = week.Find(kDays[day]);
    if (!d) continue;
    for (const Node& e : d->Array()) {
      std::string text = String(e);
      size_t dash = text.find('-');
      // Splits at the first dash.
      if (dash == std::string::npos) e.Fail("\"" + text + "\" is not a time range HH:MM-HH:MM");
      int from = HalfHour(e, text, std::string_view(text).substr(0, dash));
      int to = HalfHour(e, text, std::string_view(text).substr(dash + 1));
      if (from >= to) e.Fail("time range " + text + " is empty or reversed");
      for (int h = from; h < to; ++h) s.cells[day * 48 + h] = 1;
    }
  }
  return s;
}

// Adjacent cells join into one run, so touching or overlapping ranges come back as one: cells 16
// to 24 show as "08:00-12:30". Days without cells are left out.
Json ScheduleJson(const console::Schedule& s) {
  Json j;
  j["name"] = ConsoleJson(s.name);
  if (!s.description.empty()) j["description"] = ConsoleJson(s.description);
  Json week = Json::object();
  for (int day = 0; day < 7; ++day) {
    Json runs = Json::array();
    int h = 0;
    while (h < 48) {
      if (!s.cells[day * 48 + h]) {
        ++h;
        continue;
      }
      int from = h;
      while (h < 48 && s.cells[day * 48 + h]) ++h;
      runs.push_back(TimeText(from) + "-" + TimeText(h));
    }
    if (!runs.empty()) week[std::string(kDays[day])] = std::move(runs);
  }
  j["week"] = std::move(week);
  return j;
}

// port is required (1 to 65535), and the record is enabled unless the config says otherwise.
console::WebPortRecord ReadWebPort(const Node& n) {
  n.Object({"port", "enabled", "name", "description"});
  console::WebPortRecord w;
  w.port = Port(n.At("port"));
  bool enabled = true;
  Optional(n, "enabled", enabled, Bool);
  w.enabled = enabled ? 1 : 0;
  Optional(n, "name", w.name, [](const Node& v) { return Text(v, console::kNameWidth); });
  Optional(n, "description", w.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
  return w;
}

Json WebPortJson(const console::WebPortRecord& w) {
  Json j;
  j["port"] = w.port;
  j["enabled"] = w.enabled == 1;
  if (!w.name.empty()) j["name"] = ConsoleJson(w.name);
  if (!w.description.empty()) j["description"] = ConsoleJson(w.description);
  return j;
}

// Patterns have no length limit; an empty one is refused.
console::UrlList ReadUrlList(const Node& n) {
  n.Object({"name", "description", "patterns"});
  console::UrlList l;
  l.name = Text(n.At("name"), console::kNameWidth);
  Optional(n, "description", l.description, [](const Node& v) { return Text(v, console::kDescriptionWidth); });
  for (const Node& p : n.At("patterns").Array()) {
    std::string s = Text(p, SIZE_MAX);
    if (s.empty()) p.Fail("an empty pattern matches nothing");
    l.patterns.push_back(std::move(s));
  }
  return l;
}

Json UrlListJson(const console::UrlList& l) {
  Json j;
  j["name"] = ConsoleJson(l.name);
  if (!l.description.empty()) j["description"] = ConsoleJson(l.description);
  j["patterns"] = ConsoleJson(l.patterns);
  return j;
}

// Binding is off and unbound hosts are allowed unless the keys say otherwise; each binding needs
// both address and mac.
void ReadIpMac(const Node& n, console::IpMacBindingFile& f) {
  n.Object({"enabled", "allowUnbound", "bindings"});
  bool enabled = false, allow = true;
  Optional(n, "enabled", enabled, Bool);
  Optional(n, "allowUnbound", allow, Bool);
  f.enabled = enabled ? 1 : 0;
  f.allowUnbound = allow ? 1 : 0;
  if (auto b = n.Find("bindings")) {
    for (const Node& e : b->Array()) {
      e.Object({"address", "mac"});
      f.bindings.push_back({Address(e.At("address")), MacOf(e.At("mac"))});
    }
  }
}

Json IpMacJson(const console::IpMacBindingFile& f) {
  Json j;
  j["enabled"] = f.enabled != 0;
  j["allowUnbound"] = f.allowUnbound != 0;
  Json list = Json::array();
  for (const auto& b : f.bindings) list.push_back(Json{{"address", FormatIpv4(b.address)}, {"mac", console::FormatMac(b.mac)}});
  j["bindings"] = std::move(list);
  return j;
}

// ---- firewall filter rules ----

constexpr uint8_t kDefaultTcpFlags = 63;

// The protocol is read first because it decides which keys the rule may hold: only ICMP rules take
// icmpType and icmpCode, only TCP rules take tcpFlags. The name's position is stored as kind and
// compared with the kKind constants, so the list order must follow their values. id defaults to
// defaultId. side is 0 for wan and 1 for lan, action 0 for reject and 1 for pass, and addresses
// and ports default to their full range.
console::FilterRule ReadFilterRule(const Node& n, uint32_t defaultId) {
  using namespace console::filter;
  console::FilterRule r;
  uint8_t kind = static_cast<uint8_t>(Choice(n.At("protocol"), {"tcp", "udp", "icmp"}));
  if (kind == kKindIcmp) {
    n.Object({"id", "name", "description", "enabled", "side", "protocol", "action", "schedule", "source",
              "destination", "options", "icmpType", "icmpCode"});
  } else if (kind == kKindTcp) {
    n.Object({"id", "name", "description", "enabled", "side", "protocol", "action", "schedule", "source",
              "destination", "options", "sourcePorts", "destinationPorts", "tcpFlags"});
  } else {
    n.Object({"id", "name", "description", "enabled", "side", "protocol", "action", "schedule", "source",
              "destination", "options", "sourcePorts", "destinationPorts"});
  }
  r.kind = kind;
  r.id = defaultId;
  Optional(n, "id", r.id, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 0, UINT32_MAX)); });
  Optional(n, "name", r.name, [](const Node& v) { return Text(v, kRuleNameWidth); });
  Optional(n, "description", r.description, [](const Node& v) { return Text(v, kRuleDescriptionWidth); });
  bool enabled = true;
  Optional(n, "enabled", enabled, Bool);
  r.enabled = enabled ? 1 : 0;
  r.side = Choice(n.At("side"), {"wan", "lan"}) == 1 ? 1 : 0;
  r.action = Choice(n.At("action"), {"reject", "pass"}) == 1 ? 1 : 0;
  Optional(n, "schedule", r.schedule, [](const Node& v) { return Text(v, console::kNameWidth); });
  Range src{0, 0xFFFFFFFF}, dst{0, 0xFFFFFFFF};
  Optional(n, "source", src, AddressRange);
  Optional(n, "destination", dst, AddressRange);
  r.sourceFirst = src.first;
  r.sourceLast = src.last;
  r.destinationFirst = dst.first;
  r.destinationLast = dst.last;
  if (auto o = n.Find("options")) {
    // Array(3) caps the count and the next line requires exactly three, each from 0 to 255.
    auto bytes = o->Array(3);
    if (bytes.size() != 3) o->Fail("must hold three numbers");
    for (size_t i = 0; i < 3; ++i) r.options[i] = static_cast<uint8_t>(Unsigned(bytes[i], 0, 255));
  }
  if (kind == kKindIcmp) {
    // icmpType is required for ICMP rules; icmpCode keeps the record's default when absent.
    r.icmpType = static_cast<uint16_t>(Unsigned(n.At("icmpType"), 0, 65535));
    Optional(n, "icmpCode", r.icmpCode, [](const Node& v) { return static_cast<uint16_t>(Unsigned(v, 0, 65535)); });
  } else {
    Range sp{0, 65535}, dp{0, 65535};
    Optional(n, "sourcePorts", sp, [](const Node& v) { return PortRange(v); });
    Optional(n, "destinationPorts", dp, [](const Node& v) { return PortRange(v); });
    r.sourcePortFirst = static_cast<uint16_t>(sp.first);
    r.sourcePortLast = static_cast<uint16_t>(sp.last);
    r.destinationPortFirst = static_cast<uint16_t>(dp.first);
    r.destinationPortLast = static_cast<uint16_t>(dp.last);
    if (kind == kKindTcp) {
      r.tcpFlags = kDefaultTcpFlags;
      Optional(n, "tcpFlags", r.tcpFlags, [](const Node& v) { return static_cast<uint8_t>(Unsigned(v, 0, 255)); });
    }
  }
  return r;
}

// options are shown only when some byte is non-zero, and an unknown kind is shown as its number.
Json FilterRuleJson(const console::FilterRule& r) {
  using namespace console::filter;
  Json j;
  j["id"] = r.id;
  if (!r.name.empty()) j["name"] = ConsoleJson(r.name);
  if (!r.description.empty()) j["description"] = ConsoleJson(r.description);
  j["enabled"] = r.enabled != 0;
  j["side"] = r.side ? "lan" : "wan";
  j["protocol"] = r.kind == kKindTcp ? Json("tcp") : r.kind == kKindUdp ? Json("udp") : r.kind == kKindIcmp ? Json("icmp") : Json(r.kind);
  j["action"] = r.action ? "pass" : "reject";
  if (!r.schedule.empty()) j["schedule"] = ConsoleJson(r.schedule);
  j["source"] = AddressRangeJson(r.sourceFirst, r.sourceLast);
  j["destination"] = AddressRangeJson(r.destinationFirst, r.destinationLast);
  if (r.options != std::array<uint8_t, 3>{}) j["options"] = r.options;
  if (r.kind == kKindIcmp) {
    j["icmpType"] = r.icmpType;
    j["icmpCode"] = r.icmpCode;
  } else {
    j["sourcePorts"] = PortRangeJson(r.sourcePortFirst, r.sourcePortLast);
    j["destinationPorts"] = PortRangeJson(r.destinationPortFirst, r.destinationPortLast);
    if (r.kind == kKindTcp) j["tcpFlags"] = r.tcpFlags;
  }
  return j;
}

// A rule without an id takes one more than the rule before it, and the first rule takes 1: no id,
// id 10 and no id give 1, 10 and 11. baseRuleId defaults to the highest id. Its limit keeps
// baseRuleId + 6 from passing UINT32_MAX.
console::FilterRuleFile ReadFilterLevel(const Node& n, int level) {
  n.Object({"level", "baseRuleId", "rules"});
  console::FilterRuleFile f;
  f.level = static_cast<uint32_t>(level);
  uint32_t nextId = 1;
  if (auto rules = n.Find("rules")) {
    for (const Node& e : rules->Array()) {
      f.rules.push_back(ReadFilterRule(e, nextId));
      nextId = f.rules.back().id + 1;
    }
  }
  uint32_t maxId = 0;
  for (const auto& r : f.rules) maxId = std::max(maxId, r.id);
  f.baseId = maxId;
  Optional(n, "baseRuleId", f.baseId, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 0, UINT32_MAX - 6)); });
  // The firewall names a rule hit by (kind, id): two rules of one kind with
  // one id, or a rule with the id of a default rule, would be logged as the
  // other one.
  std::set<std::pair<uint8_t, uint32_t>> seen;
  // Looked up again only to point errors at the right rule; it is present whenever f.rules holds
  // any.
  auto rules = n.Find("rules");
  for (size_t i = 0; i < f.rules.size(); ++i) {
    const auto& r = f.rules[i];
    Node at = rules->Array()[i];
    // Ids are unique per protocol only: a TCP rule and a UDP rule may both be 5.
    if (!seen.insert({r.kind, r.id}).second) at.Fail("rule id " + std::to_string(r.id) + " is used twice for one protocol");
    // Example: baseRuleId 100 reserves ids 101 to 106.
    if (r.id > f.baseId && r.id <= f.baseId + 6) {
      at.Fail("rule id " + std::to_string(r.id) + " is taken by the firewall's default rules (baseRuleId " +
              std::to_string(f.baseId) + " + 1 to 6)");
    }
  }
  return f;
}

Json FilterLevelJson(const console::FilterRuleFile& f, int level) {
  Json j;
  j["level"] = level;
  j["baseRuleId"] = f.baseId;
  Json rules = Json::array();
  for (const auto& r : f.rules) rules.push_back(FilterRuleJson(r));
  j["rules"] = std::move(rules);
  return j;
}

// ---- QoS ----

constexpr std::string_view kQosProtocols[] = {"any", "icmp", "tcp", "udp"};
// Matched by position with kQosProtocols: "any" is 0, and ICMP, TCP and UDP carry their IP
// protocol numbers.
constexpr uint8_t kQosProtocolNumbers[] = {0, 1, 6, 17};

// level 1 to 4 is required. A rule without protocol keeps the record's default, and remote and
// both port ranges default to their full range.
console::QosRuleRecord ReadQosRule(const Node& n) {
  n.Object({"name", "description", "enabled", "level", "protocol", "remote", "remotePorts", "linePorts"});
  console::QosRuleRecord q;
  Optional(n, "name", q.name, [](const Node& v) { return Text(v, console::qos::kNameWidth); });
  Optional(n, "description", q.description, [](const Node& v) { return Text(v, console::qos::kDescriptionWidth); });
  bool enabled = true;
  Optional(n, "enabled", enabled, Bool);
  q.enabled = enabled ? 1 : 0;
  q.entry.level = static_cast<uint8_t>(Unsigned(n.At("level"), 1, 4));
  if (auto p = n.Find("protocol")) q.entry.protocol = kQosProtocolNumbers[Choice(*p, kQosProtocols)];
  Range remote{0, 0xFFFFFFFF}, rp{0, 65535}, lp{0, 65535};
  Optional(n, "remote", remote, AddressRange);
  Optional(n, "remotePorts", rp, [](const Node& v) { return PortRange(v); });
  Optional(n, "linePorts", lp, [](const Node& v) { return PortRange(v); });
  q.entry.remoteFirst = remote.first;
  q.entry.remoteLast = remote.last;
  q.entry.remotePortFirst = static_cast<uint16_t>(rp.first);
  q.entry.remotePortLast = static_cast<uint16_t>(rp.last);
  q.entry.linePortFirst = static_cast<uint16_t>(lp.first);
  q.entry.linePortLast = static_cast<uint16_t>(lp.last);
  return q;
}

// A protocol number outside the table is shown as the number.
Json QosRuleJson(const console::QosRuleRecord& q) {
  Json j;
  if (!q.name.empty()) j["name"] = ConsoleJson(q.name);
  if (!q.description.empty()) j["description"] = ConsoleJson(q.description);
  j["enabled"] = q.enabled != 0;
  j["level"] = q.entry.level;
  Json protocol = q.entry.protocol;
  for (size_t i = 0; i < std::size(kQosProtocols); ++i) {
    if (kQosProtocolNumbers[i] == q.entry.protocol) protocol = std::string(kQosProtocols[i]);
  }
  j["protocol"] = protocol;
  j["remote"] = AddressRangeJson(q.entry.remoteFirst, q.entry.remoteLast);
  j["remotePorts"] = PortRangeJson(q.entry.remotePortFirst, q.entry.remotePortLast);
  j["linePorts"] = PortRangeJson(q.entry.linePortFirst, q.entry.linePortLast);
  return j;
}

// Each value keeps its current one unless given. p, i and d must be at least 100, and levelScales
// needs exactly four values of 1 or more.
void ReadQos(const Node& n, QosSettings& q) {
  n.Object({"enabled", "baseNumber", "freePacket", "sendQueue", "p", "i", "d", "levelScales", "sendRules",
            "receiveRules"});
  Optional(n, "enabled", q.enabled, Bool);
  Optional(n, "baseNumber", q.baseNumber, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 1, UINT32_MAX)); });
  Optional(n, "freePacket", q.freePacket, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 40, 100)); });
  Optional(n, "sendQueue", q.sendQueue, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 80, 200)); });
  auto gain = [](const Node& v) {
    int32_t g = Signed(v);
    if (g < 100) v.Fail(std::to_string(g) + " is below 100");
    return g;
  };
  Optional(n, "p", q.p, gain);
  Optional(n, "i", q.i, gain);
  Optional(n, "d", q.d, gain);
  if (auto s = n.Find("levelScales")) {
    auto scales = s->Array(4);
    if (scales.size() != 4) s->Fail("must hold four numbers, one per priority level");
    for (size_t i = 0; i < 4; ++i) q.levelScales[i] = static_cast<uint32_t>(Unsigned(scales[i], 1, UINT32_MAX));
  }
  // Enabled rules are counted over both lists, after both are read.
  size_t enabled = 0;
  if (auto r = n.Find("sendRules")) {
    for (const Node& e : r->Array()) q.sendRules.push_back(ReadQosRule(e));
  }
  if (auto r = n.Find("receiveRules")) {
    for (const Node& e : r->Array()) {
      q.receiveRules.push_back(ReadQosRule(e));
    }
  }
  for (const auto& r : q.sendRules) enabled += r.enabled ? 1 : 0;
  for (const auto& r : q.receiveRules) enabled += r.enabled ? 1 : 0;
  // The firewall gives its shaper at most 40 rules of both directions
  // together and refuses the whole set beyond that.
  if (enabled > console::qos::kMaxRules) {
    // Example: 30 enabled sending rules and 11 enabled receiving rules make 41 and are refused.
    n.Fail("holds " + std::to_string(enabled) + " enabled QoS rules, at most 40 (sending and receiving together)");
  }
}

// ---- DHCP ----

void ReadDhcp(const Node& n, DhcpSettings& d, const LanSettings& lan) {
  n.Object({"poolName", "pool", "mask", "gateways", "dns", "wins", "ranges", "reservations"});
  Optional(n, "poolName", d.poolName, [](const Node& v) { return IniText(v, 51); });
  if (auto r = n.Find("ranges")) {
    for (const Node& e : r->Array()) {
      Range a = AddressRange(e);
      d.ranges.push_back({a.first, a.last});
    }
  }
  if (auto p = n.Find("pool")) {
    Range a = AddressRange(*p);
    d.poolStart = a.first;
    d.poolEnd = a.last;
  } else if (!d.ranges.empty()) {
    d.poolStart = d.ranges.front().first;
    d.poolEnd = d.ranges.front().last;
    for (const auto& r : d.ranges) {
      d.poolStart = std::min(d.poolStart, r.first);
      d.poolEnd = std::max(d.poolEnd, r.last);
    }
  }
  d.mask = lan.mask;
  Optional(n, "mask", d.mask, Mask);
  d.gateways = {lan.address};
  d.dns = {lan.address};
  if (auto g = n.Find("gateways")) d.gateways = Addresses(*g, 4);
  if (auto g = n.Find("dns")) d.dns = Addresses(*g, 4);
  if (auto g = n.Find("wins")) d.wins = Addresses(*g, 2);
  if (auto r = n.Find("reservations")) {
    for (const Node& e : r->Array()) {
      e.Object({"name", "address", "mac", "hostName"});
      console::HoldRecord h;
      Optional(e, "name", h.name, [](const Node& v) { return Text(v, console::dhcpfile::kHoldNameWidth); });
      h.address = Address(e.At("address"));
      // Giving mac is what binds the reservation to that MAC.
      if (auto m = e.Find("mac")) {
        h.mac = MacOf(*m);
        h.bindMac = 1;
      }
      if (auto m = e.Find("hostName")) {
        h.hostName = Text(*m, console::dhcpfile::kHoldHostNameWidth);
        // An empty hostName binds nothing.
        h.bindName = h.hostName.empty() ? 0 : 1;
      }
      // A reservation bound to nothing matches every client: it would be the
      // answer to all of them, and every client after its owner would get
      // no address at all.
      if (!h.bindMac && !h.bindName) e.Fail("a reservation needs a \"mac\" or a \"hostName\" to bind to");
      // Checked against the ranges, not against the pool.
      bool inRange = std::any_of(d.ranges.begin(), d.ranges.end(),
                                 [&](const console::DhcpRange& r) { return h.address >= r.first && h.address <= r.last; });
      if (!inRange) e.At("address").Fail(FormatIpv4(h.address) + " lies in no range (the DHCP service would drop it)");
      d.reservations.push_back(std::move(h));
    }
  }
}

Json AddressesJson(const std::vector<uint32_t>& list) {
  Json j = Json::array();
  for (uint32_t a : list) j.push_back(FormatIpv4(a));
  return j;
}

// ---- dialer ----

std::string DialEntryName(const Node& n) {
  std::string s = String(n);
  if (!IsDialEntryName(s)) {
    n.Fail("\"" + s + "\" is not an entry name (letters, digits, '.', '_' and '-', not starting with '.' or '-', at most 64)");
  }
  return s;
}

// At most one of the two keys may be given. Enciphered text must be lower-case hexadecimal in
// whole 16-character blocks of at most 255 characters, so 240 at most; an empty string passes and
// means no credential. Clear text of at most kMaxCredentialBytes is enciphered with the dial key
// text, which is asked for only when a clear credential is non-empty. An absent or empty clear
// value gives no credential.
std::string Credential(const Node& entry, std::string_view clearKey, std::string_view cipherKey,
                       const KeyTextSource& keyText) {
  auto clear = entry.Find(clearKey);
  auto cipher = entry.Find(cipherKey);
  if (clear && cipher) cipher->Fail("give either \"" + std::string(clearKey) + "\" or \"" + std::string(cipherKey) + "\"");
  if (cipher) {
    std::string s = String(*cipher);
    bool ok = s.size() % 16 == 0 && s.size() <= 255;
    for (char c : s) ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    if (!ok) cipher->Fail("is not an enciphered credential (lower-case hexadecimal, whole 16-character blocks)");
    return s;
  }
  if (!clear) return {};
  std::string s = Text(*clear, console::kMaxCredentialBytes + 1, TextCoding::kUtf8);
  if (s.empty()) return {};
  if (!keyText) clear->Fail("no dial key text to encipher it with");
  auto key = keyText();
  if (!key) clear->Fail("cannot encipher it: " + key.error().text);
  return console::EncipherCredential(s, *key);
}

// At most four entries, each named once. The two credentials of an entry are read separately, so
// keyText may be called for each of them.
void ReadDialer(const Node& n, DialerSettings& d, const KeyTextSource& keyText) {
  n.Object({"autoDial", "entries"});
  Optional(n, "autoDial", d.autoDial, Bool);
  if (auto e = n.Find("entries")) {
    std::set<std::string> names;
    for (const Node& x : e->Array(4)) {
      x.Object({"name", "user", "password", "userEnciphered", "passwordEnciphered"});
      DialEntry entry;
      entry.name = DialEntryName(x.At("name"));
      if (!names.insert(entry.name).second) x.At("name").Fail("entry \"" + entry.name + "\" is named twice");
      entry.userEnciphered = Credential(x, "user", "userEnciphered", keyText);
      entry.passwordEnciphered = Credential(x, "password", "passwordEnciphered", keyText);
      d.entries.push_back(std::move(entry));
    }
  }
}

// ---- names that refer to other parts ----

template <class List>
bool Names(const List& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.name == name; });
}

// The checks run after every part is read, because names may refer to parts read later. Failing
// nodes are found again by index, which holds because each vector was filled in the order of its
// JSON array. An empty schedule name means no schedule and always passes. A port mapping's line
// must equal some WAN line's interface exactly, which for a dial-up line is its entry name. Last,
// no WAN line may share an interface with the LAN or with an earlier WAN line.
void CheckReferences(const Node& root, const GatewayConfig& c) {
  auto scheduleKnown = [&](const std::string& name) { return name.empty() || Names(c.schedules, name); };
  for (size_t i = 0; i < c.portMappings.size(); ++i) {
    const std::string& line = c.portMappings[i].deviceName;
    if (!std::any_of(c.wan.begin(), c.wan.end(), [&](const WanLine& w) { return w.interface == line; })) {
      root.At("portMappings").Array()[i].At("line").Fail("\"" + line + "\" is not the interface of a WAN line");
    }
  }
  for (size_t g = 0; g < c.access.groups.size(); ++g) {
    Node group = root.At("userGroups").Array()[g];
    const auto& grp = c.access.groups[g];
    for (size_t k = 0; k < grp.urlRules.size(); ++k) {
      Node rule = group.At("urlRules").Array()[k];
      if (!Names(c.urlLists, grp.urlRules[k].list)) rule.At("list").Fail("no URL list is named \"" + grp.urlRules[k].list + "\"");
      if (!scheduleKnown(grp.urlRules[k].schedule)) rule.At("schedule").Fail("no schedule is named \"" + grp.urlRules[k].schedule + "\"");
    }
    for (size_t k = 0; k < grp.serviceRules.size(); ++k) {
      Node rule = group.At("serviceRules").Array()[k];
      if (!Names(c.serviceSets, grp.serviceRules[k].set)) rule.At("set").Fail("no service set is named \"" + grp.serviceRules[k].set + "\"");
      if (!scheduleKnown(grp.serviceRules[k].schedule)) rule.At("schedule").Fail("no schedule is named \"" + grp.serviceRules[k].schedule + "\"");
    }
  }
  if (auto fw = root.Find("firewall")) {
    if (auto levels = fw->Find("levels")) {
      for (const Node& l : levels->Array()) {
        // The level was checked to be 1 to 4 when read, so it indexes filterFiles directly.
        int level = static_cast<int>(l.At("level").json().get<int64_t>());
        const auto& rules = c.filterFiles[level - 1].rules;
        for (size_t k = 0; k < rules.size(); ++k) {
          if (!scheduleKnown(rules[k].schedule)) {
            l.At("rules").Array()[k].At("schedule").Fail("no schedule is named \"" + rules[k].schedule + "\"");
          }
        }
      }
    }
  }
  for (size_t i = 0; i < c.wan.size(); ++i) {
    if (c.wan[i].interface == c.lan.interface) {
      root.At("wan").Array()[i].At("interface").Fail("the LAN and a WAN line cannot share interface \"" + c.lan.interface + "\"");
    }
    for (size_t k = 0; k < i; ++k) {
      if (c.wan[k].interface == c.wan[i].interface) {
        root.At("wan").Array()[i].At("interface").Fail("two WAN lines cannot share interface \"" + c.wan[i].interface + "\"");
      }
    }
  }
}

// The LAN is read before DHCP, whose defaults come from it. wan must hold one to four lines. Every
// filter file is numbered 1 to 4 before the given levels are read, so levels left out still carry
// their number, and each level may be given only once.
GatewayConfig ReadConfig(const Node& root, const KeyTextSource& keyText) {
  root.Object({"consoleDir", "services", "natTimeouts", "lan", "wan", "lineSelection", "portMappings", "serviceSets",
               "access", "userGroups", "schedules", "webPorts", "urlLists", "ipMacBinding", "firewall", "qos", "dhcp",
               "dialer"});
  GatewayConfig c;
  if (auto d = root.Find("consoleDir")) {
    // Kept as given in UTF-8, without length limit, but not empty.
    c.consoleDir = Text(*d, SIZE_MAX, TextCoding::kUtf8);
    if (c.consoleDir.empty()) d->Fail("is empty");
  }
  if (auto s = root.Find("services")) ReadServices(*s, c.ports);
  if (auto t = root.Find("natTimeouts")) ReadTimeouts(*t, c.timeouts);
  ReadLan(root.At("lan"), c.lan);
  auto wan = root.At("wan").Array(4);
  if (wan.empty()) root.At("wan").Fail("at least WAN line 1 is required");
  for (size_t i = 0; i < wan.size(); ++i) c.wan.push_back(ReadWan(wan[i], i));
  Optional(root, "lineSelection", c.lineSelection, LineSelection);
  if (auto p = root.Find("portMappings")) {
    for (const Node& e : p->Array()) c.portMappings.push_back(ReadPortMapping(e));
  }
  if (auto p = root.Find("serviceSets")) {
    for (const Node& e : p->Array()) c.serviceSets.push_back(ReadServiceSet(e));
  }
  if (auto a = root.Find("access")) {
    a->Object({"urlFilter", "dnsRule", "urlLog", "urlLogDays", "urlLogSkipEndings"});
    auto flag = [](const Node& v) -> uint8_t { return Bool(v) ? 1 : 0; };
    Optional(*a, "urlFilter", c.access.urlFilter, flag);
    Optional(*a, "dnsRule", c.access.dnsRule, flag);
    Optional(*a, "urlLog", c.access.urlLog, flag);
    Optional(*a, "urlLogDays", c.access.urlLogDays, [](const Node& v) { return static_cast<uint32_t>(Unsigned(v, 0, UINT32_MAX)); });
    if (auto e = a->Find("urlLogSkipEndings")) {
      for (const Node& x : e->Array()) {
        // IniText caps it at three bytes, and the next line also requires three with no upper
        // case. The endings are kept in unloggedEndings, outside access; ConfigToJson puts them
        // back under access as part of the main ini.
        std::string s = IniText(x, 3);
        // The NAT compares the lower-cased last three characters of a URL.
        if (s.size() != 3 || std::any_of(s.begin(), s.end(), [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); })) {
          x.Fail("\"" + String(x) + "\" is not three lower-case characters (the NAT compares the lower-cased last three)");
        }
        c.unloggedEndings.push_back(std::move(s));
      }
    }
  }
  if (auto p = root.Find("userGroups")) {
    for (const Node& e : p->Array()) c.access.groups.push_back(ReadGroup(e));
  }
  if (auto p = root.Find("schedules")) {
    for (const Node& e : p->Array()) c.schedules.push_back(ReadSchedule(e));
  }
  if (auto p = root.Find("webPorts")) {
    for (const Node& e : p->Array()) c.webPorts.push_back(ReadWebPort(e));
  }
  if (auto p = root.Find("urlLists")) {
    for (const Node& e : p->Array()) c.urlLists.push_back(ReadUrlList(e));
  }
  if (auto p = root.Find("ipMacBinding")) ReadIpMac(*p, c.ipMac);
  for (int level = 1; level <= 4; ++level) c.filterFiles[level - 1].level = static_cast<uint32_t>(level);
  if (auto fw = root.Find("firewall")) {
    fw->Object({"level", "levels"});
    Optional(*fw, "level", c.filterLevel, [](const Node& v) { return static_cast<int32_t>(Unsigned(v, 1, 4)); });
    if (auto levels = fw->Find("levels")) {
      std::set<int> seen;
      for (const Node& l : levels->Array(4)) {
        int level = static_cast<int>(Unsigned(l.At("level"), 1, 4));
        if (!seen.insert(level).second) l.At("level").Fail("level " + std::to_string(level) + " is given twice");
        c.filterFiles[level - 1] = ReadFilterLevel(l, level);
      }
    }
  }
  if (auto q = root.Find("qos")) ReadQos(*q, c.qos);
  if (auto d = root.Find("dhcp")) ReadDhcp(*d, c.dhcp, c.lan);
  if (auto d = root.Find("dialer")) ReadDialer(*d, c.dialer, keyText);
  CheckReferences(root, c);
  return c;
}

std::string LineColumn(std::string_view text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Comments are allowed in the text. A syntax error becomes its line, column and the parser's
// reason. Faults the readers find, and exceptions the JSON library throws while they read, become
// EINVAL errors naming the file.
Result<GatewayConfig> ParseConfig(std::string_view text, std::string_view fileName, const KeyTextSource& keyText) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end(), nullptr, true, /*ignore_comments=*/true);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // nlohmann's text names the byte; people count lines.
    size_t colon = what.rfind(": ");
    // e.byte counts from 1, so byte - 1 is the offset of the last byte read; 0 is passed as is so
    // the subtraction cannot wrap.
    return MakeError(EINVAL, std::string(fileName) + ": " + LineColumn(text, e.byte == 0 ? 0 : e.byte - 1) +
                                 ": not valid JSON" + (colon == std::string::npos ? "" : what.substr(colon)));
  } catch (const Json::exception& e) {
    // A number beyond a double ("1e999") is no parse error to the parser
    // but an out-of-range one, and it names no position.
    std::string what = e.what();
    // Drops the library's bracketed exception id and keeps the reason.
    size_t bracket = what.find("] ");
    return MakeError(EINVAL, std::string(fileName) + ": not valid JSON: " +
                                 (bracket == std::string::npos ? what : what.substr(bracket + 2)));
  }
  try {
    return ReadConfig(Node(root, ""), keyText);
  } catch (const SchemaFault& f) {
    return MakeError(EINVAL, std::string(fileName) + ": " + f.path + ": " + f.reason);
  } catch (const Json::exception& e) {
    return MakeError(EINVAL, std::string(fileName) + ": " + e.what());
  }
}

// parts is a bit mask of the files a value is kept in, and each key is written only when a
// selected part holds it. access, firewall, qos and dhcp are assembled from several parts.
// Example: kPartMainIni alone gives services, lan, wan, lineSelection, access.urlLogSkipEndings,
// firewall.level and the QoS tuning values.
Result<Json> ConfigToJson(const GatewayConfig& c, uint32_t parts, const ShowOptions& options) {
  Json j = Json::object();
  auto has = [&](uint32_t p) { return (parts & p) != 0; };
  if (has(kPartDir)) j["consoleDir"] = RawJson(c.consoleDir);
  if (has(kPartMainIni)) {
    j["services"] = {{"natPort", c.ports.nat},           {"firewallPort", c.ports.firewall},
                     {"dhcpPort", c.ports.dhcp},         {"consolePort", c.ports.console},
                     {"logPort", c.ports.log},           {"reportPort", c.ports.report},
                     {"ftpControlPort", c.ports.ftpControl}, {"ftpDataPort", c.ports.ftpData}};
  }
  if (has(kPartRegistry)) {
    j["natTimeouts"] = {{"tcpMs", c.timeouts.tcpMs}, {"udpMs", c.timeouts.udpMs}, {"icmpMs", c.timeouts.icmpMs}};
  }
  if (has(kPartMainIni)) {
    j["lan"] = {{"interface", RawJson(c.lan.interface)},
                {"address", FormatIpv4(c.lan.address)},
                {"mask", FormatIpv4(c.lan.mask)},
                {"mac", console::FormatMac(c.lan.mac)}};
    Json wan = Json::array();
    for (const WanLine& w : c.wan) {
      Json line;
      line["interface"] = RawJson(w.interface);
      if (w.dialUp) line["dialUp"] = true;
      if (!w.inUse) line["inUse"] = false;
      // A dial-up line shows its MAC only when it differs from the default Mac{} that ReadWan
      // leaves when none is given.
      if (!w.dialUp || w.mac != Mac{}) line["mac"] = console::FormatMac(w.mac);
      line["downloadKbps"] = w.downloadKbps;
      line["vpnKbps"] = w.vpnKbps;
      line["mtu"] = w.mtu;
      if (w.address) line["address"] = FormatIpv4(w.address);
      if (w.mask) line["mask"] = FormatIpv4(w.mask);
      if (w.gateway) line["gateway"] = FormatIpv4(w.gateway);
      if (!w.dns.empty()) line["dns"] = AddressesJson(w.dns);
      wan.push_back(std::move(line));
    }
    j["wan"] = std::move(wan);
    j["lineSelection"] = LineSelectionJson(c.lineSelection);
  }
  if (has(kPartNapt)) {
    Json list = Json::array();
    for (const auto& m : c.portMappings) list.push_back(PortMappingJson(m));
    j["portMappings"] = std::move(list);
  }
  if (has(kPartAccessService)) {
    Json list = Json::array();
    for (const auto& s : c.serviceSets) list.push_back(ServiceSetJson(s));
    j["serviceSets"] = std::move(list);
  }
  if (has(kPartUserDefine) || has(kPartMainIni)) {
    Json access = Json::object();
    if (has(kPartUserDefine)) {
      access["urlFilter"] = c.access.urlFilter != 0;
      access["dnsRule"] = c.access.dnsRule != 0;
      access["urlLog"] = c.access.urlLog != 0;
      access["urlLogDays"] = c.access.urlLogDays;
    }
    if (has(kPartMainIni)) access["urlLogSkipEndings"] = ConsoleJson(c.unloggedEndings);
    j["access"] = std::move(access);
  }
  if (has(kPartUserDefine)) {
    Json list = Json::array();
    for (const auto& g : c.access.groups) list.push_back(GroupJson(g));
    j["userGroups"] = std::move(list);
  }
  if (has(kPartSchedule)) {
    Json list = Json::array();
    for (const auto& s : c.schedules) list.push_back(ScheduleJson(s));
    j["schedules"] = std::move(list);
  }
  if (has(kPartWebPort)) {
    Json list = Json::array();
    for (const auto& w : c.webPorts) list.push_back(WebPortJson(w));
    j["webPorts"] = std::move(list);
  }
  if (has(kPartUrlList)) {
    Json list = Json::array();
    for (const auto& l : c.urlLists) list.push_back(UrlListJson(l));
    j["urlLists"] = std::move(list);
  }
  if (has(kPartIpMac)) j["ipMacBinding"] = IpMacJson(c.ipMac);
  // The bits of the four filter levels' files.
  uint32_t filterParts = parts & (FilterPart(1) | FilterPart(2) | FilterPart(3) | FilterPart(4));
  if (has(kPartMainIni) || filterParts) {
    Json fw = Json::object();
    if (has(kPartMainIni)) fw["level"] = c.filterLevel;
    if (filterParts) {
      Json levels = Json::array();
      for (int level = 1; level <= 4; ++level) {
        if (has(FilterPart(level))) levels.push_back(FilterLevelJson(c.filterFiles[level - 1], level));
      }
      fw["levels"] = std::move(levels);
    }
    j["firewall"] = std::move(fw);
  }
  if (has(kPartQosIni) || has(kPartMainIni) || has(kPartQosSend) || has(kPartQosReceive)) {
    Json q = Json::object();
    if (has(kPartQosIni)) q["enabled"] = c.qos.enabled;
    if (has(kPartMainIni)) {
      q["baseNumber"] = c.qos.baseNumber;
      q["freePacket"] = c.qos.freePacket;
      q["sendQueue"] = c.qos.sendQueue;
      q["p"] = c.qos.p;
      q["i"] = c.qos.i;
      q["d"] = c.qos.d;
      q["levelScales"] = c.qos.levelScales;
    }
    if (has(kPartQosSend)) {
      Json list = Json::array();
      for (const auto& r : c.qos.sendRules) list.push_back(QosRuleJson(r));
      q["sendRules"] = std::move(list);
    }
    if (has(kPartQosReceive)) {
      Json list = Json::array();
      for (const auto& r : c.qos.receiveRules) list.push_back(QosRuleJson(r));
      q["receiveRules"] = std::move(list);
    }
    j["qos"] = std::move(q);
  }
  if (has(kPartDhcpIni) || has(kPartDhcpRange) || has(kPartDhcpHold)) {
    Json d = Json::object();
    if (has(kPartDhcpIni)) {
      d["poolName"] = ConsoleJson(c.dhcp.poolName);
      // A pool of one address is written without a dash.
      d["pool"] = c.dhcp.poolStart == c.dhcp.poolEnd ? Json(FormatIpv4(c.dhcp.poolStart))
                                                     : Json(FormatIpv4(c.dhcp.poolStart) + "-" + FormatIpv4(c.dhcp.poolEnd));
      d["mask"] = FormatIpv4(c.dhcp.mask);
      d["gateways"] = AddressesJson(c.dhcp.gateways);
      d["dns"] = AddressesJson(c.dhcp.dns);
      d["wins"] = AddressesJson(c.dhcp.wins);
    }
    if (has(kPartDhcpRange)) {
      Json list = Json::array();
      for (const auto& r : c.dhcp.ranges) list.push_back(AddressRangeJson(r.first, r.last));
      d["ranges"] = std::move(list);
    }
    if (has(kPartDhcpHold)) {
      Json list = Json::array();
      for (const auto& h : c.dhcp.reservations) {
        Json e;
        if (!h.name.empty()) e["name"] = ConsoleJson(h.name);
        e["address"] = FormatIpv4(h.address);
        if (h.bindMac) e["mac"] = console::FormatMac(h.mac);
        if (h.bindName) e["hostName"] = ConsoleJson(h.hostName);
        list.push_back(std::move(e));
      }
      d["reservations"] = std::move(list);
    }
    j["dhcp"] = std::move(d);
  }
  if (has(kPartRegistry)) {
    Json d;
    d["autoDial"] = c.dialer.autoDial;
    Json entries = Json::array();
    // The key text is fetched once, on the first entry, and only when credentials are revealed;
    // without a source the whole call fails. Without reveal, the stored hexadecimal is shown as it
    // is.
    std::optional<std::string> key;
    for (const DialEntry& e : c.dialer.entries) {
      Json x;
      x["name"] = RawJson(e.name);
      if (options.revealCredentials) {
        if (!key) {
          if (!options.keyText) return MakeError(EINVAL, "no dial key text to reveal the credentials with");
          auto k = options.keyText();
          if (!k) return k.error();
          key = *k;
        }
        if (!e.userEnciphered.empty()) x["user"] = RawJson(console::DecipherCredential(e.userEnciphered, *key));
        if (!e.passwordEnciphered.empty()) x["password"] = RawJson(console::DecipherCredential(e.passwordEnciphered, *key));
      } else {
        if (!e.userEnciphered.empty()) x["userEnciphered"] = RawJson(e.userEnciphered);
        if (!e.passwordEnciphered.empty()) x["passwordEnciphered"] = RawJson(e.passwordEnciphered);
      }
      entries.push_back(std::move(x));
    }
    d["entries"] = std::move(entries);
    j["dialer"] = std::move(d);
  }
  return j;
}

}  // namespace zr::zrctl
