// One dial attempt of one entry: finds the entry's connection state, dials
// it and, when the dial fails, releases the attempt and makes the error
// text. Made and dropped within the check of one entry.
//
// Every wait here is a wait on the service's stop: a stopping service cuts
// it short, so that a dial never holds the stop up for long.
#pragma once

#include <functional>
#include <string>

#include "platform/ras/RemoteAccess.h"

namespace zr {
class Clock;
}

namespace zr::dial {

// How a failed attempt is released: asked to end (pppd closes the link in
// order), then ended at once when it has not gone within the grace, and
// given up on when even that is not seen.
inline constexpr uint32_t kReleaseGraceMs = 5000;
inline constexpr uint32_t kReleaseGraceStoppingMs = 200;
inline constexpr uint32_t kReleaseForcedLimitMs = 1000;
// Between two state queries while a released attempt goes.
inline constexpr int kReleasePollMs = 20;
// After the attempt has gone, and before the error line.
inline constexpr int kAfterReleaseMs = 1000;
inline constexpr int kBeforeErrorLineMs = 500;

struct LineWaits {
  // Waits at most ms for the stop; true when the service is stopping
  // (then at once, every time).
  RasAbandonWait untilStop;
  // A plain pause that does not end early.
  std::function<void(int ms)> pause;
};

class RasLine {
 public:
  RasLine(RemoteAccess& ras, Clock& clock, const LineWaits& waits);

  // The state of the entry's connection: the first active connection
  // whose entry name is exactly `entry`, disconnected when there is none.
  // An error when the connections cannot be listed or the state asked:
  // the entry is then not dialled in this pass.
  Result<RasState> EntryState(const std::string& entry);

  // Dials; true when connected. On failure the attempt is released and
  // ErrorText() says why.
  bool Dial(const RasDialParams& params);
  const std::string& ErrorText() const { return errorText_; }

 private:
  void Release(const RasHandle& handle);
  std::string MakeErrorText(const RasDialOutcome& outcome);

  RemoteAccess& ras_;
  Clock& clock_;
  const LineWaits& waits_;
  std::string errorText_;
};

}  // namespace zr::dial
