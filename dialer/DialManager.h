// The dial loop of LineDialSvc: every 2 seconds (or at once when
// "Global\kdp" is set) it rereads its settings, and on the 2-second beat,
// while automatic dialing is on, it checks the configured entries in slot
// order and dials each one that is not connected. It never hangs up a
// working connection. A pass blocks while a dial runs; a dial is bounded by
// the remote-access layer's time limit and given up when the service stops.
//
// Two progress lines go to the debug output: "dial [E] success!" and
// "dial [E] err:TEXT". Registry and key failures become notices; a notice
// that only repeats the previous one of its kind is not shown again until
// that kind of failure has cleared (without a message box to hold the loop,
// it would otherwise be repeated every 2 seconds).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "dialer/DialConfig.h"
#include "dialer/RasLine.h"
#include "platform/ras/RemoteAccess.h"

namespace zr {
class Clock;
class NamedEvent;
class Notifier;
class Registry;
}  // namespace zr

namespace zr::dial {

inline constexpr int kPassIntervalMs = 2000;
// The loop looks at its two events in slices of this length.
inline constexpr int kEventSliceMs = 25;

struct DialParts {
  Registry* registry = nullptr;
  RemoteAccess* ras = nullptr;
  Notifier* notifier = nullptr;
  Clock* clock = nullptr;
  // The key text shared with the console, read when a credential is to be
  // deciphered.
  std::function<Result<std::string>()> keyText;
  // Where the progress lines go (the program: stderr, which is the journal
  // under systemd).
  std::function<void(const std::string& line)> debugOutput;
  // A plain pause (the program: sleep).
  std::function<void(int ms)> pause;
};

class DialManager {
 public:
  explicit DialManager(DialParts parts);

  // Refills the settings; on failure shows the notice and keeps the
  // previous values. True when they were read.
  bool ReadSettings();
  // One pass over the slots 0 to 3 (when automatic dialing is on). A pass
  // ends early once `untilStop` says the service is stopping.
  void Pass(const RasAbandonWait& untilStop);
  // Checks one configured slot: the entry is dialled when it is not
  // connected (or connecting).
  void CheckSlot(int slot, const RasAbandonWait& untilStop);
  // Steps 3 and 4 of Run: reads the settings, then waits for the stop
  // event (first), "Global\kdp" (second, may be null) or the 2-second beat.
  void RunLoop(NamedEvent& stop, NamedEvent* kdp);

  const DialConfig& Config() const { return config_; }
  // Whether the last reading of the settings failed (a pass then dials
  // nothing: the credentials could not be read either).
  bool SettingsUnreadable() const { return settingsUnreadable_; }

 private:
  void CheckEntry(const std::string& entry, const RasAbandonWait& untilStop);
  void DebugLine(const char* format, const std::string& entry, const std::string& text = "");
  // A notice of a kind (site): shown unless it repeats the last one shown
  // for that site.
  void Notice(const std::string& site, const std::string& caption, const std::string& text, unsigned icon);
  void Cleared(const std::string& site) { lastNotice_.erase(site); }
  void RegistryNotice(const std::string& site, const std::string& keyPath, const Error& error);

  DialParts parts_;
  DialConfig config_;
  bool settingsUnreadable_ = false;
  std::map<std::string, std::string> lastNotice_;
};

// The text of the registry notice: the key, a number (0 for system error
// codes; for codes 0x80040200-0x8004FFFF the code minus 0x80040200) and the
// error's text.
std::string RegistryFailureText(const std::string& keyPath, const Error& error);

// A name as a notice can show it: control and non-ASCII bytes as \xHH.
std::string PrintableName(const std::string& name);

}  // namespace zr::dial
