// Traffic control through libnl-route: each call opens its own rtnetlink
// socket, reads the interfaces and qdiscs once, and sends one request per
// qdisc, class, filter or link, waiting for the kernel's answer to each, so
// the first refusal stops the call with the kernel's reason.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/act/mirred.h>
#include <netlink/route/action.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/cls/u32.h>
#include <netlink/route/link.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/qdisc/fifo.h>
#include <netlink/route/qdisc/htb.h>
#include <netlink/route/tc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tc/TcPlan.h"
#include "platform/tc/TrafficControl.h"

namespace zr {
namespace {

using tc::Handle;

// Handle 5a52:0, the root HTB qdisc of a line and of its ifb; the service rule filters hang from
// it too.
constexpr uint32_t kRootQdisc = Handle(tc::kRootMajor, 0);
// Handle ffff:0 of an ingress qdisc, also the parent under which the redirect filter is added,
// listed and deleted.
constexpr uint32_t kIngressQdisc = Handle(tc::kIngressMajor, 0);

// Maps a libnl error code, negative as libnl returns it or already positive, to the errno
// TrafficControl callers see; any code not listed becomes EIO. Callers compare the result with
// ENOENT or ENODEV to treat an object that is already gone as success.
int ErrnoOf(int nlerr) {
  switch (nlerr < 0 ? -nlerr : nlerr) {
    case NLE_PERM: return EPERM;
    case NLE_NOACCESS: return EACCES;
    case NLE_OBJ_NOTFOUND: return ENOENT;
    case NLE_EXIST: return EEXIST;
    case NLE_NOMEM: return ENOMEM;
    case NLE_INVAL: return EINVAL;
    case NLE_NODEV: return ENODEV;
    case NLE_OPNOTSUPP: return EOPNOTSUPP;
    case NLE_BUSY: return EBUSY;
    case NLE_RANGE: return ERANGE;
    case NLE_AGAIN: return EAGAIN;
    case NLE_MSGSIZE: return EMSGSIZE;
    default: return EIO;
  }
}

// Mapped errno plus libnl's text for the code, after what was tried, e.g. "add class 5a52:11 on
// interface 3: ...".
Error NlError(const std::string& what, int nlerr) {
  return MakeError(ErrnoOf(nlerr), what + ": " + nl_geterror(nlerr < 0 ? -nlerr : nlerr));
}

// Major and minor in hex without leading zeros, as tc prints them: 0x5a520011 gives "5a52:11", the
// root 0x5a520000 gives "5a52:0". 16 bytes hold the longest, "ffff:ffff" and its terminator.
std::string HandleText(uint32_t h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x:%x", h >> 16, h & 0xffff);
  return buf;
}

// Owners for the libnl objects of one call.
struct SockFree { void operator()(nl_sock* p) const { nl_socket_free(p); } };
struct CacheFree { void operator()(nl_cache* p) const { nl_cache_free(p); } };
struct LinkPut { void operator()(rtnl_link* p) const { rtnl_link_put(p); } };
struct QdiscPut { void operator()(rtnl_qdisc* p) const { rtnl_qdisc_put(p); } };
struct ClassPut { void operator()(rtnl_class* p) const { rtnl_class_put(p); } };
struct ClsPut { void operator()(rtnl_cls* p) const { rtnl_cls_put(p); } };
struct ActPut { void operator()(rtnl_act* p) const { rtnl_act_put(p); } };
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using Link = std::unique_ptr<rtnl_link, LinkPut>;
using Qdisc = std::unique_ptr<rtnl_qdisc, QdiscPut>;
using Class = std::unique_ptr<rtnl_class, ClassPut>;
using Cls = std::unique_ptr<rtnl_cls, ClsPut>;
using Act = std::unique_ptr<rtnl_act, ActPut>;

// A copy of an interface's attributes, so they outlive the libnl cache ReadKernel frees.
struct LinkFacts {
  uint32_t ifindex = 0;
  std::string name;
  uint32_t mtu = 0;
  std::string kind;  // "ifb", "veth", ... ("" for plain devices)
};

// One listed qdisc: parent TC_H_ROOT marks a root qdisc, TC_H_INGRESS the ingress place.
struct QdiscFacts {
  uint32_t ifindex = 0;
  uint32_t parent = 0;
  uint32_t handle = 0;
  std::string kind;
};

// What the kernel holds when a call starts.
struct KernelView {
  std::vector<LinkFacts> links;
  std::vector<QdiscFacts> qdiscs;

