/*
 * Serves DHCP on the LAN: DhcpHandler turns each received datagram into pool lookups and at most
 * one broadcast reply, and DHCPServer builds the pieces it needs and runs the two loops. Start
 * builds them in order: the settings, the two probes, the record files and pool, the sweep timer,
 * the socket, the handler and then the threads. Stop undoes the running part. Only the receive
 * thread calls the handler, so the handler's send buffer and probe_ stay on one thread. The
 * liveness thread uses only probe2_ and reaches the pool through ProbeLeases, so the pool is the
 * state both threads share.
 */
#include "dhcp/DhcpServer.h"

#include <poll.h>

#include "dhcp/DhcpStrings.h"
#include "platform/notify/Notify.h"
#include "runtime/Logging.h"

namespace zr::dhcp {

// The four bytes of an address and the six of a MAC, as the log lines
// print them.
#define ZR_IP4(a) static_cast<int>((a) >> 24), static_cast<int>(((a) >> 16) & 0xFF), \
                  static_cast<int>(((a) >> 8) & 0xFF), static_cast<int>((a) & 0xFF)
#define ZR_MAC6(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

DhcpHandler::DhcpHandler(AddressPool& pool, CFwIPMAC& probe, DhcpSocket& socket)
    : pool_(pool), probe_(probe), socket_(socket) {}

// IsServable screens the datagram first, so the parser and the handlers see only datagrams it
// accepts; a DECLINE is logged but changes no list.
void DhcpHandler::HandleDatagram(std::span<const uint8_t> d) {
  if (!IsServable(d)) return;
  RequestOptions o = ParseOptions(d);
  switch (o.messageType) {
    case kDhcpDiscover:
      OnDiscover(d, o);
      break;
    case kDhcpRequest:
      OnRequest(d, o);
      break;
    case kDhcpDecline:
      ZR_LOG(3, "Client Computer DHCPDECLINE IP");
      break;
    case kDhcpRelease:
      OnRelease(d);
      break;
    default:
      break;  // OFFER, ACK, NAK, INFORM and the unknown are not answered
  }
}

// BuildReply writes the reply into sendBuffer_ and returns its length n, and only those n bytes
// are sent; yiaddr is empty for a NAK.
void DhcpHandler::Reply(std::span<const uint8_t> request, uint8_t type, std::optional<uint32_t> yiaddr) {
  size_t n = BuildReply(request, type, yiaddr, pool_.Settings().reply, sendBuffer_);
  // Fire and forget: a lost reply is repeated by the client.
  (void)socket_.SendBroadcast(std::span<const uint8_t>(sendBuffer_.data(), n));
}

// A hold found for this MAC or host name wins over the free addresses; when CheckHold refuses it,
// the client gets no offer at all, not a free address instead.
void DhcpHandler::OnDiscover(std::span<const uint8_t> d, const RequestOptions& o) {
  const Mac mac = Chaddr(d);
  uint32_t yiaddr;
  if (auto hold = pool_.FindHold(mac, o.hostName)) {
    if (!pool_.CheckHold(mac, *hold, o.hostName, probe_)) return;
    yiaddr = *hold;
  } else if (auto offered = pool_.OfferFree(mac, o.hostName, probe_)) {
    yiaddr = *offered;
  } else {
    LogDhcpString(1, kStrNoFreeIp);
    return;
  }
  Reply(d, kDhcpOffer, yiaddr);
}

void DhcpHandler::OnRequest(std::span<const uint8_t> d, const RequestOptions& o) {
  const uint32_t lanIp = pool_.Settings().reply.lanIp;
  // A serverId of 0 passes, as does one equal to the LAN address; a request naming another server
  // gets no reply, only a log line.
  if (o.serverId != 0 && o.serverId != lanIp) {
    ZR_LOG(3, "DHCPREQUEST: the ServerID is wrong,Server ID = %d.%d.%d.%d", ZR_IP4(o.serverId));
    return;
  }
  const Mac mac = Chaddr(d);
  const uint32_t ciaddr = Ciaddr(d);
  const uint32_t address = ciaddr != 0 ? ciaddr : o.requestedIp;

  // The lists are tried in the order wait, Inure, use; a MAC mismatch on the first two gets no
  // reply, while on the use list it gets a NAK.
  if (LeaseRecord* w = pool_.FindWait(address)) {
    if (w->mac != mac) {
      ZR_LOG(3, "Request IP %d.%d.%d.%d is in wait list,but MAC 0x%02x-%02x-%02x-%02x-%02x-%02x is wrong",
             ZR_IP4(w->address), ZR_MAC6(mac));
      return;
    }
    pool_.MoveWaitToInure(address);
    Reply(d, kDhcpAck, address);
    return;
  }
  if (LeaseRecord* i = pool_.FindInure(address)) {
    if (i->mac != mac) {
      ZR_LOG(3, "Request IP %d.%d.%d.%d is in Inure list,but MAC 0x%02x-%02x-%02x-%02x-%02x-%02x is wrong",
             ZR_IP4(i->address), ZR_MAC6(mac));
      return;
    }
    pool_.Touch(*i);
    Reply(d, kDhcpAck, address);
    return;
  }
  if (LeaseRecord* u = pool_.FindUse(address)) {
    if (u->mac != mac) {
      ZR_LOG(3, "Request IP %d.%d.%d.%d is in use list,but MAC 0x%02x-%02x-%02x-%02x-%02x-%02x is wrong,DHCPNAK it",
             ZR_IP4(u->address), ZR_MAC6(mac));
      Reply(d, kDhcpNak, std::nullopt);
      return;
    }
    Reply(d, kDhcpAck, address);
    return;
  }

  // Reached only when none of the three lists has the address.
  if (ciaddr != 0) {
    // A client that believes it holds the address (after our restart the
    // use list is rebuilt this way).
    if (auto hold = pool_.FindHold(mac, o.hostName)) {
      if (!pool_.CheckHold(mac, *hold, o.hostName, probe_)) return;
      if (*hold != ciaddr) {
        Reply(d, kDhcpNak, std::nullopt);
        return;
      }
      // A renewing client's lease goes on the use list, whereas a selecting client's lease below
      // goes on the Inure list.
      LeaseRecord lease{*hold, mac, o.hostName, 0};
      pool_.Touch(lease);
      pool_.AddUse(lease);
      Reply(d, kDhcpAck, *hold);
      return;
    }
    // When TakeFree refuses ciaddr, the client is told NAK rather than given the address.
    if (!pool_.TakeFree(ciaddr)) {
      Reply(d, kDhcpNak, std::nullopt);
      return;
    }
    LeaseRecord lease{ciaddr, mac, o.hostName, 0};
    pool_.Touch(lease);
    pool_.AddUse(lease);
    Reply(d, kDhcpAck, ciaddr);
    return;
  }

  // There is neither a ciaddr nor a requested address, so there is nothing to acknowledge.
  if (o.requestedIp == 0) {
    Reply(d, kDhcpNak, std::nullopt);
    return;
  }
  if (auto hold = pool_.FindHold(mac, o.hostName)) {
    // Unlike a renewing client, a selecting one is told no at once.
    if (!pool_.CheckHold(mac, *hold, o.hostName, probe_) || *hold != o.requestedIp) {
      Reply(d, kDhcpNak, std::nullopt);
      return;
    }
  } else if (!pool_.TakeFree(o.requestedIp)) {
    Reply(d, kDhcpNak, std::nullopt);
    return;
  }
  LeaseRecord lease{o.requestedIp, mac, o.hostName, 0};
  pool_.Touch(lease);
  pool_.AddInure(lease);
  Reply(d, kDhcpAck, o.requestedIp);
}

// Only the use list is searched, by ciaddr, so a RELEASE for an address on the wait or Inure list
// is ignored.
void DhcpHandler::OnRelease(std::span<const uint8_t> d) {
  const uint32_t ciaddr = Ciaddr(d);
  LeaseRecord* u = pool_.FindUse(ciaddr);
  if (!u) return;
  const Mac mac = Chaddr(d);
  if (u->mac != mac) {
    ZR_LOG(3, "Release IP err: the Mac is wrong,ip = %d.%d.%d.%d,mac = 0x%02x-%02x-%02x-%02x-%02x-%02x",
           ZR_IP4(u->address), ZR_MAC6(mac));
    return;
  }
  pool_.ReleaseUse(ciaddr);
}

#undef ZR_IP4
#undef ZR_MAC6

// parts_ is declared before pool_, so it is already moved in when pool_ takes its clock, timer and
// messenger; those three pointers must be non-null here.
DHCPServer::DHCPServer(DhcpServerParts parts)
    : parts_(std::move(parts)), pool_(*parts_.clock, *parts_.timer, *parts_.messager) {}

// Stop returns at once when the server never ran or has already stopped.
DHCPServer::~DHCPServer() { Stop(); }

// Must come before Start, which reads consoleDir_.
void DHCPServer::Configure(const std::string& dir, MessageThread* notifyThread) {
  consoleDir_ = dir;
  notifyThread_ = notifyThread;
  pool_.SetNotifyThread(notifyThread);
}

// A second Start while running reports success and changes nothing.
bool DHCPServer::Start() {
  if (running_) return true;
  if (!pool_.LoadConfig(consoleDir_)) return false;
  const uint32_t lanIp = pool_.Settings().reply.lanIp;

  // The probes need lanIp from LoadConfig to find their interface, and probe_'s link names the
  // device the socket is tied to, so these steps come before the socket.
  probe_ = std::make_unique<CFwIPMAC>(parts_.makeProbe ? parts_.makeProbe() : nullptr, *parts_.netlink);
  probe2_ = std::make_unique<CFwIPMAC>(parts_.makeProbe ? parts_.makeProbe() : nullptr, *parts_.netlink);
  if (!probe_->init(lanIp) || !probe2_->init(lanIp)) {
    ZR_LOG(2, "ArpHelper.dll init Failed!");
    return false;
  }

  if (!pool_.LoadHoldFile(consoleDir_) || !pool_.LoadRangeFile(consoleDir_)) return false;
  pool_.BuildPool();

  // No thread to tell: the receive thread polls the fired flag.
  sweepTimer_ = parts_.timer->AddTimer(nullptr, 1, kOfferLifeMs, 0);
  pool_.SetSweepTimer(sweepTimer_);

  SocketStep failed = SocketStep::kCreate;
  auto opened = parts_.openSocket(probe_->Link(), kServerPort, failed);
  if (!opened) {
    switch (failed) {
      case SocketStep::kCreate:
        ZR_LOG(2, "Create DHCP udp listen Socket error,socket code:%d", opened.error().code);
        break;
      case SocketStep::kBroadcast:
        ZR_LOG(2, "err setsockopt:SO_BROADCAST");
        break;
      case SocketStep::kBind:
        LogDhcpString(2, kStrListenFailed, static_cast<int>(kServerPort));
        break;
    }
    parts_.timer->Kill(sweepTimer_);
    return false;
  }
  // The handler keeps references to pool_, probe_ and socket_, so it is made only once all three
  // exist.
  socket_ = std::move(*opened);
  handler_ = std::make_unique<DhcpHandler>(pool_, *probe_, *socket_);

  // running_ goes true before the threads start, since both loops end at once while it is false.
  running_ = true;
  if (!receiveThread_.Start([this](MessageThread& self) { ReceiveLoop(self); })) {
    Notify(kDhcpCaption, "Create DHCP listen socket Failed!", kIconStop);
    running_ = false;
    parts_.timer->Kill(sweepTimer_);
    return false;
  }
  if (!livenessThread_.Start([this](MessageThread& self) { LivenessLoop(self); })) {
    Notify(kDhcpCaption, "Create DHCP Timer Thread Failed!", kIconStop);
    running_ = false;
    // The receive thread is already running here, so it is stopped before returning.
    receiveThread_.Stop();
    parts_.timer->Kill(sweepTimer_);
    return false;
  }
  return true;
}

void DHCPServer::Stop() {
  // exchange lets only one caller run the teardown, whether that is an explicit Stop or the
  // destructor.
  if (!running_.exchange(false)) return;
  parts_.timer->Kill(sweepTimer_);
  // Both loops look at running_ at least every 100 ms; the liveness thread
  // also between two probes.
  receiveThread_.Stop();
  livenessThread_.Stop();
  // handler_ goes before socket_ because it holds a reference to the socket, and both go only
  // after the threads have stopped using them.
  handler_.reset();
  socket_.reset();
}

void DHCPServer::ReceiveLoop(MessageThread& self) {
  // The socket's readability arrives as a kMsgDatagram message, so a single Wait covers both
  // datagrams and the stop request.
  WatchId watch = self.Watch(socket_->Fd(), POLLIN, kMsgDatagram, 0);
  while (running_.load() && !self.StopRequested()) {
    if (auto m = self.Wait(kReceiveWaitMs); m && m->id == kMsgDatagram) {
      auto n = socket_->Receive(receiveBuffer_);
      // A zero length or an error, EAGAIN included, is dropped.
      if (n && *n > 0) handler_->HandleDatagram(std::span<const uint8_t>(receiveBuffer_.data(), *n));
      // The watch is re-armed after each readable message, before the next Wait.
      self.Rearm(watch);
    }
    // These run on every pass, so even with a quiet socket the lost queue is drained and the sweep
    // done about every 100 ms.
    pool_.DrainLost();
    pool_.Sweep();
  }
  self.Unwatch(watch);
}

void DHCPServer::LivenessLoop(MessageThread& self) {
  // elapsed grows by 100 per step whether Wait timed out or returned early. A round of probes
  // therefore starts after 300 steps, about 30 s, and the first round comes 30 s after start, not
  // at once.
  int elapsed = 0;
  while (running_.load() && !self.StopRequested()) {
    if (elapsed >= kLivenessPeriodMs) {
      // running_ is passed so that a long round can end between two probes.
      pool_.ProbeLeases(*probe2_, running_);
      elapsed = 0;
    }
    (void)self.Wait(kLivenessStepMs);
    elapsed += kLivenessStepMs;
  }
}

}  // namespace zr::dhcp
