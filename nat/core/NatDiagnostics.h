// The one-letter diagnostic commands of the console channel: lines of text
// about the packet pool, the byte counters, the LAN adapter and the lines,
// and (through the translation side) the session tables. They read without
// a lock and only display; the main loop answers them while the packet
// threads run.
#pragma once

#include <functional>

namespace zr::nat {

class DriverLink;
class PacketPool;
class SessionTables;
class SocketServer;

class NatDiagnostics {
 public:
  // `pool` gives the pool of the running packet threads (null when none);
  // `sessions` may be null, and the session letters then stay silent.
  NatDiagnostics(DriverLink& driver, std::function<PacketPool*()> pool, const SessionTables* sessions);

  // Answers the letter on the console socket `index`; unknown letters get
  // no answer.
  void Answer(char letter, SocketServer& server, unsigned index);

 private:
  DriverLink& driver_;
  std::function<PacketPool*()> pool_;
  const SessionTables* sessions_;
};

}  // namespace zr::nat