  // Linear searches over the snapshot taken at the call's start: an interface created during the
  // call, such as a new ifb, is not found here.
  const LinkFacts* FindLink(uint32_t ifindex) const {
    for (const LinkFacts& l : links)
      if (l.ifindex == ifindex) return &l;
    return nullptr;
  }
  const LinkFacts* FindLink(const std::string& name) const {
    for (const LinkFacts& l : links)
      if (l.name == name) return &l;
    return nullptr;
  }
  // True only for a root qdisc with our handle; another root qdisc on the interface does not
  // count, and AddTree replaces it.
  bool HasOurRoot(uint32_t ifindex) const {
    return std::any_of(qdiscs.begin(), qdiscs.end(), [&](const QdiscFacts& q) {
      return q.ifindex == ifindex && q.parent == TC_H_ROOT && q.handle == kRootQdisc;
    });
  }
  // An ingress qdisc, or a clsact (they share the place).
  const QdiscFacts* IngressOf(uint32_t ifindex) const {
    // The first qdisc at the ingress place; callers check its kind to tell a plain ingress from a
    // clsact.
    for (const QdiscFacts& q : qdiscs)
      if (q.ifindex == ifindex && q.parent == TC_H_INGRESS) return &q;
    return nullptr;
  }
};

// Both the ifb kind and a zrifb<index> name are required: an ifb named otherwise, or another kind
// of device named zrifbN, is never touched.
bool IsOurIfb(const LinkFacts& link) { return link.kind == "ifb" && tc::LineOfIfbName(link.name).has_value(); }

// A fresh rtnetlink socket per call; the Sock owner frees it on every return path.
Result<Sock> Connect() {
  Sock sock(nl_socket_alloc());
  if (!sock) return MakeError(ENOMEM, "netlink socket");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) return NlError("rtnetlink connect", err);
  return sock;
}

// A snapshot of every interface and every qdisc in the namespace. Both caches are freed on return,
// so only the copied facts remain; a failure of either listing fails the whole read.
Result<KernelView> ReadKernel(nl_sock* sock) {
  KernelView view;
  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw); err < 0) return NlError("list interfaces", err);
  Cache links(raw);
  for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
    auto* link = reinterpret_cast<rtnl_link*>(o);
    LinkFacts f;
    f.ifindex = static_cast<uint32_t>(rtnl_link_get_ifindex(link));
    const char* name = rtnl_link_get_name(link);
    f.name = name ? name : "";
    f.mtu = rtnl_link_get_mtu(link);
    const char* kind = rtnl_link_get_type(link);
    f.kind = kind ? kind : "";
    view.links.push_back(std::move(f));
  }
  raw = nullptr;
  if (int err = rtnl_qdisc_alloc_cache(sock, &raw); err < 0) return NlError("list qdiscs", err);
  Cache qdiscs(raw);
  for (nl_object* o = nl_cache_get_first(qdiscs.get()); o; o = nl_cache_get_next(o)) {
    auto* t = reinterpret_cast<rtnl_tc*>(o);
    QdiscFacts f;
    f.ifindex = static_cast<uint32_t>(rtnl_tc_get_ifindex(t));
    f.parent = rtnl_tc_get_parent(t);
    f.handle = rtnl_tc_get_handle(t);
    const char* kind = rtnl_tc_get_kind(t);
    f.kind = kind ? kind : "";
    view.qdiscs.push_back(std::move(f));
  }
  return view;
}

// Sets what every tc object of ours names: device, parent, handle, kind.
void Place(rtnl_tc* t, uint32_t ifindex, uint32_t parent, uint32_t handle, const char* kind) {
  rtnl_tc_set_ifindex(t, static_cast<int>(ifindex));
  rtnl_tc_set_parent(t, parent);
  // Handle 0 stays unset, letting the kernel pick filter handles. A null kind lets deletes and
  // flushes match without naming one.
  if (handle) rtnl_tc_set_handle(t, handle);
  if (kind) rtnl_tc_set_kind(t, kind);
}

// Suffix for error texts, e.g. " on interface 3".
std::string On(uint32_t ifindex) { return " on interface " + std::to_string(ifindex); }

