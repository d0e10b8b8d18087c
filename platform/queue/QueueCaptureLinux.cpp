// Netfilter queue over one netlink socket: configuration messages built with
// libnetfilter_queue's nlmsg helpers, packets taken with recvmmsg into
// buffers allocated at Open, attributes read with libmnl within the bytes
// actually received, and batch verdicts sent together once per receive.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "platform/queue/QueueCapture.h"

namespace zr {
namespace {

constexpr size_t kMaxQueues = 8;
// Room for the message header and every attribute besides the payload
// (packet header, mark, time stamp, four interface indexes, hardware
// address and header, uid/gid, skb info, cap length, VLAN).
constexpr size_t kMessageOverhead = 1024;
// Room for one verdict message.
constexpr size_t kVerdictRoom = 64;

struct Attrs {
  const nlattr* at[NFQA_MAX + 1];
};

int KeepAttr(const nlattr* attr, void* data) {
  uint16_t type = mnl_attr_get_type(attr);
  if (type > NFQA_MAX) return MNL_CB_OK;  // newer kernels add attributes we do not know
  static_cast<Attrs*>(data)->at[type] = attr;
  return MNL_CB_OK;
}

class LinuxQueueCapture final : public QueueCapture {
 public:
  ~LinuxQueueCapture() override { Close(); }

  Status Open(std::span<const uint16_t> queues, const QueueOptions& options) override {
    Close();
    if (queues.empty() || queues.size() > kMaxQueues) return MakeError(EINVAL, "between 1 and 8 queue numbers");
    if (options.copyRange < 64 || options.copyRange > 65535 || options.batchSize < 1 || options.batchSize > 1024)
      return MakeError(EINVAL, "bad queue options");
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) return ErrnoError("netfilter queue socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(ErrnoError("bind netlink"));
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    portId_ = sa.nl_pid;
    int rcvbuf = static_cast<int>(options.socketBuffer);
    // FORCE passes rmem_max with CAP_NET_ADMIN; the plain option is the
    // best an unprivileged test gets.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    slotSize_ = (options.copyRange + kMessageOverhead + 15) & ~size_t{15};
    batch_ = options.batchSize;
    recvBuffer_.assign(slotSize_ * batch_, 0);
    iov_.resize(batch_);
    msgs_.resize(batch_);
    verdictBuffer_.assign(kVerdictRoom * (2 * batch_ + kMaxQueues), 0);

    queueCount_ = 0;
    for (uint16_t q : queues) {
      if (Status s = Configure(q, options); !s) return Fail(s.error());
      runs_[queueCount_++] = Run{q};
    }
    counters_ = {};
    return {};
  }

  void Close() override {
    if (fd_ >= 0) close(fd_);  // the kernel unbinds our queues with the socket
    fd_ = -1;
    queueCount_ = 0;
  }

  bool IsOpen() const override { return fd_ >= 0; }
  int Fd() const override { return fd_; }

  Result<int> Receive(CaptureSink& sink, int timeoutMs) override {
    if (fd_ < 0) return MakeError(EBADF, "queue capture not open");
    // Under load messages are already waiting: take them at once and wait
    // only when there were none (one system call instead of two a read).
    int got = ReceiveWaiting();
    if (got < 0 && errno == EAGAIN && timeoutMs > 0) {
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, timeoutMs);
      if (r < 0 && errno != EINTR) return ErrnoError("poll netfilter queue");
      if (r <= 0) return 0;
      got = ReceiveWaiting();
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      // The socket overflowed: the kernel dropped what it could not deliver
      // (the queue's user-dropped counter) and the socket works on.
      if (errno == ENOBUFS) {
        counters_.enobufs.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
      return ErrnoError("receive from netfilter queue");
    }
    verdictLength_ = 0;
    int handled = 0;
    for (int i = 0; i < got; ++i) {
      const uint8_t* data = recvBuffer_.data() + static_cast<size_t>(i) * slotSize_;
      size_t length = std::min<size_t>(msgs_[i].msg_len, slotSize_);
      handled += Messages(sink, data, length);
    }
    for (size_t q = 0; q < queueCount_; ++q) EndRun(runs_[q]);
    SendVerdicts();
    return handled;
  }

