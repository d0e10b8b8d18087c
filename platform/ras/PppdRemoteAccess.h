// Remote access on pppd.
//
// - An entry is a peer file <peersDir>/<entry> (/etc/ppp/peers/<entry>).
// - A dial runs, by argument vector and never through a shell,
//     pppd call <entry> linkname <entry> updetach
//   "updetach" makes pppd stay in the foreground until the link is up (IPCP
//   has come up), then leave a daemon behind and exit 0; a failed dial exits
//   with pppd's status. So the exit of the started process is the outcome,
//   and the connected pppd is no child of the dialer: it outlives the
//   dialer's own restarts.
// - Credentials never stand on a command line, in the environment or in a
//   file: with credentials the dial adds
//     file /proc/self/fd/3 plugin passwordfd.so passwordfd 4
//   where descriptor 3 is a pipe holding one option line, user "<name>", and
//   descriptor 4 a pipe holding the password's bytes (read by pppd's
//   passwordfd plugin). Without credentials pppd uses the peer file's "user"
//   and its secrets files: the entry's saved credentials.
// - pppd keeps <runDir>/ppp-<entry>.pid (its link file): the pid of the pppd
//   on the first line and, once the link exists, the interface on the
//   second. A live pppd whose interface is up with an IPv4 address is
//   connected; a live pppd without that is connecting; a file whose pppd
//   has gone names nothing. "Live" is a process that is no zombie and is
//   called pppd or was started with "linkname <entry>", so a pid the
//   system has given to another program since does not count.
// - A dial waits at most dialLimitMs; an attempt that has not ended by then,
//   or that is given up, is ended by HangUp (SIGTERM, or SIGKILL when forced)
//   and its link file removed once it has been reaped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ras/RemoteAccess.h"

namespace zr {

class Clock;
class Netlink;

inline constexpr const char* kPppdProgramEnv = "ZR_PPPD";
inline constexpr const char* kPppPeersDirEnv = "ZR_PPP_PEERS";
inline constexpr const char* kPppRunDirEnv = "ZR_PPP_RUN_DIR";

// The descriptors the credentials reach pppd on.
inline constexpr int kPppdOptionsFd = 3;
inline constexpr int kPppdPasswordFd = 4;

struct PppdSettings {
  std::string program = "/usr/sbin/pppd";
  std::string peersDir = "/etc/ppp/peers";
  std::string runDir = "/run";
  // How long one dial may take: a modem's chat and PPPoE discovery with
  // LCP's retries stay well within it.
  uint32_t dialLimitMs = 60000;
  // How often a running dial looks at its pppd and asks wait whether to
  // give up.
  int pollMs = 50;
};

// The defaults with $ZR_PPPD, $ZR_PPP_PEERS and $ZR_PPP_RUN_DIR where set.
PppdSettings PppdSettingsFromEnvironment();

// The argument vector of a dial.
std::vector<std::string> PppdDialArguments(const std::string& program, const std::string& entry,
                                           bool withCredentials);

// The option text given on descriptor 3: user "<name>" with every
// character that pppd's option reader could take as syntax quoted. EINVAL
// for an empty name or one with a control character, which no option line
// can carry as it stands.
Result<std::string> PppdUserOption(const std::string& userName);

// The text of a pppd exit status or of one of the kRasError codes.
std::string PppdErrorString(uint32_t code);

class PppdRemoteAccess final : public RemoteAccess {
 public:
  // netlink answers whether the link's interface is up with an address;
  // clock measures the dial time limit. Both must outlive this object.
  PppdRemoteAccess(PppdSettings settings, Netlink& netlink, Clock& clock);
  ~PppdRemoteAccess() override;

  Result<std::vector<RasConnection>> EnumConnections() override;
  Result<RasState> ConnectStatus(const RasHandle& handle) override;
  Result<RasDialParams> EntryDialParams(const std::string& entry) override;
  RasDialOutcome Dial(const RasDialParams& params, const RasAbandonWait& wait) override;
  Status HangUp(const RasHandle& handle, bool force) override;
  std::string ErrorString(uint32_t code) override { return PppdErrorString(code); }

  const PppdSettings& Settings() const { return settings_; }

 private:
  struct Attempt;
  std::string LinkFile(const std::string& entry) const;
  // A live pppd (not a zombie, not another program that got its pid)
  // for the entry's link.
  bool IsLinkPppd(int64_t pid, const std::string& entry) const;
  // Reaps the attempts that have ended; removes the link file an ended
  // attempt left naming itself.
  void ReapAttempts();
  Attempt* FindAttempt(int64_t pid);

  PppdSettings settings_;
  Netlink& netlink_;
  Clock& clock_;
  std::map<int64_t, std::unique_ptr<Attempt>> attempts_;
};

}  // namespace zr
