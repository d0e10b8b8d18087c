// Drives the traffic-control layer from the namespace tests:
//
//   zr_tc_probe shape IFNAME RATE L1,L2,L3,L4 [CEIL]   rates in kbit/s; ceilings CEIL (default RATE)
//   zr_tc_probe rules IFNAME [RULE...]                  RULE: key=value,... with
//       dir=send|recv level=1..4 proto=N remote=A[-B] rport=P[-Q] lport=P[-Q]
//   zr_tc_probe clear IFNAME
//   zr_tc_probe clear-all
//
// Prints "ok" or "error CODE: text" (exit status 1).
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tc/TrafficControl.h"

namespace zr {
namespace {

// Prints the reason to stderr and exits with status 2; because it is noreturn, Main can end
// without a return.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "zr_tc_probe: %s\n", why.c_str());
  std::exit(2);
}

uint32_t Index(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  // if_nametoindex returns 0 for an unknown name.
  if (index == 0) Usage("no interface " + name);
  return index;
}

uint32_t Number(const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters such as in "12k", and values above 0xFFFFFFFF.
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) Usage("not a number: " + text);
  return static_cast<uint32_t>(v);
}

uint32_t AddressNumber(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) Usage("not an address: " + text);
  return ntohl(a.s_addr);
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

template <class T, class Parse>
void Range(const std::string& text, T& first, T& last, Parse parse) {
  std::vector<std::string> ends = Split(text, '-');
  // "A" gives first = last = A and "A-B" gives both ends; three or more parts, or empty text, are
  // rejected.
  if (ends.empty() || ends.size() > 2) Usage("not a range: " + text);
  first = static_cast<T>(parse(ends[0]));
  last = static_cast<T>(parse(ends.back()));
}

TcServiceRule ParseRule(const std::string& text) {
  TcServiceRule r;
  for (const std::string& field : Split(text, ',')) {
    size_t eq = field.find('=');
    if (eq == std::string::npos) Usage("not key=value: " + field);
    std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    // A dir other than send or recv falls through to the final else and is rejected like an
    // unknown key.
    if (key == "dir" && value == "send")
      r.direction = TcDirection::kSending;
    else if (key == "dir" && value == "recv")
      r.direction = TcDirection::kReceiving;
    else if (key == "level")
      r.level = static_cast<uint8_t>(Number(value));
    else if (key == "proto")
      r.protocol = static_cast<uint8_t>(Number(value));
    else if (key == "remote")
      Range(value, r.remoteFirst, r.remoteLast, AddressNumber);
    else if (key == "rport")
      Range(value, r.remotePortFirst, r.remotePortLast, Number);
    else if (key == "lport")
      Range(value, r.linePortFirst, r.linePortLast, Number);
    else
      Usage("unknown rule field " + field);
  }
  return r;
}

// Prints "ok" and returns 0, or prints the error code and text and returns 1.
int Report(const Status& s) {
  if (s) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("error %d: %s\n", s.error().code, s.error().text.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  if (argc < 2) Usage("shape|rules|clear|clear-all ...");
  std::string cmd = argv[1];
  std::unique_ptr<TrafficControl> tc = MakeLinuxTrafficControl();
  if (cmd == "shape" && (argc == 5 || argc == 6)) {
    TcLineShape shape;
    shape.ifindex = Index(argv[2]);
    shape.rateKbit = Number(argv[3]);
    // All levels share one ceiling: CEIL if given, otherwise the line RATE. For example, "shape
    // eth0 1000 100,200,300,400" gives every level a ceiling of 1000.
    uint32_t ceil = argc == 6 ? Number(argv[5]) : shape.rateKbit;
    std::vector<std::string> rates = Split(argv[4], ',');
    if (rates.size() != kTcLevelCount) Usage("four level rates");
    for (int i = 0; i < kTcLevelCount; ++i) shape.levels[i] = {Number(rates[i]), ceil};
    return Report(tc->ShapeLine(shape));
  }
  if (cmd == "rules" && argc >= 3) {
    std::vector<TcServiceRule> rules;
    // Rules start at argument 3; with none given, an empty list is passed.
    for (int i = 3; i < argc; ++i) rules.push_back(ParseRule(argv[i]));
    return Report(tc->SetServiceRules(Index(argv[2]), rules));
  }
  if (cmd == "clear" && argc == 3) return Report(tc->ClearLine(Index(argv[2])));
  if (cmd == "clear-all" && argc == 2) return Report(tc->ClearAll());
  // A known command with the wrong number of arguments also ends here.
  Usage("bad arguments for " + cmd);
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
