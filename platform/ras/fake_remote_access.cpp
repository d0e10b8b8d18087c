/*
 * Plays back the dial-up world a test sets in the public fields and records every call. A dial
 * either adds a connected entry to connections or keeps a private failed attempt under its new
 * handle id. ConnectStatus looks in the attempts first, then in connections, and HangUp only marks
 * attempts. So a hung-up attempt reads as connecting until queriesUntilGone queries have passed,
 * and as gone at once when forced.
 */
#include "platform/ras/fake_remote_access.h"

namespace zr {

Result<std::vector<RasConnection>> FakeRemoteAccess::EnumConnections() {
  ++enumCalls;
  if (enumFailure) return *enumFailure;
  std::vector<RasConnection> list;
  for (const Connection& c : connections) list.push_back({c.entry, RasHandle{c.entry, c.id}});
  return list;
}

Result<RasState> FakeRemoteAccess::ConnectStatus(const RasHandle& handle) {
  ++statusQueries;
  auto attempt = attempts_.find(handle.id);
  if (attempt != attempts_.end()) {
    Attempt& a = attempt->second;
    if (a.forced) return MakeError(kRasConnectionGone, "gone");
    // With queriesUntilGone 2, the first query after a hang-up counts 1 and reads connecting, and
    // the second counts 2 and reads gone; -1 skips the count and keeps it connecting.
    if (a.hungUp && queriesUntilGone >= 0 && ++a.queriesAfterHangUp >= queriesUntilGone) {
      return MakeError(kRasConnectionGone, "gone");
    }
    return RasState::kConnecting;
  }
  for (const Connection& c : connections) {
    if (c.id != handle.id) continue;
    if (statusFailure) return *statusFailure;
    return c.state;
  }
  return MakeError(kRasConnectionGone, "gone");
}

Result<RasDialParams> FakeRemoteAccess::EntryDialParams(const std::string& entry) {
  if (!entries.count(entry)) return MakeError(ENOENT, "no entry " + entry);
  RasDialParams p;
  p.entryName = entry;
  return p;
}

RasDialOutcome FakeRemoteAccess::Dial(const RasDialParams& params, const RasAbandonWait& wait) {
  dials.push_back(params);
  if (onDial) onDial(params);
  RasDialOutcome outcome;
  outcome.handle = RasHandle{params.entryName, nextId_++};
  if (hangingDials.count(params.entryName)) {
    // Polls wait in 50 ms steps and ends the dial only when wait says to give up, always as
    // abandoned.
    while (!wait(50)) {
    }
    outcome.code = kRasErrorAbandoned;
  } else {
    auto code = dialCodes.find(params.entryName);
    outcome.code = code == dialCodes.end() ? 0 : code->second;
  }
  if (outcome.code == 0) {
    connections.push_back({params.entryName, outcome.handle.id, RasState::kConnected});
  } else {
    attempts_[outcome.handle.id] = Attempt{};
  }
  return outcome;
}

Status FakeRemoteAccess::HangUp(const RasHandle& handle, bool force) {
  hangUps.emplace_back(handle, force);
  if (hangUpFails) return MakeError(EPERM, "hang-up refused");
  auto attempt = attempts_.find(handle.id);
  // Connections, including those a successful dial added, are refused here like unknown handles.
  if (attempt == attempts_.end()) return MakeError(EPERM, "no attempt");
  attempt->second.hungUp = true;
  if (force) attempt->second.forced = true;
  return {};
}

std::string FakeRemoteAccess::ErrorString(uint32_t code) {
  auto it = errorTexts.find(code);
  return it == errorTexts.end() ? "" : it->second;
}

}  // namespace zr