// Deletes by device, parent and handle alone; a root HTB takes its classes, queues and filters
// with it. An absent qdisc is an error here, unlike the filter and link deletes, so callers check
// the view first.
Status DeleteQdisc(nl_sock* sock, uint32_t ifindex, uint32_t parent, uint32_t handle) {
  Qdisc q(rtnl_qdisc_alloc());
  if (!q) return MakeError(ENOMEM, "qdisc");
  Place(TC_CAST(q.get()), ifindex, parent, handle, nullptr);
  if (int err = rtnl_qdisc_delete(sock, q.get()); err < 0)
    return NlError("delete qdisc " + HandleText(handle) + On(ifindex), err);
  return {};
}

// Each setter runs in turn and the first negative result is reported under the class's handle
// before anything is sent; only the add talks to the kernel.
Status AddHtbClass(nl_sock* sock, uint32_t ifindex, uint32_t mtu, uint32_t parent, uint32_t handle,
                   const tc::ClassParams& p) {
  Class c(rtnl_class_alloc());
  if (!c) return MakeError(ENOMEM, "class");
  Place(TC_CAST(c.get()), ifindex, parent, handle, "htb");
  rtnl_tc_set_mtu(TC_CAST(c.get()), mtu);
  int err = 0;
  if ((err = rtnl_htb_set_rate64(c.get(), p.rateBytes)) < 0 || (err = rtnl_htb_set_ceil64(c.get(), p.ceilBytes)) < 0 ||
      (err = rtnl_htb_set_rbuffer(c.get(), p.burstBytes)) < 0 ||
      (err = rtnl_htb_set_cbuffer(c.get(), p.cburstBytes)) < 0 ||
      (err = rtnl_htb_set_quantum(c.get(), p.quantum)) < 0 || (err = rtnl_htb_set_prio(c.get(), p.prio)) < 0)
    return NlError("class " + HandleText(handle), err);
  // EXCL: an existing class of this handle is an error rather than being changed; AddTree's root
  // was just created, so none is expected.
  if ((err = rtnl_class_add(sock, c.get(), NLM_F_CREATE | NLM_F_EXCL)) < 0)
    return NlError("add class " + HandleText(handle) + On(ifindex), err);
  return {};
}

// A pfifo of `limit` packets as the only queue of one level class, e.g. 5a61:0 under class
// 5a52:11.
Status AddFifo(nl_sock* sock, uint32_t ifindex, uint32_t parent, uint32_t handle, uint32_t limit) {
  Qdisc q(rtnl_qdisc_alloc());
  if (!q) return MakeError(ENOMEM, "qdisc");
  Place(TC_CAST(q.get()), ifindex, parent, handle, "pfifo");
  int err = rtnl_qdisc_fifo_set_limit(q.get(), static_cast<int>(limit));
  if (err >= 0) err = rtnl_qdisc_add(sock, q.get(), NLM_F_CREATE | NLM_F_EXCL);
  if (err < 0) return NlError("add pfifo " + HandleText(handle) + On(ifindex), err);
  return {};
}

// The root HTB, the line class, the level classes and their queues. The root
// replaces whatever root qdisc the interface had (the kernel's default one).
Status AddTree(nl_sock* sock, uint32_t ifindex, uint32_t mtu, const TcLineShape& shape) {
  Qdisc q(rtnl_qdisc_alloc());
  if (!q) return MakeError(ENOMEM, "qdisc");
  Place(TC_CAST(q.get()), ifindex, TC_H_ROOT, kRootQdisc, "htb");
  // Unclassified traffic goes to level 4's class, 5a52:14.
  int err = rtnl_htb_set_defcls(q.get(), tc::LevelClass(kTcLevelCount));
  // Every class below sets its own quantum, so this rate-to-quantum divisor is not what sizes
  // their turns.
  if (err >= 0) err = rtnl_htb_set_rate2quantum(q.get(), 10);
  // REPLACE swaps out whatever root qdisc stands there, the kernel's default included; Install
  // deletes a root of ours first, so the tree below always starts empty.
  if (err >= 0) err = rtnl_qdisc_add(sock, q.get(), NLM_F_CREATE | NLM_F_REPLACE);
  if (err < 0) return NlError("add root htb" + On(ifindex), err);

  // 5a52:1 is the parent of all four level classes, so together they never exceed the line's rate.
  const uint32_t lineClass = Handle(tc::kRootMajor, tc::kLineClassMinor);
  if (Status s = AddHtbClass(sock, ifindex, mtu, kRootQdisc, lineClass, tc::LineClassParams(shape.rateKbit, mtu)); !s)
    return s;
  // Each level class is added before its pfifo, which needs it as parent. Level 1 gets HTB prio 0
  // and is served first.
  for (int level = 1; level <= kTcLevelCount; ++level) {
    const TcLevel& l = shape.levels[level - 1];
    if (Status s = AddHtbClass(sock, ifindex, mtu, lineClass, tc::LevelClass(level),
                               tc::LevelClassParams(l, level, mtu));
        !s)
      return s;
    // Sized from the ceiling: ceil 10000 kbit and MTU 1500 give 1,250,000 B/s / 10 / 1514 = 82
    // packets, inside the 32..1000 clamp.
    if (Status s = AddFifo(sock, ifindex, tc::LevelClass(level), Handle(tc::LevelFifoMajor(level), 0),
                           tc::FifoLimit(l.ceilKbit, mtu));
        !s)
      return s;
  }
  return {};
}

