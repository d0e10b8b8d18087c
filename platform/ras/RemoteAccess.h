// Remote access: the dial-up connections of the machine, as the dialer needs
// them. Six operations: list the active connections with their entry names,
// ask a connection's state, the dial parameters saved with an entry, dial an
// entry (blocking until it is connected or has failed), release a failed
// attempt, and the text of an error code.
//
// On Linux an entry is a pppd peer file and a connection is a pppd started
// with "linkname <entry>" (PppdRemoteAccess.h); tests use FakeRemoteAccess.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace zr {

// The states the dialer tells apart; every state before "connected" counts
// as connecting. The numbers are those of the original remote-access API.
enum class RasState : uint32_t {
  kConnecting = 0,
  kConnected = 0x2000,
  kDisconnected = 0x2001,
};

// One connection or dial attempt: its entry and an identity of the
// implementation (for pppd, the process id). id 0 names nothing.
struct RasHandle {
  std::string entry;
  int64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

struct RasConnection {
  std::string entryName;
  RasHandle handle;
};

struct RasDialParams {
  std::string entryName;
  // false: dial with the credentials saved with the entry.
  bool hasCredentials = false;
  std::string userName;
  std::string password;
};

// Error codes of a dial besides the implementation's own (pppd: its exit
// status 1-19, 128 + a signal). The numbers are those the original
// remote-access API gave the same failures, so that they read alike.
inline constexpr uint32_t kRasErrorBadParameter = 87;   // entry or user name unusable
inline constexpr uint32_t kRasErrorNoEntry = 623;       // no such entry (peer file)
inline constexpr uint32_t kRasErrorAbandoned = 631;     // the dialer is stopping
inline constexpr uint32_t kRasErrorTimeout = 638;       // not connected within the time limit
inline constexpr uint32_t kRasErrorCannotStart = 711;   // the dial program could not be started

// The error code of ConnectStatus for a connection that no longer exists.
inline constexpr int kRasConnectionGone = ESRCH;

struct RasDialOutcome {
  uint32_t code = 0;    // 0: connected
  RasHandle handle;     // the attempt, to be released when the dial failed
  int systemError = 0;  // the system's code behind a failure, when there is one
};

// Waits at most ms for a reason to give the dial up (the service stopping);
// true means give up now.
using RasAbandonWait = std::function<bool(int ms)>;

class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  // The active connections (connecting or connected).
  virtual Result<std::vector<RasConnection>> EnumConnections() = 0;
  // kRasConnectionGone once the connection has gone; other errors when the
  // state cannot be learnt.
  virtual Result<RasState> ConnectStatus(const RasHandle& handle) = 0;
  // The parameters saved with the entry (ENOENT: there is no such entry).
  virtual Result<RasDialParams> EntryDialParams(const std::string& entry) = 0;
  // Blocks until connected, failed, the implementation's time limit, or
  // until wait says to give up.
  virtual RasDialOutcome Dial(const RasDialParams& params, const RasAbandonWait& wait) = 0;
  // Ends an attempt; force ends it at once instead of letting it close
  // the link in order.
  virtual Status HangUp(const RasHandle& handle, bool force) = 0;
  // "" when the code has no text here.
  virtual std::string ErrorString(uint32_t code) = 0;
};

// An entry name that can stand as a file name in the peers directory, as a
// pppd link name and as one registry key component: letters, digits, '.',
// '_' and '-', not starting with '.' or '-', at most 64 characters. So no
// "/", no "..", no spaces and nothing that reads as an option. Header-only,
// so that the console's tools check names the same way without linking the
// dialer's platform layer.
inline bool ValidEntryName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '.' || s[0] == '-') return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace zr
