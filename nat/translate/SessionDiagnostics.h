// What the diagnostic console letters t, h, q, o and m show of the session
// tables. They run on the main loop thread while the handle thread changes
// the tables, read without a lock and only display: a count or a list may
// be momentarily behind, never torn. Every line goes to `line` without its
// line end (the console's SendText adds it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nat/translate/SessionTables.h"

namespace zr::nat {

using DiagnosticLine = std::function<void(const std::string&)>;

// t: capacity and use of each table (use = the nodes of its hash index).
void WriteSessionOccupancy(const SessionTables& tables, const DiagnosticLine& line);
// h: every TCP bucket that holds nodes, with their number.
void WriteTcpHashDistribution(const SessionTables& tables, const DiagnosticLine& line);
// q: every session in use, TCP, UDP, then ICMP, in table order.
void WriteActiveSessions(const SessionTables& tables, const DiagnosticLine& line);
// o: in-use sessions of each protocol, from the per-line counters.
void WriteSessionCounts(const SessionTables& tables, const DiagnosticLine& line);
// m: in-use sessions in one line's range, counted by scanning it.
int32_t InUseInLineRange(const SessionTable& table, int line);

}  // namespace zr::nat