// A u32 filter object with what all of ours share.
Result<Cls> NewU32(uint32_t ifindex, uint32_t parent, uint16_t pref, uint16_t protocol) {
  // Handle 0 lets the kernel choose; the preference groups one rule's nodes, and the protocol is
  // the ethertype matched (ETH_P_IP for rules, ETH_P_ALL for the redirect).
  Cls c(rtnl_cls_alloc());
  if (!c) return MakeError(ENOMEM, "filter");
  Place(TC_CAST(c.get()), ifindex, parent, 0, "u32");
  rtnl_cls_set_prio(c.get(), pref);
  rtnl_cls_set_protocol(c.get(), protocol);
  return c;
}

// Removes every filter under `parent` (the kernel's "flush": preference 0,
// no protocol, no kind). Nothing there is success.
Status FlushFilters(nl_sock* sock, uint32_t ifindex, uint32_t parent) {
  Cls c(rtnl_cls_alloc());
  if (!c) return MakeError(ENOMEM, "filter");
  Place(TC_CAST(c.get()), ifindex, parent, 0, nullptr);
  rtnl_cls_set_prio(c.get(), 0);
  rtnl_cls_set_protocol(c.get(), 0);
  // Preference 0 and protocol 0 match every filter under the parent, so all service rules of the
  // device, tables included, go in one request; ENOENT means there was none.
  if (int err = rtnl_cls_delete(sock, c.get(), 0); err < 0 && ErrnoOf(err) != ENOENT)
    return NlError("remove service rules" + On(ifindex), err);
  return {};
}

// Only what RemoveRedirect needs to tell our redirect from other filters.
struct FilterFacts {
  uint16_t pref = 0;
  std::string kind;
};

Result<std::vector<FilterFacts>> ListFilters(nl_sock* sock, uint32_t ifindex, uint32_t parent) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_cls_alloc_cache(sock, static_cast<int>(ifindex), parent, &raw); err < 0)
    return NlError("list filters" + On(ifindex), err);
  Cache cache(raw);
  std::vector<FilterFacts> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* c = reinterpret_cast<rtnl_cls*>(o);
    const char* kind = rtnl_tc_get_kind(TC_CAST(c));
    out.push_back({rtnl_cls_get_prio(c), kind ? kind : ""});
  }
  return out;
}

