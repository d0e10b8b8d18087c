// CZRCMD: the console's TCP channel to the DHCP service. One console at a
// time, from this machine only, asks for the lease table (command 1) and is
// told of every lease that enters or leaves the use list (types 2 and 3),
// which the DHCP server posts through the CMessager as 0x505 / 0x506.
//
// All socket work happens on the channel's own thread: socket readiness
// arrives as the messages 0x600 (accept), 0x602 (read), 0x603 (write) and
// closing as a read of nothing. Replies are queued whole in an output ring
// of 655360 bytes; bytes not yet sent are never overwritten, and a console
// that stops reading until a reply no longer fits is disconnected (it asks
// for the whole table again when it comes back).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "console/ControlFrame.h"
#include "dhcp/Messager.h"
#include "platform/msgthread/MessageThread.h"

namespace zr::dhcp {

class DHCPServer;

inline constexpr uint32_t kMsgAccept = 0x600;
inline constexpr uint32_t kMsgConnect = 0x601;
inline constexpr uint32_t kMsgReceive = 0x602;
inline constexpr uint32_t kMsgSend = 0x603;
inline constexpr uint32_t kMsgClose = 0x604;
inline constexpr uint32_t kMsgQuit = 0x0012;

inline constexpr uint64_t kListenerSocketId = 55;
inline constexpr uint64_t kConsoleSocketId = 1;

inline constexpr uint16_t kDefaultDhcpControlPort = 1966;
inline constexpr uint16_t kFallbackControlPort = 1965;

// [ServicePort] DHCPport of the console's ZRCtrl.ini (1966 when 0 or not a
// port); 1965 when the registry or the file cannot be read (logged).
uint16_t ReadDhcpControlPort();

// A circular buffer of whole replies.
class OutputRing {
 public:
  explicit OutputRing(size_t capacity);
  // All of data, or nothing when it does not fit beside the unsent bytes.
  bool Write(std::span<const uint8_t> data);
  // The unsent bytes that stand together from the front (at most max).
  std::span<const uint8_t> Front(size_t max) const;
  void Drop(size_t n);
  void Clear() { head_ = size_ = 0; }
  size_t Size() const { return size_; }
  size_t Capacity() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
  size_t head_ = 0;
  size_t size_ = 0;
};

class CZRCMD {
 public:
  static constexpr size_t kReceiveBufferSize = 1000;
  static constexpr size_t kSendChunk = 1000;
  static constexpr size_t kOutputSize = console::kDhcpMaxPayload;
  // Bounds for a console that never lets us write: commands and notices
  // beyond these are dropped. A notice list always fits one reply.
  static constexpr size_t kMaxCommands = 1024;
  static constexpr size_t kMaxNotices = console::kDhcpMaxPayload / console::kLeaseRecordSize - 1;
  static constexpr int kEndAttempts = 2000;

  // readPort is asked once when the thread starts (0: any free port).
  explicit CZRCMD(CMessager& messager, std::function<uint16_t()> readPort = ReadDhcpControlPort);
  ~CZRCMD();
  CZRCMD(const CZRCMD&) = delete;
  CZRCMD& operator=(const CZRCMD&) = delete;

  bool Start();
  // Ends the thread (quit message, then a bounded wait).
  void End();
  // Where the DHCP server posts its lease notices.
  MessageThread& Thread() { return thread_; }
  // The server whose use list command 1 reports (nullptr: an empty table).
  void SetServer(DHCPServer* server);
  // The port listened on once the thread has started (0 before, or when
  // listening failed); waits at most timeoutMs for the thread's start.
  uint16_t ListeningPort(int timeoutMs = 2000) const;

 private:
  void Main(MessageThread& self);
  bool Listen(MessageThread& self);
  void Dispatch(MessageThread& self, const Message& m);
  void OnAccept(MessageThread& self);
  void OnReceive(MessageThread& self);
  void OnSend(MessageThread& self);
  void OnNotice(MessageThread& self, const Message& m);
  void CloseClient(MessageThread& self);
  void AskEvents(MessageThread& self);
  // Queues a whole reply; a console that has let the ring fill is closed.
  bool Put(MessageThread& self, std::span<const uint8_t> reply);
  void Flush();
  void Queue(uint8_t command);
  bool Connected() const { return clientFd_ >= 0; }

  CMessager& messager_;
  std::function<uint16_t()> readPort_;
  MessageThread thread_{"zr-dhcp-ctrl", 1024};

  mutable std::mutex serverLock_;  // the server is deleted while we run
  DHCPServer* server_ = nullptr;

  mutable std::mutex startLock_;
  mutable std::condition_variable started_;
  bool startDone_ = false;
  uint16_t port_ = 0;

  // Owned by the channel's thread.
  int listenFd_ = -1;
  WatchId listenWatch_ = 0;
  int clientFd_ = -1;
  WatchId readWatch_ = 0, writeWatch_ = 0;
  OutputRing output_{kOutputSize};
  std::vector<uint8_t> receive_ = std::vector<uint8_t>(kReceiveBufferSize);
  size_t fill_ = 0;
  std::deque<uint8_t> commands_;
  std::vector<console::LeaseRecord> added_, removed_;
  std::vector<std::string> texts_;  // never filled by this service
  uint32_t statusA_ = 0, statusB_ = 0;
};

}  // namespace zr::dhcp
