// zrlogd: the log channel's collector. See LogCollector.h for the line
// format and docs/log-channel.md for the options.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/zrlogd/LogCollector.h"

int main(int argc, char** argv) {
  using namespace zr::logd;
  auto options = ParseCollectorOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "zrlogd: %s\n%s", options.error().text.c_str(), CollectorUsage());
    return 2;
  }
  if (options->help) {
    std::fputs(CollectorUsage(), stdout);
    return 0;
  }

  // Stop and rotation signals are read from a descriptor in the loop, so no
  // handler ever runs in the middle of a write.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    std::perror("zrlogd: sigprocmask");
    return 1;
  }
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("zrlogd: signalfd");
    return 1;
  }
  // A reader that goes away shows as a failed write, not as death.
  signal(SIGPIPE, SIG_IGN);

  LogCollector collector(options.value());
  zr::Status opened = collector.Open();
  if (!opened) {
    std::fprintf(stderr, "zrlogd: %s\n", opened.error().text.c_str());
    return 1;
  }
  std::fprintf(stderr, "zrlogd: listening on %s\n", collector.BoundAddress().c_str());
  collector.Run(signalFd);
  std::fprintf(stderr, "zrlogd: stopped after %llu frames; %llu datagrams were not log frames\n",
               static_cast<unsigned long long>(collector.Frames()),
               static_cast<unsigned long long>(collector.Rejected()));
  close(signalFd);
  return 0;
}
