// AF_PACKET sockets bound to one interface each, opened with protocol 0 so
// that they receive nothing: the engine only sends through them. Frames go
// through the interface's queueing discipline (no PACKET_QDISC_BYPASS), so
// the firewall's bandwidth classes on a WAN line still apply to them (to an
// aggregate as to the segments it stands for: the qdisc counts their
// lengths).
#include <arpa/inet.h>
// net/if.h before the linux/ headers: glibc then keeps them from redefining ifreq.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sender/FrameSender.h"

namespace zr {
namespace {

constexpr size_t kMaxLinks = 16;
// Frames longer than this are sent at once instead of being queued.
constexpr size_t kQueueSlot = 2048;

// struct virtio_net_hdr (linux/virtio_net.h, which a C++ file cannot
// include: it names a field "class"): u8 flags, u8 gso_type, then u16
// hdr_len, gso_size, csum_start and csum_offset.
constexpr uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kVnetGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4
constexpr uint8_t kVnetGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

// The header of a plain frame on a socket that carries one before every
// frame: no segments, nothing to finish.
constexpr std::array<uint8_t, kVnetHeaderLength> kPlainVnetHeader{};

struct Link {
  uint32_t ifindex = 0;
  int fd = -1;
  LinkFraming framing = LinkFraming::kEthernet;
  bool vnet = false;  // PACKET_VNET_HDR: every send starts with a virtio_net_hdr
  // Queued frames: kSenderBatch slots of kQueueSlot bytes, allocated at Bind.
  std::vector<uint8_t> slots;
  std::array<size_t, kSenderBatch> lengths{};
  std::array<sockaddr_ll, kSenderBatch> to{};
  std::array<std::array<iovec, 2>, kSenderBatch> iov{};
  std::array<mmsghdr, kSenderBatch> msgs{};
  size_t queued = 0;
};

sockaddr_ll Destination(const Link& link, std::span<const uint8_t> frame) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(link.ifindex);
  // The frame's own EtherType, so taps and the driver see the right protocol.
  to.sll_protocol = link.framing == LinkFraming::kEthernet ? htons(static_cast<uint16_t>((frame[12] << 8) | frame[13]))
                                                           : htons(ETH_P_IP);
  return to;
}

// What goes on the wire: the whole frame, or its IPv4 packet on a link
// without a link header.
std::span<const uint8_t> WireBytes(const Link& link, std::span<const uint8_t> frame) {
  return link.framing == LinkFraming::kEthernet ? frame : frame.subspan(kEthernetHeaderLength);
}

class LinuxFrameSender final : public FrameSender {
 public:
  explicit LinuxFrameSender(bool offloads) : offloads_(offloads) {}
  ~LinuxFrameSender() override {
    UnbindAll();
    if (rawFd_ >= 0) close(rawFd_);
  }

  Result<LinkFraming> Bind(uint32_t ifindex) override {
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(ifindex, name)) return ErrnoError("interface " + std::to_string(ifindex));
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return ErrnoError("socket");
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    int rc = ioctl(probe, SIOCGIFHWADDR, &ifr);
    int err = errno;
    close(probe);
    if (rc != 0) return ErrnoError(std::string("hardware type of ") + name, err);
    LinkFraming framing = ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER ? LinkFraming::kEthernet : LinkFraming::kIp;

    int fd = socket(AF_PACKET, (framing == LinkFraming::kEthernet ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("packet socket");
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = 0;  // receive nothing
    sa.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Error e = ErrnoError(std::string("bind packet socket to ") + name);
      close(fd);
      return e;
    }
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // A kernel without offload headers on packet sockets still sends plain
    // frames; SendOffloaded then says it cannot, and aggregates are cut by
    // the engine.
    int one = 1;
    const bool vnet = offloads_ && setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0;

    std::lock_guard lock(mu_);
    Link* link = Find(ifindex);
    if (!link) link = Free();
    if (!link) {
      close(fd);
      return MakeError(ENOSPC, "too many bound interfaces");
    }
    if (link->fd >= 0) close(link->fd);
    link->ifindex = ifindex;
    link->fd = fd;
    link->framing = framing;
    link->vnet = vnet;
    link->queued = 0;
    if (link->slots.empty()) link->slots.assign(kSenderBatch * kQueueSlot, 0);
    return framing;
  }

