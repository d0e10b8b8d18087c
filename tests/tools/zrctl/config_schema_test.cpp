/*
 * Tests ParseConfig and ConfigToJson on a small JSON gateway configuration and on variants of it.
 * Each test edits a copy of Base() by key or JSON pointer and then checks one of two outcomes. A
 * valid result must carry the expected derived fields. A refused one must return an error naming
 * the file, the JSON path and the reason. The key source passed to Parse() decides whether clear
 * dial-up credentials can be enciphered. ConfigToJson is checked both for hiding and for revealing
 * those credentials, and for printing only the parts of one file.
 */
#include "tools/zrctl/ConfigSchema.h"

#include <gtest/gtest.h>

#include "console/DialCredential.h"

namespace zr::zrctl {
namespace {

// The smallest configuration apply takes, plus one of each part the bad
// cases below break.
Json Base() {
  return Json::parse(R"({
    "lan": { "interface": "lan0", "address": "192.0.2.1", "mask": "255.255.255.0", "mac": "02:00:00:00:01:01" },
    "wan": [ { "interface": "wan1", "mac": "02:00:00:00:02:01" } ],
    "portMappings": [ { "protocol": "tcp", "line": "wan1", "external": "8080-8081", "server": "192.0.2.10", "internal": "80-81" } ],
    "userGroups": [ { "name": "staff", "urlRules": [ { "list": "news", "action": "block" } ] } ],
    "urlLists": [ { "name": "news", "patterns": ["news.example/"] } ],
    "schedules": [ { "name": "day", "week": { "mon": ["08:00-18:00"] } } ],
    "dhcp": { "ranges": ["192.0.2.100-192.0.2.199"], "reservations": [ { "address": "192.0.2.120", "mac": "02:00:00:00:01:20" } ] },
    "firewall": { "levels": [ { "level": 1, "rules": [ { "side": "lan", "protocol": "tcp", "action": "pass" } ] } ] }
  })");
}

// The default key source always fails with ENOENT, so any parse that needs to encipher a
// credential is refused with the text "no key file" (see the last case of the credentials test).
Result<std::string> NoKey() { return MakeError(ENOENT, "no key file"); }

// The Json is dumped back to text because ParseConfig takes text; "gw.json" is only the name every
// error message begins with.
Result<GatewayConfig> Parse(const Json& j, KeyTextSource key = NoKey) { return ParseConfig(j.dump(), "gw.json", key); }

TEST(ConfigSchema, TheBaseIsValidAndTakesTheDefaults) {
  auto c = Parse(Base());
  ASSERT_TRUE(c) << c.error().text;
  // Base() sets no services or NAT timeouts, so both must equal their default-constructed values.
  EXPECT_EQ(c->ports, ServicePorts{});
  EXPECT_EQ(c->timeouts, NatTimeouts{});
  EXPECT_EQ(c->consoleDir, "/etc/zr/console");
  EXPECT_EQ(c->lan.address, 0xC0000201u);
  ASSERT_EQ(c->portMappings.size(), 1u);
  EXPECT_EQ(c->portMappings[0].protocol, 1);
  // The DHCP pool spans the ranges; gateway and DNS default to the LAN address.
  EXPECT_EQ(c->dhcp.poolStart, 0xC0000264u);
  EXPECT_EQ(c->dhcp.poolEnd, 0xC00002C7u);
  EXPECT_EQ(c->dhcp.gateways, std::vector<uint32_t>{0xC0000201u});
  EXPECT_EQ(c->dhcp.mask, 0xFFFFFF00u);
  // A filter level's base id follows its highest rule id; rule ids count from 1.
  EXPECT_EQ(c->filterFiles[0].rules[0].id, 1u);
  EXPECT_EQ(c->filterFiles[0].baseId, 1u);
  EXPECT_EQ(c->filterFiles[0].rules[0].tcpFlags, 63);
  ASSERT_EQ(c->schedules.size(), 1u);
  // One cell per half hour from Monday 00:00, so 08:00 is 8 × 2 = 16; the range end 18:00 (cell
  // 36) is excluded, leaving 17:30 (cell 35) as the last set cell.
  EXPECT_EQ(c->schedules[0].cells[16], 1);  // Monday 08:00
  EXPECT_EQ(c->schedules[0].cells[35], 1);  // Monday 17:30
  EXPECT_EQ(c->schedules[0].cells[36], 0);  // Monday 18:00
}

TEST(ConfigSchema, BadInputIsRefusedWithThePathAndTheReason) {
  struct Case {
    const char* what;
    const char* pointer;
    Json value;
    std::string error;
  };
  // Each of the 41 entries carries a level, which is one more than the limit of 40 named in the
  // error text.
  Json tooManyQos = Json::array();
  for (int i = 0; i < 41; ++i) tooManyQos.push_back({{"level", 1}});
  const Case cases[] = {
      {"a port range reversed", "/portMappings/0/external", "8081-8080",
       "gw.json: /portMappings/0/external: port range 8081-8080 is reversed"},
      {"an address that does not parse", "/lan/address", "192.0.2.300",
       "gw.json: /lan/address: \"192.0.2.300\" is not an IPv4 address"},
      {"a name longer than its field", "/userGroups/0/name", std::string(40, 'n'),
       "gw.json: /userGroups/0/name: \"" + std::string(40, 'n') + "\" is 40 bytes long, its field holds at most 31"},
      {"more than 40 QoS rules", "/qos", Json{{"sendRules", tooManyQos}},
       "gw.json: /qos: holds 41 enabled QoS rules, at most 40 (sending and receiving together)"},
      {"an unknown key", "/lan/gateway", "192.0.2.254", "gw.json: /lan/gateway: unknown key \"gateway\""},
      {"an unknown top-level key", "/nat", Json::object(), "gw.json: /nat: unknown key \"nat\""},
      {"ranges of different lengths", "/portMappings/0/internal", "80-82",
       "gw.json: /portMappings/0/internal: the internal range holds 3 ports, the external 2"},
      {"an address range reversed", "/userGroups/0/ranges", Json::array({"192.0.2.9-192.0.2.1"}),
       "gw.json: /userGroups/0/ranges/0: address range 192.0.2.9-192.0.2.1 is reversed"},
      {"a rule naming no URL list", "/userGroups/0/urlRules/0/list", "sport",
       "gw.json: /userGroups/0/urlRules/0/list: no URL list is named \"sport\""},
      {"a rule naming no schedule", "/userGroups/0/urlRules/0/schedule", "night",
       "gw.json: /userGroups/0/urlRules/0/schedule: no schedule is named \"night\""},
      {"a mapping on no WAN line", "/portMappings/0/line", "wan9",
       "gw.json: /portMappings/0/line: \"wan9\" is not the interface of a WAN line"},
      {"a time off the half hours", "/schedules/0/week/mon", Json::array({"08:15-18:00"}),
       "gw.json: /schedules/0/week/mon/0: \"08:15-18:00\": schedules hold whole half hours (HH:00 or HH:30, up to 24:00)"},
      {"a reservation bound to nothing", "/dhcp/reservations/0", Json{{"address", "192.0.2.120"}},
       "gw.json: /dhcp/reservations/0: a reservation needs a \"mac\" or a \"hostName\" to bind to"},
      {"a reservation outside the ranges", "/dhcp/reservations/0/address", "192.0.2.20",
       "gw.json: /dhcp/reservations/0/address: 192.0.2.20 lies in no range (the DHCP service would drop it)"},
      {"a rule id the firewall's defaults take", "/firewall/levels/0/baseRuleId", 0,
       "gw.json: /firewall/levels/0/rules/0: rule id 1 is taken by the firewall's default rules (baseRuleId 0 + 1 to 6)"},
      {"a dial entry name leaving its key", "/dialer", Json{{"entries", Json::array({Json{{"name", "../isp"}}})}},
       "gw.json: /dialer/entries/0/name: \"../isp\" is not an entry name (letters, digits, '.', '_' and '-', not starting "
       "with '.' or '-', at most 64)"},
      {"an interface name with a line break", "/wan/0/interface", "wan1\nLanIP=1",
       "gw.json: /wan/0/interface: holds a line break"},
      {"a port that is no number", "/services", Json{{"natPort", "963"}}, "gw.json: /services/natPort: must be a whole number"},
      {"a port out of range", "/services", Json{{"natPort", 70000}}, "gw.json: /services/natPort: 70000 is outside 1 to 65535"},
  };
  // Each case starts from a fresh Base(), so exactly one field is broken at a time.
  for (const Case& c : cases) {
    Json j = Base();
    // Assigning through a JSON pointer creates a key that is missing, which is how the unknown-key
    // cases add /lan/gateway and /nat. The error path may end deeper than the pointer set here, as
    // in /ranges/0 or /rules/0.
    j[Json::json_pointer(c.pointer)] = c.value;
    auto parsed = Parse(j);
    // An accepted case ends the loop at once, since error() cannot be read from a success.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().text, c.error) << c.what;
  }
}

// A dial-up line is named by its dialer entry, which may be longer than an
// interface name; what could not be an entry is refused.
TEST(ConfigSchema, ADialUpLineIsNamedByItsEntry) {
  // This name is 28 characters, longer than the 15 an interface name may hold when the line is not
  // dial-up (checked below).
  const std::string entry = "office-dsl-provider-line-two";
  Json j = Base();
  // MTU 0: the link's own, as it negotiates it.
  j["wan"].push_back({{"interface", entry}, {"dialUp", true}, {"mtu", 0}});
  // The mapping must name this line, or it would be refused for naming no WAN interface.
  j["portMappings"][0]["line"] = entry;
  auto c = Parse(j);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->wan[1].interface, entry);
  EXPECT_TRUE(c->wan[1].dialUp);
  EXPECT_EQ(c->wan[1].mtu, 0u);
  // IPv4's least MTU is 68, so 67 must be refused while 0 is accepted above.
  j["wan"][1]["mtu"] = 67;
  EXPECT_FALSE(Parse(j)) << "an MTU below IPv4's least";
  j["wan"][1]["mtu"] = 0;

