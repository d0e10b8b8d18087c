/*
 * The eventfd counter tracks incoming_. Inject adds a datagram and writes 1; Receive removes one
 * and, in semaphore mode, reads 1. The fd is therefore readable exactly while injected datagrams
 * remain. SendBroadcast stores each reply and wakes WaitForSent.
 */
#include "dhcp/fake_dhcp_socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zr::dhcp {

FakeDhcpSocket::FakeDhcpSocket() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE); }

FakeDhcpSocket::~FakeDhcpSocket() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> FakeDhcpSocket::Receive(std::span<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  // An empty queue fails with EAGAIN, as a non-blocking socket would.
  if (incoming_.empty()) return MakeError(EAGAIN, "no datagram");
  uint64_t one = 0;
  (void)!read(fd_, &one, sizeof one);
  std::vector<uint8_t> d = std::move(incoming_.front());
  incoming_.pop_front();
  // A datagram longer than the buffer is truncated, and its remaining bytes are dropped.
  size_t n = std::min(d.size(), buffer.size());
  if (n) std::memcpy(buffer.data(), d.data(), n);
  return n;
}

Status FakeDhcpSocket::SendBroadcast(std::span<const uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  sent_.emplace_back(datagram.begin(), datagram.end());
  sentChanged_.notify_all();
  return {};
}

void FakeDhcpSocket::Inject(std::vector<uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  incoming_.push_back(std::move(datagram));
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

std::vector<std::vector<uint8_t>> FakeDhcpSocket::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeDhcpSocket::WaitForSent(size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The predicate also covers sends made before the wait started. The call returns false when the
  // timeout passes with fewer replies.
  return sentChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_.size() >= count; });
}

void FakeDhcpSocket::ClearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

}  // namespace zr::dhcp
