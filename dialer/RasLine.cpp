/*
 * Handles one dial attempt of one entry through the remote-access layer. EntryState checks the
 * listed connections for the entry. Dial calls the layer with the stop-aware wait. On failure it
 * releases the attempt, builds the error text and pauses before returning. Release first asks for
 * a normal hang-up and polls until the connection is gone. After the grace it forces a hang-up. It
 * gives up when even that is not seen within the forced limit.
 */
#include "dialer/RasLine.h"

#include <cstdio>

#include "platform/clock/Clock.h"
#include "runtime/Logging.h"

namespace zr::dial {

RasLine::RasLine(RemoteAccess& ras, Clock& clock, const LineWaits& waits)
    : ras_(ras), clock_(clock), waits_(waits) {}

Result<RasState> RasLine::EntryState(const std::string& entry) {
  auto list = ras_.EnumConnections();
  if (!list) return list.error();
  for (const RasConnection& c : *list) {
    if (c.entryName != entry) continue;
    // Only the first connection with the matching name counts, and its status, or the error from
    // asking for it, is returned unchanged.
    return ras_.ConnectStatus(c.handle);
  }
  return RasState::kDisconnected;
}

bool RasLine::Dial(const RasDialParams& params) {
  errorText_.clear();
  RasDialOutcome outcome = ras_.Dial(params, waits_.untilStop);
  if (outcome.code == 0) return true;
  if (outcome.handle) Release(outcome.handle);
  errorText_ = MakeErrorText(outcome);
  waits_.untilStop(kBeforeErrorLineMs);
  return false;
}

void RasLine::Release(const RasHandle& handle) {
  // A hang-up that fails leaves nothing to wait for.
  if (!ras_.HangUp(handle, /*force=*/false)) return;
  // The elapsed time is computed with unsigned subtraction, so it stays right when the millisecond
  // tick wraps. For example, start 0xFFFFFF00 and now 0x100 give 512.
  const uint32_t start = clock_.TickMs();
  bool forced = false;
  uint32_t forcedAt = 0;
  for (;;) {
    auto state = ras_.ConnectStatus(handle);
    // Only the "connection gone" error ends the wait. Any other error keeps the polling going
    // until the time limits decide.
    if (!state && state.error().code == kRasConnectionGone) break;
    const bool stopping = waits_.untilStop(0);
    const uint32_t now = clock_.TickMs();
    // The grace is 5000 ms, or 200 ms once stopping. A stop that arrives 300 ms in therefore
    // forces the hang-up at the next poll.
    if (!forced && now - start >= (stopping ? kReleaseGraceStoppingMs : kReleaseGraceMs)) {
      forced = true;
      forcedAt = now;
      (void)ras_.HangUp(handle, /*force=*/true);
    } else if (forced && now - forcedAt >= kReleaseForcedLimitMs) {
      break;  // not even a kill was seen: the next pass looks again
    }
    waits_.pause(kReleasePollMs);
  }
  waits_.untilStop(kAfterReleaseMs);
}

std::string RasLine::MakeErrorText(const RasDialOutcome& outcome) {
  std::string text = ras_.ErrorString(outcome.code);
  char buf[512];
  // A known code gives "<text> Error=<code>", cut to 511 characters by snprintf.
  if (!text.empty()) {
    std::snprintf(buf, sizeof buf, "%s Error=%u", text.c_str(), outcome.code);
    return buf;
  }
  // No text for the code: the system's text of the failure behind it.
  return zr::ErrorText(outcome.systemError);
}

}  // namespace zr::dial