  j["wan"][1]["interface"] = "../isp";
  auto bad = Parse(j);
  ASSERT_FALSE(bad);
  // rfind(prefix, 0) == 0 checks only the start of the text, because the message goes on to list
  // the allowed characters.
  EXPECT_EQ(bad.error().text.rfind("gw.json: /wan/1/interface: \"../isp\" is not an entry name", 0), 0u) << bad.error().text;
  j["wan"][1]["dialUp"] = false;
  j["wan"][1]["interface"] = entry;
  j["wan"][1]["mac"] = "02:00:00:00:03:01";
  // Once the line is not dial-up, the 28-character name is checked as an interface name; the MAC
  // is added so that the name is the only fault left.
  EXPECT_FALSE(Parse(j)) << "not dial-up: an interface name of at most 15 characters";
}

TEST(ConfigSchema, LanAndWanOnOneInterfaceAreRefused) {
  Json j = Base();
  // The mapping line is moved along with the interface so that only the shared interface can fail.
  j["wan"][0]["interface"] = "lan0";
  j["portMappings"][0]["line"] = "lan0";
  auto parsed = Parse(j);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, "gw.json: /wan/0/interface: the LAN and a WAN line cannot share interface \"lan0\"");
}

TEST(ConfigSchema, SyntaxErrorsNameTheLineAndCommentsAreAllowed) {
  // Comments before and after the JSON are accepted.
  auto ok = ParseConfig("// the gateway\n" + Base().dump(2) + "\n/* end */", "gw.json", NoKey);
  EXPECT_TRUE(ok) << ok.error().text;
  auto bad = ParseConfig("{\n  \"lan\": {\n    \"interface\": \"lan0\",,\n", "gw.json", NoKey);
  ASSERT_FALSE(bad);
  // The doubled comma stands on the third line; the check covers only the start of the message,
  // which names the line and column.
  EXPECT_EQ(bad.error().text.rfind("gw.json: line 3, column 25: not valid JSON", 0), 0u) << bad.error().text;
  // A number no double holds is refused, not thrown.
  auto huge = ParseConfig("{\"natTimeouts\": {\"tcpMs\": 3e999}}", "gw.json", NoKey);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "gw.json: not valid JSON: number overflow parsing '3e999'");
}

