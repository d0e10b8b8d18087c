// How long shaping takes to set up: four lines shaped in both directions,
// each given the same list of 40 service rules (what the firewall hands
// over at most), on the real kernel. Runs as root in a network namespace of
// its own (unshared at start, four veth pairs in it), so it touches no other
// interface and sends nothing.
//
//   bench/tc_bench                       # all
//   bench/tc_bench --benchmark_filter=Plan
//
// Also: the pure planning of 40 rules, and clearing four shaped lines.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tc/TcPlan.h"
#include "platform/tc/TrafficControl.h"

namespace {

using namespace zr;

constexpr int kLines = 4;
constexpr uint32_t kLab = 0xC6336400;  // 198.51.100.0

// A console-like list: single ports, port ranges, host ranges and subnets,
// both directions, every level.
std::vector<TcServiceRule> FortyRules() {
  const uint16_t ports[] = {80, 443, 25, 110, 143, 53, 22, 3389, 5060, 1194};
  std::vector<TcServiceRule> rules;
  for (int i = 0; i < 40; ++i) {
    TcServiceRule r;
    r.direction = i % 2 ? TcDirection::kReceiving : TcDirection::kSending;
    r.level = static_cast<uint8_t>(1 + i % 4);
    r.protocol = i % 3 == 0 ? 6 : i % 3 == 1 ? 17 : 0;
    switch (i % 4) {
      case 0: r.remotePortFirst = r.remotePortLast = ports[i % 10]; break;
      case 1: r.remotePortFirst = 6881, r.remotePortLast = 6889; break;
      case 2: r.linePortFirst = 27000, r.linePortLast = 27015; break;
      default: break;
    }
    if (i % 5 == 0) r.remoteFirst = kLab + 10, r.remoteLast = kLab + 20;
    if (i % 5 == 1) r.remoteFirst = kLab, r.remoteLast = kLab + 255;
    rules.push_back(r);
  }
  return rules;
}

// The largest rules there are: every range splits into the most blocks.
std::vector<TcServiceRule> FortyWorstRules() {
  std::vector<TcServiceRule> rules(40);
  for (TcServiceRule& r : rules) {
    r.remoteFirst = 1, r.remoteLast = 0xFFFFFFFE;
    r.linePortFirst = 1, r.linePortLast = 0xFFFE;
    r.remotePortFirst = 1, r.remotePortLast = 0xFFFE;
  }
  return rules;
}

// The private namespace with its four "lines"; empty when it cannot be made.
std::vector<uint32_t> Lines(std::string& why) {
  static std::vector<uint32_t> lines;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (unshare(CLONE_NEWNET) != 0) {
      error = "unshare(CLONE_NEWNET) failed: run as root";
    } else {
      nl_sock* sock = nl_socket_alloc();
      if (!sock || nl_connect(sock, NETLINK_ROUTE) < 0) {
        error = "rtnetlink";
      } else {
        for (int i = 0; i < kLines && error.empty(); ++i) {
          std::string name = "bline" + std::to_string(i + 1);
          if (rtnl_link_veth_add(sock, name.c_str(), (name + "p").c_str(), getpid()) < 0)
            error = "cannot make " + name;
          else
            lines.push_back(if_nametoindex(name.c_str()));
        }
      }
      if (sock) nl_socket_free(sock);
    }
  }
  why = error;
  return lines;
}

TcLineShape Shape(uint32_t ifindex) {
  TcLineShape s;
  s.ifindex = ifindex;
  s.rateKbit = 8000;
  s.levels = {{{4000, 8000}, {2000, 8000}, {1000, 8000}, {1000, 8000}}};
  return s;
}

void SetUpLines(benchmark::State& state, const std::vector<TcServiceRule>& rules) {
  std::string why;
  std::vector<uint32_t> lines = Lines(why);
  if (lines.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<TrafficControl> tc = MakeLinuxTrafficControl();
  for (auto _ : state) {
    for (uint32_t line : lines) {
      if (Status s = tc->ShapeLine(Shape(line)); !s) {
        state.SkipWithError(s.error().text.c_str());
        return;
      }
      if (Status s = tc->SetServiceRules(line, rules); !s) {
        state.SkipWithError(s.error().text.c_str());
        return;
      }
    }
  }
  size_t nodes = 0;
  for (size_t i = 0; i < rules.size(); ++i) nodes += tc::PlanServiceRule(rules[i], i).nodes.size();
  state.counters["u32_nodes_per_line"] = static_cast<double>(nodes);
  (void)tc->ClearAll();
}

void BM_SetUpFourLinesFortyRules(benchmark::State& state) { SetUpLines(state, FortyRules()); }
BENCHMARK(BM_SetUpFourLinesFortyRules)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SetUpFourLinesFortyWorstRules(benchmark::State& state) { SetUpLines(state, FortyWorstRules()); }
BENCHMARK(BM_SetUpFourLinesFortyWorstRules)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ClearFourShapedLines(benchmark::State& state) {
  std::string why;
  std::vector<uint32_t> lines = Lines(why);
  if (lines.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<TrafficControl> tc = MakeLinuxTrafficControl();
  std::vector<TcServiceRule> rules = FortyRules();
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t line : lines)
      if (!tc->ShapeLine(Shape(line)) || !tc->SetServiceRules(line, rules)) {
        state.SkipWithError("set-up failed");
        return;
      }
    state.ResumeTiming();
    if (Status s = tc->ClearAll(); !s) {
      state.SkipWithError(s.error().text.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ClearFourShapedLines)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PlanFortyRules(benchmark::State& state) {
  std::vector<TcServiceRule> rules = FortyRules();
  for (auto _ : state)
    for (size_t i = 0; i < rules.size(); ++i) benchmark::DoNotOptimize(tc::PlanServiceRule(rules[i], i));
}
BENCHMARK(BM_PlanFortyRules)->Unit(benchmark::kMicrosecond);

}  // namespace
