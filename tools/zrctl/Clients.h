// Clients of the three control channels (the NAT's, the firewall's and the
// DHCP service's) and of the NAT's report datagrams. They speak to
// 127.0.0.1 only; every wait is bounded by the caller's time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "console/ControlFrame.h"
#include "console/ReportDatagram.h"
#include "base/Result.h"

namespace zr::zrctl {

// One TCP connection to a service's port on 127.0.0.1.
class ControlConnection {
 public:
  static Result<ControlConnection> Connect(uint16_t port, int timeoutMs);
  ControlConnection(ControlConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ControlConnection& operator=(ControlConnection&&) = delete;
  ~ControlConnection();

  Status Send(std::span<const uint8_t> bytes);
  // Appends what arrives within timeoutMs to into: the number of bytes (0 on
  // time-out), or an error. closed is set when the service ended the
  // connection.
  Result<size_t> Receive(std::vector<uint8_t>& into, int timeoutMs, bool& closed);
  // Ends our side and waits up to timeoutMs for the service to read it all.
  void Finish(int timeoutMs);

 private:
  explicit ControlConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A UDP socket bound to 127.0.0.1:port that takes the NAT's 224-byte
// report datagrams.
class ReportListener {
 public:
  static Result<ReportListener> Bind(uint16_t port);
  ReportListener(ReportListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReportListener& operator=(ReportListener&&) = delete;
  ~ReportListener();
  // The next report within timeoutMs; nullopt on time-out. Datagrams that
  // are no report are skipped.
  Result<std::optional<console::Report>> Next(int timeoutMs);

 private:
  explicit ReportListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The NAT: sends one command and returns the status frame that answers it.
Result<console::NatStatus> NatCommand(uint16_t port, console::NatCommand command, int timeoutMs);

// The NAT's diagnostic letters: the text lines of the answer (status frames
// in between are left out). The answer ends when idleMs pass without a
// byte; the NAT answers nothing while its packet threads are stopped.
Result<std::vector<std::string>> NatDiagnose(uint16_t port, char letter, int idleMs, int timeoutMs);

// The NAT's traffic report: listens on reportPort, sends command 8 and
// collects the datagrams from begin to end.
Result<std::vector<console::TrafficHost>> NatTraffic(uint16_t natPort, uint16_t reportPort, int timeoutMs);

// The firewall: the state of its status reply.
Result<uint32_t> FirewallStatus(uint16_t port, int timeoutMs);
// Commands the firewall does not answer (reload rules, reload QoS).
Status FirewallCommand(uint16_t port, console::FirewallCommand command, int timeoutMs);

// The DHCP service's lease table.
Result<std::vector<console::LeaseRecord>> DhcpLeases(uint16_t port, int timeoutMs);
// Asks for the table, then passes every reply (the table first, then the
// notices of added and removed leases) to onReply until it returns false,
// the service closes, or timeoutMs (0: no limit) pass.
Status DhcpWatch(uint16_t port, int timeoutMs, const std::function<bool(const console::DhcpReply&)>& onReply);

}  // namespace zr::zrctl
