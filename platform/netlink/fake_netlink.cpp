#include "platform/netlink/fake_netlink.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

namespace zr {

// The fake's watchers share one eventfd with it, so a test can poll a
// watcher's fd just as the main loop polls the real one.
struct FakeNetlink::Shared {
  // Guards pending; NotifyChange and Drain also hold it around their eventfd write and read.
  std::mutex mu;
  int fd = -1;
  std::vector<uint64_t*> pending;  // each watcher's count of undrained changes
  ~Shared() {
    if (fd >= 0) close(fd);
  }
};

namespace {

class FakeWatcher final : public NetlinkWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<FakeNetlink::Shared> shared);
  ~FakeWatcher() override;
  int Fd() const override;
  Result<bool> Drain() override;

 private:
  // Shared ownership keeps the eventfd open for a watcher that outlives the FakeNetlink.
  std::shared_ptr<FakeNetlink::Shared> shared_;
  uint64_t pending_ = 0;
};

// Result in network order; text that does not parse gives 0.
uint32_t ParseAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// Prefix length to network-order mask; 0 or less gives 0.
uint32_t MaskOf(int prefix) { return prefix <= 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix)); }

}  // namespace

FakeNetlink::FakeNetlink() : shared_(std::make_shared<Shared>()) {
  shared_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FakeNetlink::~FakeNetlink() = default;

void FakeNetlink::NotifyChange() {
  std::lock_guard lock(shared_->mu);
  // Each watcher counts on its own, so one watcher's Drain does not hide a change from another.
  for (uint64_t* p : shared_->pending) ++*p;
  uint64_t one = 1;
  if (shared_->fd >= 0) (void)!write(shared_->fd, &one, sizeof one);
}

Result<std::vector<InterfaceInfo>> FakeNetlink::ListInterfaces() {
  ++lists;
  // A set failure is returned on every call while it stays set; lists still counts the attempt.
  if (listFailure) return *listFailure;
  return interfaces;
}

Result<MacAddress> FakeNetlink::LookupNeighbour(uint32_t ifindex, uint32_t address) {
  ++lookups;
  auto it = neighbours.find({ifindex, address});
  if (it == neighbours.end()) return MakeError(ENOENT, "no neighbour entry");
  return it->second;
}

Result<std::unique_ptr<NetlinkWatcher>> FakeNetlink::Watch() {
  if (watchFailure) return *watchFailure;
  return std::unique_ptr<NetlinkWatcher>(std::make_unique<FakeWatcher>(shared_));
}

// Registers the address of its own counter; the destructor removes it, so NotifyChange never
// touches a destroyed watcher.
FakeWatcher::FakeWatcher(std::shared_ptr<FakeNetlink::Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mu);
  shared_->pending.push_back(&pending_);
}

FakeWatcher::~FakeWatcher() {
  std::lock_guard lock(shared_->mu);
  std::erase(shared_->pending, &pending_);
}

int FakeWatcher::Fd() const { return shared_->fd; }

Result<bool> FakeWatcher::Drain() {
  std::lock_guard lock(shared_->mu);
  uint64_t value;
  (void)!read(shared_->fd, &value, sizeof value);
  bool changed = pending_ != 0;
  pending_ = 0;
  return changed;
}

InterfaceInfo FakeNetlink::Ethernet(uint32_t ifindex, std::string name, MacAddress mac,
                                    std::vector<std::pair<std::string, int>> addresses, std::string gateway,
                                    uint32_t mtu) {
  InterfaceInfo info;
  info.ifindex = ifindex;
  info.name = std::move(name);
  // All six MAC bytes go into the eight-byte array.
  std::copy(mac.begin(), mac.end(), info.hwAddress.begin());
  info.hwLength = 6;
  info.mtu = mtu;
  info.hwType = kHwEther;
  info.up = info.running = true;
  for (auto& [text, prefix] : addresses) {
    InterfaceAddress a;
    a.address = ParseAddress(text);
    a.prefixLength = static_cast<uint8_t>(prefix);
    a.mask = MaskOf(prefix);
    info.addresses.push_back(a);
  }
  // An empty gateway means no default route at all.
  if (!gateway.empty()) {
    info.defaultGateway = ParseAddress(gateway);
    info.hasDefaultRoute = true;
  }
  return info;
}

InterfaceInfo FakeNetlink::Ppp(uint32_t ifindex, std::string name, std::string address, std::string peer,
                               uint32_t mtu) {
  InterfaceInfo info;
  info.ifindex = ifindex;
  info.name = std::move(name);
  info.mtu = mtu;
  info.hwType = kHwPpp;
  info.up = info.running = true;
  InterfaceAddress a;
  a.address = ParseAddress(address);
  a.peer = ParseAddress(peer);
  // A /32 local address with a separate peer, the point-to-point form.
  a.prefixLength = 32;
  a.mask = MaskOf(32);
  info.addresses.push_back(a);
  // A default route with no gateway, as a link that routes straight to its peer.
  info.hasDefaultRoute = true;
  return info;
}

}  // namespace zr