// The line's ingress: everything that arrives goes to the ifb's egress
// qdisc, which hands it back to the line's receive path once shaped.
Status AddRedirect(nl_sock* sock, uint32_t lineIfindex, uint32_t ifbIfindex) {
  // ETH_P_ALL, so every arriving frame, not only IPv4, goes to the ifb; Install makes sure the
  // plain ingress qdisc exists before this.
  Result<Cls> c = NewU32(lineIfindex, kIngressQdisc, tc::kRedirectPref, ETH_P_ALL);
  if (!c) return c.error();
  Act act(rtnl_act_alloc());
  if (!act) return MakeError(ENOMEM, "action");
  int err = rtnl_tc_set_kind(TC_CAST(act.get()), "mirred");
  // Egress redirect: the packet is queued on the ifb's egress, where its HTB tree shapes it.
  if (err >= 0) err = rtnl_mirred_set_action(act.get(), TCA_EGRESS_REDIR);
  // SHOT, not the usual STOLEN (which libnl does not let through): at
  // ingress the kernel then hands over the packet itself, not a copy, and
  // should the ifb be gone the packet is dropped rather than let in unshaped
  // twice.
  if (err >= 0) err = rtnl_mirred_set_policy(act.get(), TC_ACT_SHOT);
  if (err >= 0) err = rtnl_mirred_set_ifindex(act.get(), ifbIfindex);
  if (err >= 0) err = rtnl_u32_add_key(c->get(), 0, 0, 0, 0);  // matches every packet
  // Terminal: classification on the ingress qdisc ends with this filter.
  if (err >= 0) err = rtnl_u32_set_cls_terminal(c->get());
  // The action is attached before the add, so the filter never stands in the kernel without its
  // redirect.
  if (err >= 0) err = rtnl_u32_add_action(c->get(), act.get());
  if (err >= 0) err = rtnl_cls_add(sock, c->get(), NLM_F_CREATE | NLM_F_EXCL);
  if (err < 0) return NlError("add ingress redirect" + On(lineIfindex), err);
  return {};
}

// Takes our redirect off the line's ingress qdisc, and the qdisc itself when
// nothing else is left on it. Nothing of ours there is success.
Status RemoveRedirect(nl_sock* sock, const KernelView& view, uint32_t ifindex) {
  // No ingress qdisc in the snapshot means no redirect of ours, so nothing to do.
  const QdiscFacts* ingress = view.IngressOf(ifindex);
  if (!ingress) return {};
  Result<std::vector<FilterFacts>> filters = ListFilters(sock, ifindex, kIngressQdisc);
  if (!filters) return filters.error();
  bool ours = false, others = false;
  // A u32 at preference 0x5a52 counts as ours, anything else as another user's; both flags decide
  // what is removed below.
  for (const FilterFacts& f : *filters) (f.pref == tc::kRedirectPref && f.kind == "u32" ? ours : others) = true;
  if (!ours) return {};
  Result<Cls> c = NewU32(ifindex, kIngressQdisc, tc::kRedirectPref, ETH_P_ALL);
  if (!c) return c.error();
  // Deletes by preference, protocol and kind, so every u32 of ours at 0x5a52 goes; ENOENT means it
  // is gone already.
  if (int err = rtnl_cls_delete(sock, c->get(), 0); err < 0 && ErrnoOf(err) != ENOENT)
    return NlError("remove ingress redirect" + On(ifindex), err);
  // The qdisc stays when other filters remain on it or when it is a clsact, which this code never
  // creates.
  if (others || ingress->kind != "ingress") return {};
  return DeleteQdisc(sock, ifindex, TC_H_INGRESS, kIngressQdisc);
}

// Deletes by index; ENODEV, an interface already gone, counts as success.
Status DeleteLink(nl_sock* sock, uint32_t ifindex) {
  Link l(rtnl_link_alloc());
  if (!l) return MakeError(ENOMEM, "link");
  rtnl_link_set_ifindex(l.get(), static_cast<int>(ifindex));
  if (int err = rtnl_link_delete(sock, l.get()); err < 0 && ErrnoOf(err) != ENODEV)
    return NlError("delete interface " + std::to_string(ifindex), err);
  return {};
}

// The line's ifb, made when missing; up, with the line's MTU.
Result<uint32_t> EnsureIfb(nl_sock* sock, const KernelView& view, const LinkFacts& line) {
  const std::string name = tc::IfbName(line.ifindex);
  Link change(rtnl_link_alloc());
  if (!change) return MakeError(ENOMEM, "link");
  // One change object serves both paths, so the ifb is up and takes the line's current MTU each
  // time the line is shaped.
  rtnl_link_set_flags(change.get(), IFF_UP);
  rtnl_link_set_mtu(change.get(), line.mtu);
  // A device of that name of another kind is refused, neither reused nor deleted.
  if (const LinkFacts* existing = view.FindLink(name)) {
    if (existing->kind != "ifb") return MakeError(EEXIST, "interface " + name + " exists and is no ifb");
    rtnl_link* raw = nullptr;
    // rtnl_link_change takes the current object as its base, so the device is read from the kernel
    // by index first.
    if (int err = rtnl_link_get_kernel(sock, static_cast<int>(existing->ifindex), nullptr, &raw); err < 0)
      return NlError("read " + name, err);
    Link current(raw);
    if (int err = rtnl_link_change(sock, current.get(), change.get(), 0); err < 0)
      return NlError("bring up " + name, err);
    return existing->ifindex;
  }
  // Creating also needs the name and the ifb type on top of the flags and MTU.
  rtnl_link_set_name(change.get(), name.c_str());
  if (int err = rtnl_link_set_type(change.get(), "ifb"); err < 0) return NlError("ifb " + name, err);
  if (int err = rtnl_link_add(sock, change.get(), NLM_F_CREATE | NLM_F_EXCL); err < 0)
    return NlError("create " + name, err);
  rtnl_link* raw = nullptr;
  // The new device is not in the snapshot, so its index is read back by name.
  if (int err = rtnl_link_get_kernel(sock, 0, name.c_str(), &raw); err < 0) return NlError("read " + name, err);
  Link made(raw);
  return static_cast<uint32_t>(rtnl_link_get_ifindex(made.get()));
}

