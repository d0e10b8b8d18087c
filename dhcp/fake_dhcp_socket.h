// A DHCP socket for tests: datagrams a test injects become readable through
// an eventfd (so the receive thread's watch works unchanged), and every
// reply the server sends is kept.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "dhcp/DhcpSocket.h"

namespace zr::dhcp {

class FakeDhcpSocket final : public DhcpSocket {
 public:
  FakeDhcpSocket();
  ~FakeDhcpSocket() override;

  int Fd() const override { return fd_; }
  Result<size_t> Receive(std::span<uint8_t> buffer) override;
  Status SendBroadcast(std::span<const uint8_t> datagram) override;

  void Inject(std::vector<uint8_t> datagram);
  std::vector<std::vector<uint8_t>> Sent() const;
  // Waits (bounded) until at least count replies have been sent.
  bool WaitForSent(size_t count, int timeoutMs) const;
  void ClearSent();

 private:
  int fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable sentChanged_;
  std::deque<std::vector<uint8_t>> incoming_;
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace zr::dhcp