TEST(ConfigSchema, CredentialsAreEncipheredAndShownOnlyWhenAsked) {
  const std::string key = "k3yText!";
  Json j = Base();
  j["dialer"] = {{"autoDial", true}, {"entries", Json::array({{{"name", "isp1"}, {"user", "alice"}, {"password", "s3cret"}}})}};
  // With a key source that succeeds, the clear user and password are enciphered while parsing.
  auto c = Parse(j, [&]() -> Result<std::string> { return key; });
  ASSERT_TRUE(c) << c.error().text;
  const DialEntry& e = c->dialer.entries[0];
  // Equality with a fresh EncipherCredential call shows that the same text and key always encipher
  // to the same value.
  EXPECT_EQ(e.userEnciphered, console::EncipherCredential("alice", key));
  EXPECT_EQ(console::DecipherCredential(e.passwordEnciphered, key), "s3cret");

  // Shown without options, neither clear credential appears anywhere in the dump; only the
  // enciphered fields are printed.
  auto shown = ConfigToJson(*c, kPartRegistry);
  ASSERT_TRUE(shown);
  std::string text = shown->dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ((*shown)["dialer"]["entries"][0]["passwordEnciphered"], e.passwordEnciphered);

  // Passing true together with a key source makes show decipher the password back to clear text.
  ShowOptions reveal{true, [&]() -> Result<std::string> { return key; }};
  auto clear = ConfigToJson(*c, kPartRegistry, reveal);
  ASSERT_TRUE(clear);
  EXPECT_EQ((*clear)["dialer"]["entries"][0]["password"], "s3cret");

  // What show prints applies back unchanged, without the key.
  Json back = Base();
  // The enciphered fields parse back without a key, and the resulting dialer equals the original.
  back["dialer"] = (*shown)["dialer"];
  auto again = Parse(back);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->dialer, c->dialer);

  // A clear credential without a key text is refused, not stored in clear.
  auto noKey = Parse(j);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text, "gw.json: /dialer/entries/0/user: cannot encipher it: no key file");
}

TEST(ConfigSchema, ShowPrintsOnlyThePartsOfOneFile) {
  auto c = Parse(Base());
  ASSERT_TRUE(c);
  // A filter part prints one top-level key, firewall, holding the one level and no separate
  // "level" key.
  auto filter = ConfigToJson(*c, FilterPart(1));
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->size(), 1u);
  ASSERT_EQ((*filter)["firewall"]["levels"].size(), 1u);
  EXPECT_FALSE((*filter)["firewall"].contains("level"));
  auto ini = ConfigToJson(*c, kPartMainIni);
  ASSERT_TRUE(ini);
  EXPECT_TRUE(ini->contains("lan"));
  EXPECT_FALSE(ini->contains("userGroups"));
  // The main ini part holds LAN settings but no user groups, and its access object carries a
  // single key.
  EXPECT_EQ((*ini)["access"].size(), 1u);  // only the URL log endings live in ZRCtrl.ini
}

}  // namespace
}  // namespace zr::zrctl
