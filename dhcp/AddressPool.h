// The address bookkeeping of the DHCP server: the settings it reads from the
// console's files, the reservations (hold list) and assignable ranges, and
// the lists an address travels through from offer to confirmed lease:
//
//   free list  -- DISCOVER, silent on the LAN -->  wait list (offer, 20-40 s)
//   wait list  -- REQUEST, same MAC --------->     Inure list (acknowledged)
//   Inure list -- 20-40 s without REQUEST -->      use list (console told 0x505)
//   use list   -- RELEASE, or no ARP answer -->    free list (console told 0x506)
//
// Only the receive thread changes the lists. The use list is also read by
// the liveness thread and the console channel, so every change of it is
// made under the use-list lock; the free, wait and Inure lists are the
// receive thread's alone. Leases live in memory only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "console/ControlFrame.h"
#include "console/DhcpFiles.h"
#include "dhcp/DhcpMessage.h"
#include "dhcp/FwIpMac.h"
#include "dhcp/IndexedList.h"
#include "dhcp/Messager.h"
#include "dhcp/Timer.h"
#include "platform/clock/Clock.h"
#include "platform/msgthread/MessageThread.h"

namespace zr::dhcp {

using console::DhcpRange;
using console::HoldRecord;
using console::LeaseRecord;

// Lease notices to the console channel (an 80-byte LeaseRecord each).
inline constexpr uint32_t MSG_LEASE_ADDED = 0x505;
inline constexpr uint32_t MSG_LEASE_REMOVED = 0x506;
// A leased address that stopped answering (4 bytes, the address).
inline constexpr uint32_t MSG_LEASE_LOST = 0x402;

inline constexpr uint32_t kOfferLifeMs = 20000;  // also the sweep period
inline constexpr int kLostQueueSlots = 50;
// More addresses than any office LAN holds; ranges beyond it are not
// served, so that a range file naming a whole address space cannot exhaust
// memory (or, ending at 255.255.255.255, loop for ever).
inline constexpr size_t kMaxPoolAddresses = 65536;

// [DHCP] of "DHCP.ini".
inline constexpr char kKeyPoolName[] = "IPPoolName";
inline constexpr char kKeyPoolStart[] = "IPPoolStart";
inline constexpr char kKeyPoolEnd[] = "IPPoolEnd";
inline constexpr char kKeyPoolMask[] = "IPPoolMask";
inline constexpr char kKeyGateway[] = "IPPoolGetWay_";  // 1..4
inline constexpr char kKeyDns[] = "IPPoolDns_";         // 1..4
inline constexpr char kKeyWins[] = "IPPoolWins_";       // 1..2
inline constexpr size_t kPoolNameMax = 51;

struct PoolSettings {
  std::string poolName;
  uint32_t poolStart = 0, poolEnd = 0, poolMask = 0;
  ReplySettings reply;  // the LAN address and mask, gateways, DNS and WINS
};

class AddressPool {
 public:
  AddressPool(const Clock& clock, CTimer& timer, CMessager& messager);
  AddressPool(const AddressPool&) = delete;
  AddressPool& operator=(const AddressPool&) = delete;

  // Where lease notices go (nullptr: nowhere) and the sweep's timer.
  void SetNotifyThread(MessageThread* thread) { notifyThread_ = thread; }
  void SetSweepTimer(TimerHandle timer) { sweepTimer_ = timer; }
  // What a failed file open waits before the next attempt (tests: nothing).
  void SetRetryPause(std::function<void(int ms)> pause) { pause_ = std::move(pause); }

  // "DHCP.ini" and "ZRCtrl.ini" of the console directory (with its trailing
  // separator); shows the console's notice and returns false on a failure.
  bool LoadConfig(const std::string& dir);
  // "DhcpHold.DAT" and "DhcpIP.DAT"; notice 116 or 117 on a failure.
  bool LoadHoldFile(const std::string& dir);
  bool LoadRangeFile(const std::string& dir);
  // The hold index and the free list, once at start.
  void BuildPool();
  const PoolSettings& Settings() const { return settings_; }
  void SetSettings(const PoolSettings& settings) { settings_ = settings; }
  void SetHolds(std::vector<HoldRecord> holds) {
    holds_ = std::move(holds);
    holdIndex_.clear();
  }
  void SetRanges(std::vector<DhcpRange> ranges) { ranges_ = std::move(ranges); }

