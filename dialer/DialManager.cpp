#include "dialer/DialManager.h"

#include <string.h>

#include <cstdio>

#include "console/DialCredential.h"
#include "platform/events/NamedEvent.h"
#include "platform/notify/Notify.h"

namespace zr::dial {

namespace {

constexpr const char* kCaption = "ZR LineAutoDial";

// Deciphered credentials do not outlive their use in memory.
void Wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

struct WipedOnExit {
  std::string& a;
  std::string& b;
  ~WipedOnExit() {
    Wipe(a);
    Wipe(b);
  }
};

}  // namespace

std::string RegistryFailureText(const std::string& keyPath, const Error& error) {
  const uint32_t code = static_cast<uint32_t>(error.code);
  const int number = code >= 0x80040200u && code <= 0x8004FFFFu ? static_cast<int>(code - 0x80040200u) : 0;
  std::string text = error.text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    char buf[64];
    if (number != 0) std::snprintf(buf, sizeof buf, "IDispatch error #%d", number);
    else std::snprintf(buf, sizeof buf, "Unknown error 0x%0X", code);
    text = buf;
  }
  char buf[1024];
  std::snprintf(buf, sizeof buf, "打开注册表项 %s 失败！\r\n%d\r\n%s\r\n", keyPath.c_str(), number, text.c_str());
  return buf;
}

std::string PrintableName(const std::string& name) {
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    }
  }
  return out;
}

DialManager::DialManager(DialParts parts) : parts_(std::move(parts)) {}

void DialManager::Notice(const std::string& site, const std::string& caption, const std::string& text,
                         unsigned icon) {
  auto it = lastNotice_.find(site);
  if (it != lastNotice_.end() && it->second == text) return;
  lastNotice_[site] = text;
  parts_.notifier->Notify(caption, text, icon);
}

void DialManager::RegistryNotice(const std::string& site, const std::string& keyPath, const Error& error) {
  Notice(site, "Error", RegistryFailureText(keyPath, error), kIconStop);
}

void DialManager::DebugLine(const char* format, const std::string& entry, const std::string& text) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, entry.c_str(), text.c_str());
  parts_.debugOutput(buf);
}

bool DialManager::ReadSettings() {
  Status s = ReadDialConfig(*parts_.registry, config_);
  settingsUnreadable_ = !s;
  if (!s) {
    RegistryNotice("settings", kDialKeyName, s.error());
    return false;
  }
  Cleared("settings");
  return true;
}

void DialManager::Pass(const RasAbandonWait& untilStop) {
  if (!config_.autoDial) return;
  // Settings that could not be read this time may be stale, and the
  // credentials beside them cannot be read either: dialing now could use
  // the wrong ones.
  if (settingsUnreadable_) return;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (untilStop(0)) return;
    CheckSlot(slot, untilStop);
  }
}

void DialManager::CheckSlot(int slot, const RasAbandonWait& untilStop) {
  const std::string entry = config_.slots[slot];
  if (entry.empty()) return;
  const std::string site = "name" + std::to_string(slot);
  // The name becomes a registry key, a file name in the peers directory
  // and pppd's arguments: a name that could change any of them is refused.
  if (!ValidEntryName(entry)) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "dial%d names the entry \"%s\", which cannot be a pppd peer name (letters, digits, '.', '_' "
                  "and '-', not starting with '.' or '-', at most 64 characters): it is not dialled",
                  slot, PrintableName(entry.substr(0, 300)).c_str());
    Notice(site, kCaption, buf, kIconWarning);
    return;
  }
  Cleared(site);
  CheckEntry(entry, untilStop);
}

void DialManager::CheckEntry(const std::string& entry, const RasAbandonWait& untilStop) {
  const std::string entrySite = "entry " + entry;
  auto stored = ReadEntryCredentials(*parts_.registry, entry);
  if (!stored) {
    // Whatever the registry holds for this entry cannot be read now: a
    // dial with the saved credentials instead could be one with the wrong
    // password, so the entry waits for the next pass.
    RegistryNotice(entrySite, std::string(kDialKeyName) + "\\" + entry, stored.error());
    return;
  }
  Cleared(entrySite);
  WipedOnExit wipeStored{stored->user, stored->password};

  LineWaits waits{untilStop, parts_.pause};
  RasLine line(*parts_.ras, *parts_.clock, waits);
  auto state = line.EntryState(entry);
  if (!state || *state != RasState::kDisconnected) return;

  RasDialParams params;
  params.entryName = entry;
  WipedOnExit wipeParams{params.userName, params.password};
  if (!stored->user.empty()) {
    auto key = parts_.keyText ? parts_.keyText() : Result<std::string>(MakeError(ENOENT, "no dial key text"));
    if (!key) {
      Notice("key", kCaption,
             "the credentials of " + entry + " cannot be deciphered, so it is not dialled: " + key.error().text,
             kIconStop);
      return;
    }
    Cleared("key");
    params.userName = console::DecipherCredential(stored->user, *key);
    if (!params.userName.empty()) {
      params.hasCredentials = true;
      params.password = console::DecipherCredential(stored->password, *key);
    }
    Wipe(*key);
  }
  if (!params.hasCredentials) {
    // The entry's saved credentials; an entry that does not exist is
    // dialled all the same, and the dial says what is missing.
    if (auto saved = parts_.ras->EntryDialParams(entry)) params = std::move(*saved);
    params.entryName = entry;
  }

  if (line.Dial(params)) {
    DebugLine("dial [%s] success!\n", entry);
  } else {
    DebugLine("dial [%s] err:%s\n", entry, line.ErrorText());
  }
}

void DialManager::RunLoop(NamedEvent& stop, NamedEvent* kdp) {
  RasAbandonWait untilStop = [&stop](int ms) { return stop.Wait(ms); };
  ReadSettings();
  for (;;) {
    enum { kStop, kReread, kBeat } what = kBeat;
    for (int waited = 0; waited < kPassIntervalMs; waited += kEventSliceMs) {
      if (stop.Wait(kEventSliceMs)) {
        what = kStop;
        break;
      }
      if (kdp && kdp->Wait(0)) {
        what = kReread;
        break;
      }
    }
    if (what == kStop) return;
    ReadSettings();
    if (what == kBeat) Pass(untilStop);
  }
}

}  // namespace zr::dial