  void Unbind(uint32_t ifindex) override {
    std::lock_guard lock(mu_);
    if (Link* link = Find(ifindex)) Release(*link);
  }

  void UnbindAll() override {
    std::lock_guard lock(mu_);
    for (Link& link : links_)
      if (link.fd >= 0) Release(link);
  }

  bool IsBound(uint32_t ifindex) const override {
    std::lock_guard lock(mu_);
    return const_cast<LinuxFrameSender*>(this)->Find(ifindex) != nullptr;
  }

  Status Send(uint32_t ifindex, std::span<const uint8_t> frame) override {
    std::lock_guard lock(mu_);
    Link* link = Find(ifindex);
    if (Status s = Check(link, ifindex, frame); !s) return s;
    if (link->queued) FlushLink(*link);
    return SendNow(*link, frame, kPlainVnetHeader);
  }

  Status SendOffloaded(uint32_t ifindex, std::span<const uint8_t> frame, const FrameOffload& offload) override {
    std::lock_guard lock(mu_);
    Link* link = Find(ifindex);
    if (Status s = Check(link, ifindex, frame); !s) return s;
    if (!link->vnet) return MakeError(EOPNOTSUPP, "no offload headers on interface " + std::to_string(ifindex));
    if (link->queued) FlushLink(*link);
    Status sent = SendNow(*link, frame, EncodeVnetHeader(offload, link->framing));
    if (sent) ++counters_.offloaded;
    return sent;
  }

  Status Queue(uint32_t ifindex, std::span<const uint8_t> frame) override {
    std::lock_guard lock(mu_);
    Link* link = Find(ifindex);
    if (Status s = Check(link, ifindex, frame); !s) return s;
    if (link->queued == kSenderBatch) FlushLink(*link);
    if (frame.size() > kQueueSlot) {
      // At once, but after what waits: the frames of one interface leave
      // in the order they were given.
      if (link->queued) FlushLink(*link);
      return SendNow(*link, frame, kPlainVnetHeader);
    }
    size_t i = link->queued++;
    std::memcpy(link->slots.data() + i * kQueueSlot, frame.data(), frame.size());
    link->lengths[i] = frame.size();
    return {};
  }

  size_t Flush() override {
    std::lock_guard lock(mu_);
    size_t refused = 0;
    for (Link& link : links_)
      if (link.fd >= 0 && link.queued) refused += FlushLink(link);
    return refused;
  }

  Status DeliverToHost(std::span<const uint8_t> packet) override {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return MakeError(EINVAL, "not an IPv4 packet");
    std::lock_guard lock(mu_);
    if (rawFd_ < 0) {
      // IPPROTO_RAW implies IP_HDRINCL: the packet goes out with its own
      // header, routed by its destination, here one of our own addresses,
      // so the kernel loops it to its own stack.
      rawFd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (rawFd_ < 0) return ErrnoError("raw socket");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, packet.data() + 16, 4);
    if (sendto(rawFd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      ++counters_.failures;
      return ErrnoError("give packet to the host");
    }
    ++counters_.hostPackets;
    return {};
  }

  SenderCounters Counters() const override {
    std::lock_guard lock(mu_);
    return counters_;
  }

 private:
  Link* Find(uint32_t ifindex) {
    for (Link& link : links_)
      if (link.fd >= 0 && link.ifindex == ifindex) return &link;
    return nullptr;
  }
  Link* Free() {
    for (Link& link : links_)
      if (link.fd < 0) return &link;
    return nullptr;
  }
  void Release(Link& link) {
    close(link.fd);
    link.fd = -1;
    link.queued = 0;  // frames for a vanished binding are dropped
  }

  static Status Check(const Link* link, uint32_t ifindex, std::span<const uint8_t> frame) {
    if (!link) return MakeError(ENODEV, "interface " + std::to_string(ifindex) + " is not bound");
    size_t min = kEthernetHeaderLength + (link->framing == LinkFraming::kIp ? 20 : 1);
    // The largest IPv4 packet behind its Ethernet header.
    if (frame.size() < min || frame.size() > kEthernetHeaderLength + 65535)
      return MakeError(EINVAL, "frame of " + std::to_string(frame.size()) + " bytes");
    return {};
  }

  Status SendNow(Link& link, std::span<const uint8_t> frame, const std::array<uint8_t, kVnetHeaderLength>& header) {
    sockaddr_ll to = Destination(link, frame);
    std::span<const uint8_t> wire = WireBytes(link, frame);
    iovec iov[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(wire.data()), wire.size()}};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = link.vnet ? iov : iov + 1;
    msg.msg_iovlen = link.vnet ? 2 : 1;
    if (sendmsg(link.fd, &msg, 0) < 0) {
      ++counters_.failures;
      return ErrnoError("send on interface " + std::to_string(link.ifindex));
    }
    ++counters_.frames;
    counters_.bytes += frame.size();
    return {};
  }