// Our tree, our redirect and our ifb off one line; goes on after a failure
// and answers the first.
Status RemoveFromLine(nl_sock* sock, const KernelView& view, uint32_t ifindex) {
  // An empty Status is success; `keep` stores only the first failure, and every step is still
  // tried after one fails.
  Status first;
  auto keep = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  // Deleting the root HTB takes the sending side's classes, queues and service rule filters with
  // it.
  if (view.HasOurRoot(ifindex)) keep(DeleteQdisc(sock, ifindex, TC_H_ROOT, kRootQdisc));
  // The redirect goes before the ifb it points at.
  keep(RemoveRedirect(sock, view, ifindex));
  // Only a device named for this line and of kind ifb; deleting it removes its receiving tree too.
  if (const LinkFacts* ifb = view.FindLink(tc::IfbName(ifindex)); ifb && IsOurIfb(*ifb))
    keep(DeleteLink(sock, ifb->ifindex));
  return first;
}

// A u32 hash table of one bucket (divisor 1) under the rule's preference, its number as the table
// id; nodes reach it through links.
Status AddTable(nl_sock* sock, uint32_t ifindex, uint16_t pref, uint32_t table) {
  Result<Cls> c = NewU32(ifindex, kRootQdisc, pref, ETH_P_IP);
  if (!c) return c.error();
  rtnl_u32_set_handle(c->get(), static_cast<int>(table), 0, 0);
  int err = rtnl_u32_set_divisor(c->get(), 1);
  if (err >= 0) err = rtnl_cls_add(sock, c->get(), NLM_F_CREATE | NLM_F_EXCL);
  if (err < 0) return NlError("add u32 table " + std::to_string(table) + On(ifindex), err);
  return {};
}

Status AddNode(nl_sock* sock, uint32_t ifindex, uint16_t pref, const tc::U32Node& node) {
  Result<Cls> c = NewU32(ifindex, kRootQdisc, pref, ETH_P_IP);
  if (!c) return c.error();
  int err = 0;
  // The table number moved into the handle's top 12 bits: table 3 becomes 0x300000. Table 0 leaves
  // the node in the preference's root table.
  if (node.table) err = rtnl_u32_set_hashtable(c->get(), node.table << 20);
  for (const tc::U32Key& k : node.keys)
    if (err >= 0) err = rtnl_u32_add_key(c->get(), htonl(k.value), htonl(k.mask), k.offset, 0);
  if (err >= 0 && node.link) {
    // The link target in the same handle form as the table above.
    err = rtnl_u32_set_link(c->get(), node.link << 20);
    // Next offset = (first 16 bits & 0x0f00) >> 6: the IHL in bytes.
    if (err >= 0 && node.skipIpHeader) err = rtnl_u32_set_selector(c->get(), 0, 0x0f00, 6, 0, TC_U32_EAT);
  }
  if (err >= 0 && node.classId) {
    // A terminal class match ends classification at this node; link nodes carry no class and go on
    // in their table.
    err = rtnl_u32_set_classid(c->get(), node.classId);
    if (err >= 0) err = rtnl_u32_set_cls_terminal(c->get());
  }
  if (err >= 0) err = rtnl_cls_add(sock, c->get(), NLM_F_CREATE | NLM_F_EXCL);
  if (err < 0) return NlError("add u32 filter (preference " + std::to_string(pref) + ")" + On(ifindex), err);
  return {};
}

