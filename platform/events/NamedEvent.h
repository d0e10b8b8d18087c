// Named events shared between processes ("DI Ziv Stop", "ZR LanDHCP Stop",
// "Global\kdp", ...). Each lives in the run directory ($ZR_RUN_DIR, else
// /run/zr): the creator holds an flock on "<name>.lock" for the event's life,
// so a second creator learns that it already exists and a crashed owner
// leaves no stale marker behind; Set wakes the waiters through a FIFO in the
// same directory. Names are turned into file names by replacing every
// character outside [A-Za-z0-9._-] with '_'.
//
// The FIFO itself holds the state: the event is set while one byte waits in
// it. A wait on an auto-reset event takes that byte, so exactly one waiter
// is released; a manual-reset wait only looks. The lock file carries the
// owner's pid and the reset kind for the processes that open the event.
#pragma once

#include <memory>
#include <string>

#include "base/Result.h"

namespace zr {

class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // Waits at most timeoutMs (negative: without limit) for the event; true
  // when it is (or became) set. An auto-reset event is reset by the wait
  // that sees it.
  virtual bool Wait(int timeoutMs) = 0;
};

struct NamedEventCreated {
  std::unique_ptr<NamedEvent> event;
  bool alreadyExisted = false;  // another live process holds the name
};

// Creates (or, when another live holder has it, opens) the event. A second
// creation in the same process also finds it existing. A process forked
// without exec shares the creator's lock until it exits.
Result<NamedEventCreated> CreateNamedEvent(const std::string& name, bool manualReset, bool initiallySet);
// Opens an existing event; ENOENT when no live process created it.
Result<std::unique_ptr<NamedEvent>> OpenNamedEvent(const std::string& name);

// $ZR_RUN_DIR, else /run/zr (created with mode 0755 by the first
// CreateNamedEvent).
std::string RunDirectory();

// The file-name stem of an event name: "DI Ziv Stop" -> "DI_Ziv_Stop".
std::string NamedEventFileName(const std::string& name);

}  // namespace zr