  // The reserved address of the first reservation this client matches.
  std::optional<uint32_t> FindHold(const Mac& mac, const std::string& hostName) const;
  bool IsHeld(uint32_t address) const { return holdIndex_.count(address) != 0; }
  // Whether the reserved address may go to this client: it answers with the
  // client's own MAC, or nobody answers (then it is offered: wait list).
  bool CheckHold(const Mac& client, uint32_t address, const std::string& hostName, CFwIPMAC& probe);
  // The address offered to a new client: its pending offer, else the next
  // free address that nobody answers for (those that answer go to the use
  // list with the MAC that answered).
  std::optional<uint32_t> OfferFree(const Mac& mac, const std::string& hostName, CFwIPMAC& probe);
  bool TakeFree(uint32_t address);
  bool IsFree(uint32_t address) const { return free_.Contains(address); }

  // Lookups and moves of the receive thread.
  LeaseRecord* FindWait(uint32_t address) { return wait_.Find(address); }
  LeaseRecord* FindInure(uint32_t address) { return inure_.Find(address); }
  LeaseRecord* FindUse(uint32_t address) { return use_.Find(address); }
  void MoveWaitToInure(uint32_t address);
  void AddInure(LeaseRecord record);
  void AddUse(LeaseRecord record);
  void ReleaseUse(uint32_t address);
  void Touch(LeaseRecord& record) { record.tick = clock_.TickMs(); }

  // Every pass of the receive thread.
  void Sweep();
  void DrainLost();
  // The liveness thread, every 30 s; stops early once running is cleared.
  void ProbeLeases(CFwIPMAC& probe, const std::atomic<bool>& running);
  // The console channel's copy of the use list, in list order.
  void CopyLeases(std::vector<LeaseRecord>& list) const;

  CWkMessager& LostQueue() { return lostQueue_; }

  // What the lists hold (tests and the console's diagnostics).
  std::vector<uint32_t> FreeList() const;  // front to back; the back is offered next
  std::vector<LeaseRecord> WaitList() const;
  std::vector<LeaseRecord> InureList() const;
  size_t HoldCount() const { return holds_.size(); }

 private:
  bool LoadRecordFile(const std::string& path, std::vector<uint8_t>& bytes);
  // One record file: read, parsed whole, or notice `notice` and false.
  template <class Records, class Parse>
  bool LoadRecords(const std::string& dir, std::string_view file, Parse parse, Records& into, int notice);
  void AddWait(LeaseRecord record);
  std::optional<LeaseRecord> EraseWait(uint32_t address);
  // Back to the free list unless it is reserved.
  void ReturnFree(uint32_t address);
  void NotifyConsole(uint32_t type, const LeaseRecord& record);

  const Clock& clock_;
  CTimer& timer_;
  CMessager& messager_;
  MessageThread* notifyThread_ = nullptr;
  TimerHandle sweepTimer_ = kNoTimer;
  std::function<void(int)> pause_;

  PoolSettings settings_;
  std::vector<HoldRecord> holds_;
  std::unordered_set<uint32_t> holdIndex_;  // the reserved addresses
  std::vector<DhcpRange> ranges_;

  IndexedList<uint32_t> free_;
  IndexedList<LeaseRecord> wait_;
  std::unordered_map<uint64_t, uint32_t> waitByMac_;  // MAC -> address
  IndexedList<LeaseRecord> inure_;
  mutable std::mutex useLock_;
  IndexedList<LeaseRecord> use_;

  CWkMessager lostQueue_{kLostQueueSlots};
};

}  // namespace zr::dhcp
