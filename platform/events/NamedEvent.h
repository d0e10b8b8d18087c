// Named events shared between processes ("DI Ziv Stop", "ZR LanDHCP Stop",
// "Global\kdp", ...). Each lives in the run directory ($ZR_RUN_DIR, else
// /run/zr): the creator holds an flock on "<name>.lock" for the event's life,
// so a second creator learns that it already exists and a crashed owner
// leaves no stale marker behind; Set wakes the waiters through a FIFO in the
// same directory. Names are turned into file names by replacing every
// character outside [A-Za-z0-9._-] with '_'.
#pragma once

#include <memory>
#include <string>

#include "runtime/Result.h"

namespace zr {

class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // Waits at most timeoutMs for the event; true when it is (or became) set.
  // An auto-reset event is reset by the wait that sees it.
  virtual bool Wait(int timeoutMs) = 0;
};

struct NamedEventCreated {
  std::unique_ptr<NamedEvent> event;
  bool alreadyExisted = false;  // another live process holds the name
};

// Creates (or, when another process holds it, opens) the event.
Result<NamedEventCreated> CreateNamedEvent(const std::string& name, bool manualReset, bool initiallySet);
// Opens an existing event; ENOENT when no live process created it.
Result<std::unique_ptr<NamedEvent>> OpenNamedEvent(const std::string& name);

// $ZR_RUN_DIR, else /run/zr (created on first use).
std::string RunDirectory();

}  // namespace zr