// Tables first, since nodes link to them; nodes in plan order, so the port tables are filled
// before root nodes lead into them. The first failure stops, leaving what was added for the caller
// to flush.
Status InstallRule(nl_sock* sock, uint32_t ifindex, const tc::U32Rule& plan) {
  for (uint32_t table : plan.tables)
    if (Status s = AddTable(sock, ifindex, plan.pref, table); !s) return s;
  for (const tc::U32Node& node : plan.nodes)
    if (Status s = AddNode(sock, ifindex, plan.pref, node); !s) return s;
  return {};
}

class LinuxTrafficControl final : public TrafficControl {
 public:
  Status ShapeLine(const TcLineShape& shape) override {
    // Validation comes before any kernel access, so invalid input changes nothing.
    if (Status s = tc::ValidateShape(shape); !s) return s;
    Result<Sock> sock = Connect();
    if (!sock) return sock.error();
    Result<KernelView> view = ReadKernel(sock->get());
    if (!view) return view.error();
    const LinkFacts* line = view->FindLink(shape.ifindex);
    if (!line) return MakeError(ENODEV, "no interface " + std::to_string(shape.ifindex));
    // Shaping one of our ifbs would give it an ifb of its own.
    if (IsOurIfb(*line)) return MakeError(EINVAL, line->name + " is a shaping device itself");

    // Devices left by lines that are gone (a dial-up link comes back with a
    // new index): nothing feeds them any more.
    for (const LinkFacts& l : view->links) {
      // `of` has a value whenever IsOurIfb holds, since that needs a parsable name; the && order
      // keeps it from being read otherwise.
      std::optional<uint32_t> of = tc::LineOfIfbName(l.name);
      if (IsOurIfb(l) && !view->FindLink(*of))
        if (Status s = DeleteLink(sock->get(), l.ifindex); !s) return s;
    }

    // Install uses the snapshot from before the stale ifbs went; it looks up only this line and
    // its own ifb, which that loop never deletes because the line exists.
    Status s = Install(sock->get(), *view, *line, shape);
    if (!s) {
      // Half a shaping would leave one direction shaped and the other not,
      // or arriving traffic pointed at a device that is not ready.
      Result<KernelView> now = ReadKernel(sock->get());
      if (now) (void)RemoveFromLine(sock->get(), *now, shape.ifindex);
    }
    return s;
  }

  Status SetServiceRules(uint32_t ifindex, std::span<const TcServiceRule> rules) override {
    if (Status s = tc::ValidateRules(rules); !s) return s;
    Result<Sock> sock = Connect();
    if (!sock) return sock.error();
    Result<KernelView> view = ReadKernel(sock->get());
    if (!view) return view.error();
    if (!view->FindLink(ifindex)) return MakeError(ENODEV, "no interface " + std::to_string(ifindex));
    const LinkFacts* ifb = view->FindLink(tc::IfbName(ifindex));
    // Shaped means a root of ours on the line, an ifb of ours named for it, and a root of ours on
    // that ifb; rules hang from those two roots.
    if (!view->HasOurRoot(ifindex) || !ifb || !IsOurIfb(*ifb) || !view->HasOurRoot(ifb->ifindex))
      return MakeError(ENOENT, "interface " + std::to_string(ifindex) + " is not shaped");

    nl_sock* sk = sock->get();
    // Both roots are flushed every time, so a new list with rules for one direction still clears
    // the other.
    auto flush = [&]() -> Status {
      if (Status s = FlushFilters(sk, ifindex, kRootQdisc); !s) return s;
      return FlushFilters(sk, ifb->ifindex, kRootQdisc);
    };
    // The old list goes completely first: preferences and table numbers come from list position,
    // so new filters never meet old ones of the same numbers.
    if (Status s = flush(); !s) return s;
    for (size_t i = 0; i < rules.size(); ++i) {
      // Sending rules classify on the line's egress, receiving rules on the ifb, where arriving
      // traffic is shaped.
      const uint32_t dev = rules[i].direction == TcDirection::kSending ? ifindex : ifb->ifindex;
      // Rule index 2, for example, gets preference 3 and tables 5 and 6.
      if (Status s = InstallRule(sk, dev, tc::PlanServiceRule(rules[i], i)); !s) {
        // No half list: a rule missing in the middle would hand its packets
        // to the rules after it.
        (void)flush();
        // The kernel's error code is kept; the text gains the rule's 1-based position.
        return MakeError(s.error().code, "service rule " + std::to_string(i + 1) + ": " + s.error().text);
      }
    }
    return {};
  }

