// Dial-up connections set by a test: a list of active connections, what a
// dial of each entry gives, and a record of every call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ras/RemoteAccess.h"

namespace zr {

class FakeRemoteAccess final : public RemoteAccess {
 public:
  struct Connection {
    std::string entry;
    int64_t id = 0;
    RasState state = RasState::kConnected;
  };
  // What EnumConnections lists (unless enumFailure is set); a successful
  // dial adds its entry as connected.
  std::vector<Connection> connections;
  std::optional<Error> enumFailure;
  // ConnectStatus of a listed connection fails with this.
  std::optional<Error> statusFailure;
  // Entries that exist (EntryDialParams answers ENOENT for others).
  std::set<std::string> entries;
  // The code a dial of the entry ends with (missing: 0, connected).
  std::map<std::string, uint32_t> dialCodes;
  // Entries whose dial never ends by itself: it waits until it is given up.
  std::set<std::string> hangingDials;
  // A failed attempt is gone after this many state queries following its
  // hang-up (-1: never).
  int queriesUntilGone = 2;
  bool hangUpFails = false;
  std::map<uint32_t, std::string> errorTexts;
  // Runs at the start of every dial (a test may change the world there).
  std::function<void(const RasDialParams&)> onDial;

  // The record.
  std::vector<RasDialParams> dials;
  std::vector<std::pair<RasHandle, bool>> hangUps;  // handle, force
  int enumCalls = 0;
  int statusQueries = 0;

  Result<std::vector<RasConnection>> EnumConnections() override;
  Result<RasState> ConnectStatus(const RasHandle& handle) override;
  Result<RasDialParams> EntryDialParams(const std::string& entry) override;
  RasDialOutcome Dial(const RasDialParams& params, const RasAbandonWait& wait) override;
  Status HangUp(const RasHandle& handle, bool force) override;
  std::string ErrorString(uint32_t code) override;

 private:
  struct Attempt {
    bool hungUp = false;
    bool forced = false;
    int queriesAfterHangUp = 0;
  };
  std::map<int64_t, Attempt> attempts_;
  int64_t nextId_ = 1000;
};

}  // namespace zr