  CaptureCounters Counters() const override {
    CaptureCounters c;
    c.packets = counters_.packets.load(std::memory_order_relaxed);
    c.truncated = counters_.truncated.load(std::memory_order_relaxed);
    c.malformed = counters_.malformed.load(std::memory_order_relaxed);
    c.enobufs = counters_.enobufs.load(std::memory_order_relaxed);
    c.verdictErrors = counters_.verdictErrors.load(std::memory_order_relaxed);
    c.aggregates = counters_.aggregates.load(std::memory_order_relaxed);
    c.checksumPartial = counters_.checksumPartial.load(std::memory_order_relaxed);
    return c;
  }

  Result<QueueKernelStats> KernelStats(uint16_t queue) const override { return ReadQueueStats(queue); }

 private:
  // Consecutive packets of one queue that got the same verdict; one batch
  // verdict message answers them all (the kernel applies it to every packet
  // of the queue with an id up to lastId, and ids rise in delivery order).
  struct Run {
    uint16_t queue = 0;
    bool open = false;
    Verdict verdict = Verdict::kDrop;
    uint32_t lastId = 0;
  };

  struct Counts {
    std::atomic<uint64_t> packets{0}, truncated{0}, malformed{0}, enobufs{0}, verdictErrors{0}, aggregates{0},
        checksumPartial{0};
    Counts& operator=(const Counts&) {
      packets = truncated = malformed = enobufs = verdictErrors = aggregates = checksumPartial = 0;
      return *this;
    }
  };