  Status ClearLine(uint32_t ifindex) override {
    Result<Sock> sock = Connect();
    if (!sock) return sock.error();
    Result<KernelView> view = ReadKernel(sock->get());
    if (!view) return view.error();
    return RemoveFromLine(sock->get(), *view, ifindex);
  }

  Status ClearAllBut(std::span<const uint32_t> keep) override {
    Result<Sock> sock = Connect();
    if (!sock) return sock.error();
    Result<KernelView> view = ReadKernel(sock->get());
    if (!view) return view.error();
    Status first;
    for (const LinkFacts& l : view->links) {
      // Our ifbs are skipped: each goes with its line in RemoveFromLine or in the loop below.
      // Interfaces in `keep` keep everything.
      if (IsOurIfb(l) || std::find(keep.begin(), keep.end(), l.ifindex) != keep.end()) continue;
      if (Status s = RemoveFromLine(sock->get(), *view, l.ifindex); !s && first) first = std::move(s);
    }
    // Ifb devices whose line is gone (the others went with their line).
    for (const LinkFacts& l : view->links)
      if (IsOurIfb(l) && !view->FindLink(*tc::LineOfIfbName(l.name)))
        if (Status s = DeleteLink(sock->get(), l.ifindex); !s && first) first = std::move(s);
    return first;
  }

 private:
  // Sending tree, then the ifb and its tree, and the redirect last, so arriving traffic reaches
  // the ifb only once its tree is complete.
  static Status Install(nl_sock* sock, const KernelView& view, const LinkFacts& line, const TcLineShape& shape) {
    // Sending: a fresh tree (ours from before goes first, with its rules).
    if (view.HasOurRoot(line.ifindex))
      if (Status s = DeleteQdisc(sock, line.ifindex, TC_H_ROOT, kRootQdisc); !s) return s;
    if (Status s = AddTree(sock, line.ifindex, line.mtu, shape); !s) return s;

    // Receiving: the same tree on the line's ifb.
    Result<uint32_t> ifb = EnsureIfb(sock, view, line);
    if (!ifb) return ifb.error();
    // A newly made ifb has no entry in the snapshot, so nothing is deleted for it.
    if (view.HasOurRoot(*ifb))
      if (Status s = DeleteQdisc(sock, *ifb, TC_H_ROOT, kRootQdisc); !s) return s;
    if (Status s = AddTree(sock, *ifb, line.mtu, shape); !s) return s;

    // And the redirect that feeds it, replacing ours from before.
    if (const QdiscFacts* ingress = view.IngressOf(line.ifindex)) {
      // A clsact at ingress belongs to someone else and is refused with EEXIST rather than
      // replaced.
      if (ingress->kind != "ingress")
        return MakeError(EEXIST, "interface " + line.name + " holds a " + ingress->kind + " qdisc at ingress");
      Result<Cls> old = NewU32(line.ifindex, kIngressQdisc, tc::kRedirectPref, ETH_P_ALL);
      if (!old) return old.error();
      // Our old redirect goes so the new one does not meet it; other filters on the ingress qdisc
      // stay.
      if (int err = rtnl_cls_delete(sock, old->get(), 0); err < 0 && ErrnoOf(err) != ENOENT)
        return NlError("remove ingress redirect" + On(line.ifindex), err);
    } else {
      Qdisc q(rtnl_qdisc_alloc());
      if (!q) return MakeError(ENOMEM, "qdisc");
      Place(TC_CAST(q.get()), line.ifindex, TC_H_INGRESS, kIngressQdisc, "ingress");
      if (int err = rtnl_qdisc_add(sock, q.get(), NLM_F_CREATE | NLM_F_EXCL); err < 0)
        return NlError("add ingress qdisc" + On(line.ifindex), err);
    }
    return AddRedirect(sock, line.ifindex, *ifb);
  }
};

}  // namespace

// The object holds no state: each call connects and reads the kernel afresh.
std::unique_ptr<TrafficControl> MakeLinuxTrafficControl() { return std::make_unique<LinuxTrafficControl>(); }

}  // namespace zr
