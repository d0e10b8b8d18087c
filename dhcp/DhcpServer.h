// The DHCP server of the LAN: DhcpHandler answers one datagram at a time
// (DISCOVER, REQUEST, DECLINE, RELEASE) against the address pool; DHCPServer
// owns the socket, the two probes, the pool and the worker threads:
//
//   receive thread   every datagram, then DrainLost and Sweep on each pass
//                    (a pass ends after a datagram or 100 ms of quiet)
//   liveness thread  every 30 s asks each leased address whether it still
//                    answers, and hands the silent ones to the receive
//                    thread through the lost queue
//
// Every reply is a broadcast to 255.255.255.255:68 and every lease is
// infinite: an address comes back only by RELEASE or by falling silent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dhcp/AddressPool.h"
#include "dhcp/DhcpMessage.h"
#include "dhcp/DhcpSocket.h"
#include "dhcp/FwIpMac.h"
#include "platform/msgthread/MessageThread.h"

namespace zr::dhcp {

class DhcpHandler {
 public:
  DhcpHandler(AddressPool& pool, CFwIPMAC& probe, DhcpSocket& socket);

  // A received datagram of any length; what is not served is dropped.
  void HandleDatagram(std::span<const uint8_t> datagram);

 private:
  void OnDiscover(std::span<const uint8_t> d, const RequestOptions& o);
  void OnRequest(std::span<const uint8_t> d, const RequestOptions& o);
  void OnRelease(std::span<const uint8_t> d);
  void Reply(std::span<const uint8_t> request, uint8_t type, std::optional<uint32_t> yiaddr);

  AddressPool& pool_;
  CFwIPMAC& probe_;
  DhcpSocket& socket_;
  std::array<uint8_t, kMaxReplySize> sendBuffer_{};
};

// What the server is built from: the program wires the Linux pieces, tests
// wire fakes.
struct DhcpServerParts {
  const Clock* clock = nullptr;
  CTimer* timer = nullptr;
  CMessager* messager = nullptr;
  Netlink* netlink = nullptr;
  // One probe per probing thread.
  std::function<std::unique_ptr<ArpProbe>()> makeProbe;
  SocketOpener openSocket;
};

inline constexpr uint32_t kMsgDatagram = 0x0401;  // the socket is readable
inline constexpr int kReceiveWaitMs = 100;
inline constexpr int kLivenessStepMs = 100;
inline constexpr int kLivenessPeriodMs = 30000;

class DHCPServer {
 public:
  explicit DHCPServer(DhcpServerParts parts);
  ~DHCPServer();
  DHCPServer(const DHCPServer&) = delete;
  DHCPServer& operator=(const DHCPServer&) = delete;

  // The console directory (with its trailing separator) and the thread
  // that gets the lease notices.
  void Configure(const std::string& dir, MessageThread* notifyThread);
  // Settings, probes, record files, pool, sweep timer, socket, threads.
  bool Start();
  void Stop();
  bool Running() const { return running_.load(); }
  // The only call another thread makes while the server runs.
  void CopyLeases(std::vector<LeaseRecord>& list) const { pool_.CopyLeases(list); }

  AddressPool& Pool() { return pool_; }

 private:
  void ReceiveLoop(MessageThread& self);
  void LivenessLoop(MessageThread& self);

  DhcpServerParts parts_;
  std::string consoleDir_;
  MessageThread* notifyThread_ = nullptr;
  std::atomic<bool> running_{false};
  AddressPool pool_;
  std::unique_ptr<CFwIPMAC> probe_;   // the receive thread's
  std::unique_ptr<CFwIPMAC> probe2_;  // the liveness thread's
  std::unique_ptr<DhcpSocket> socket_;
  std::unique_ptr<DhcpHandler> handler_;
  TimerHandle sweepTimer_ = kNoTimer;
  std::vector<uint8_t> receiveBuffer_ = std::vector<uint8_t>(bootp::kMaxDatagram);
  MessageThread receiveThread_{"zr-dhcp-recv", 64};
  MessageThread livenessThread_{"zr-dhcp-live", 16};
};

}  // namespace zr::dhcp