  // One sendmmsg for the queued frames; a frame the kernel refuses is
  // counted and skipped, the rest still go. Returns the refused count.
  size_t FlushLink(Link& link) {
    size_t n = link.queued;
    for (size_t i = 0; i < n; ++i) {
      std::span<const uint8_t> frame(link.slots.data() + i * kQueueSlot, link.lengths[i]);
      std::span<const uint8_t> wire = WireBytes(link, frame);
      link.to[i] = Destination(link, frame);
      link.iov[i][0] = {const_cast<uint8_t*>(kPlainVnetHeader.data()), kPlainVnetHeader.size()};
      link.iov[i][1] = {const_cast<uint8_t*>(wire.data()), wire.size()};
      link.msgs[i] = {};
      link.msgs[i].msg_hdr.msg_name = &link.to[i];
      link.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
      link.msgs[i].msg_hdr.msg_iov = link.vnet ? link.iov[i].data() : link.iov[i].data() + 1;
      link.msgs[i].msg_hdr.msg_iovlen = link.vnet ? 2 : 1;
    }
    size_t done = 0, refused = 0;
    while (done < n) {
      int sent = sendmmsg(link.fd, link.msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        ++refused;  // this frame failed; go on with the next
        ++done;
        continue;
      }
      for (int i = 0; i < sent; ++i) counters_.bytes += link.lengths[done + i];
      counters_.frames += static_cast<uint64_t>(sent);
      done += static_cast<size_t>(sent);
    }
    counters_.failures += refused;
    link.queued = 0;
    return refused;
  }

  const bool offloads_;
  mutable std::mutex mu_;
  std::array<Link, kMaxLinks> links_;
  int rawFd_ = -1;
  SenderCounters counters_;
};

}  // namespace

std::array<uint8_t, kVnetHeaderLength> EncodeVnetHeader(const FrameOffload& offload, LinkFraming framing) {
  const uint16_t link = framing == LinkFraming::kEthernet ? kEthernetHeaderLength : 0;
  uint16_t words[4] = {static_cast<uint16_t>(offload.headerLength + link), 0, 0, 0};  // hdr_len, gso_size, csum_*
  std::array<uint8_t, kVnetHeaderLength> bytes{};
  if (offload.checksumPartial) {
    bytes[0] = kVnetNeedsChecksum;
    words[2] = static_cast<uint16_t>(offload.checksumStart + link);
    words[3] = offload.checksumOffset;
  }
  if (offload.segmentSize != 0) {
    bytes[1] = static_cast<uint8_t>(kVnetGsoTcp4 | (offload.ecn ? kVnetGsoEcn : 0));
    words[1] = offload.segmentSize;
  }
  // The packet socket reads the 16-bit fields in the machine's own byte
  // order (the legacy virtio layout).
  std::memcpy(bytes.data() + 2, words, sizeof words);
  return bytes;
}

std::unique_ptr<FrameSender> MakeLinuxFrameSender(bool offloads) {
  return std::make_unique<LinuxFrameSender>(offloads);
}

}  // namespace zr