  // One recvmmsg without waiting into the buffers of every message.
  int ReceiveWaiting() {
    for (size_t i = 0; i < batch_; ++i) {
      iov_[i] = {recvBuffer_.data() + i * slotSize_, slotSize_};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    return recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
  }

  Status Fail(Error e) {
    Close();
    return e;
  }

  // Binds one queue and sets its copy mode, range and length, each request
  // acknowledged so that a queue held by another process fails here.
  Status Configure(uint16_t queue, const QueueOptions& options) {
    alignas(nlmsghdr) char buf[256];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (Status s = Request(nlh, "bind queue " + std::to_string(queue)); !s) return s;
    nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(options.copyRange));
    nfq_nlmsg_cfg_put_qmaxlen(nlh, options.maxQueueLength);
    // Without NFQA_CFG_F_GSO the kernel segments and checksums before
    // queueing, so every packet is complete and at most an MTU long; with
    // it, aggregates come whole and unfinished checksums stay unfinished
    // (NFQA_SKB_INFO says which). No fail-open: a full queue drops (and
    // counts) rather than letting an untranslated packet reach the host.
    const bool aggregates = std::find(options.aggregateQueues.begin(), options.aggregateQueues.end(), queue) !=
                            options.aggregateQueues.end();
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(aggregates ? NFQA_CFG_F_GSO : 0));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN));
    return Request(nlh, "configure queue " + std::to_string(queue));
  }

  Status Request(nlmsghdr* nlh, const std::string& what) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    if (send(fd_, nlh, nlh->nlmsg_len, 0) < 0) return ErrnoError(what);
    alignas(nlmsghdr) char buf[8192];
    for (int tries = 0; tries < 64; ++tries) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return MakeError(ETIMEDOUT, what + ": no answer from the kernel");
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS) continue;
        return ErrnoError(what);
      }
      int left = static_cast<int>(n);
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq_) {
          auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          if (err->error == 0) return {};
          return ErrnoError(what, -err->error);
        }
        // A packet of a queue bound a moment ago: let it through rather
        // than leave it waiting for a verdict nobody will give.
        if ((h->nlmsg_type & 0xff) == NFQNL_MSG_PACKET) AcceptStray(h);
      }
    }
    return MakeError(EIO, what + ": no answer from the kernel");
  }

  void AcceptStray(const nlmsghdr* h) {
    Attrs a{};
    if (h->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) return;
    auto* g = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(h));
    mnl_attr_parse_payload(reinterpret_cast<const uint8_t*>(g) + sizeof(nfgenmsg),
                           h->nlmsg_len - NLMSG_HDRLEN - sizeof(nfgenmsg), KeepAttr, &a);
    if (!a.at[NFQA_PACKET_HDR] || mnl_attr_get_payload_len(a.at[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) return;
    nfqnl_msg_packet_hdr hdr;
    std::memcpy(&hdr, mnl_attr_get_payload(a.at[NFQA_PACKET_HDR]), sizeof hdr);
    alignas(nlmsghdr) char buf[128];
    nlmsghdr* v = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, ntohs(g->res_id));
    nfq_nlmsg_verdict_put(v, static_cast<int>(ntohl(hdr.packet_id)), NF_ACCEPT);
    send(fd_, v, v->nlmsg_len, 0);
  }

  // Every queue message in one received datagram; the packets handed on.
  int Messages(CaptureSink& sink, const uint8_t* data, size_t length) {
    int handled = 0;
    int left = static_cast<int>(length);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
      handled += Packet(sink, h);
    }
    return handled;
  }

  int Packet(CaptureSink& sink, const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) {
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    auto* g = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(h));
    Attrs a{};
    mnl_attr_parse_payload(reinterpret_cast<const uint8_t*>(g) + sizeof(nfgenmsg),
                           h->nlmsg_len - NLMSG_HDRLEN - sizeof(nfgenmsg), KeepAttr, &a);
    const nlattr* hdrAttr = a.at[NFQA_PACKET_HDR];
    if (!hdrAttr || mnl_attr_get_payload_len(hdrAttr) < sizeof(nfqnl_msg_packet_hdr)) {
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      return 0;  // without an id there is nothing to answer
    }
    nfqnl_msg_packet_hdr hdr;
    std::memcpy(&hdr, mnl_attr_get_payload(hdrAttr), sizeof hdr);

    CapturedPacket p;
    p.queue = ntohs(g->res_id);
    p.packetId = ntohl(hdr.packet_id);
    p.hwProtocol = ntohs(hdr.hw_protocol);
    if (const nlattr* in = a.at[NFQA_IFINDEX_INDEV]; in && mnl_attr_get_payload_len(in) >= 4)
      p.inIfindex = ntohl(mnl_attr_get_u32(in));
    if (const nlattr* hw = a.at[NFQA_HWADDR]; hw && mnl_attr_get_payload_len(hw) >= sizeof(nfqnl_msg_packet_hw)) {
      nfqnl_msg_packet_hw mac;
      std::memcpy(&mac, mnl_attr_get_payload(hw), sizeof mac);
      if (ntohs(mac.hw_addrlen) >= 6) {
        std::memcpy(p.sourceMac.data(), mac.hw_addr, 6);
        p.hasSourceMac = true;
      }
    }
    Verdict verdict = Verdict::kDrop;
    const nlattr* payload = a.at[NFQA_PAYLOAD];
    if (!payload) {
      // Nothing to translate; the packet goes its way untouched.
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      verdict = Verdict::kAccept;
    } else {
      p.payload = {static_cast<const uint8_t*>(mnl_attr_get_payload(payload)), mnl_attr_get_payload_len(payload)};
      p.wireLength = static_cast<uint32_t>(p.payload.size());
      if (const nlattr* cap = a.at[NFQA_CAP_LEN]; cap && mnl_attr_get_payload_len(cap) >= 4)
        p.wireLength = std::max<uint32_t>(p.wireLength, ntohl(mnl_attr_get_u32(cap)));
      if (const nlattr* info = a.at[NFQA_SKB_INFO]; info && mnl_attr_get_payload_len(info) >= 4) {
        const uint32_t flags = ntohl(mnl_attr_get_u32(info));
        p.checksumPartial = (flags & NFQA_SKB_CSUMNOTREADY) != 0;
        p.aggregate = (flags & NFQA_SKB_GSO) != 0;
        if (p.checksumPartial) counters_.checksumPartial.fetch_add(1, std::memory_order_relaxed);
        if (p.aggregate) counters_.aggregates.fetch_add(1, std::memory_order_relaxed);
      }
      counters_.packets.fetch_add(1, std::memory_order_relaxed);
      if (p.Truncated()) counters_.truncated.fetch_add(1, std::memory_order_relaxed);
      verdict = sink.OnPacket(p);
    }
    Answer(p.queue, p.packetId, verdict);
    return payload ? 1 : 0;
  }

  void Answer(uint16_t queue, uint32_t id, Verdict verdict) {
    Run* run = nullptr;
    for (size_t i = 0; i < queueCount_; ++i)
      if (runs_[i].queue == queue) run = &runs_[i];
    if (!run) return;  // not ours (cannot happen: the kernel sends only bound queues)
    if (run->open && run->verdict != verdict) EndRun(*run);
    run->open = true;
    run->verdict = verdict;
    run->lastId = id;
  }

  void EndRun(Run& run) {
    if (!run.open) return;
    run.open = false;
    if (verdictLength_ + kVerdictRoom > verdictBuffer_.size()) SendVerdicts();
    auto* nlh = nfq_nlmsg_put(reinterpret_cast<char*>(verdictBuffer_.data() + verdictLength_),
                              NFQNL_MSG_VERDICT_BATCH, run.queue);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(run.lastId), run.verdict == Verdict::kAccept ? NF_ACCEPT : NF_DROP);
    verdictLength_ += NLMSG_ALIGN(nlh->nlmsg_len);
  }

  // All verdict messages of this receive in one datagram: the kernel works
  // through every message of it.
  void SendVerdicts() {
    if (verdictLength_ == 0) return;
    while (send(fd_, verdictBuffer_.data(), verdictLength_, 0) < 0) {
      if (errno == EINTR) continue;
      counters_.verdictErrors.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    verdictLength_ = 0;
  }

  int fd_ = -1;
  uint32_t portId_ = 0;
  uint32_t seq_ = 0;
  size_t slotSize_ = 0, batch_ = 0;
  std::vector<uint8_t> recvBuffer_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<uint8_t> verdictBuffer_;
  size_t verdictLength_ = 0;
  Run runs_[kMaxQueues];
  size_t queueCount_ = 0;
  Counts counters_;
};

}  // namespace

std::vector<QueueKernelStats> ParseQueueStats(const std::string& text) {
  std::vector<QueueKernelStats> list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    unsigned queue, port, waiting, mode, range, idseq;
    unsigned long long dropped, userDropped;
    if (std::sscanf(line.c_str(), "%u %u %u %u %u %llu %llu %u", &queue, &port, &waiting, &mode, &range, &dropped,
                    &userDropped, &idseq) != 8 || queue > 65535)
      continue;
    list.push_back({static_cast<uint16_t>(queue), port, waiting, mode, range, dropped, userDropped, idseq});
  }
  return list;
}

Result<QueueKernelStats> ReadQueueStats(uint16_t queue, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return ErrnoError("open " + path);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  for (const QueueKernelStats& s : ParseQueueStats(text))
    if (s.queue == queue) return s;
  return MakeError(ENOENT, "queue " + std::to_string(queue) + " is not bound");
}

std::unique_ptr<QueueCapture> MakeLinuxQueueCapture() { return std::make_unique<LinuxQueueCapture>(); }

}  // namespace zr
