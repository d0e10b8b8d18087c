// The console's TCP channel to the firewall, on [ServicePort] Fwport of
// 127.0.0.1 only. One console at a time: a new connection replaces the
// one before. Frames have the 6-byte header of console/ControlFrame.h; the
// console sends bare headers of type 4 with a command: 1 status (answered
// with the 30-byte status reply), 2 reload the filter rules, 16 reload the
// QoS settings; any other command is recorded as error 5.
//
// Everything runs on the firewall's main thread: socket readiness arrives
// as the thread messages 0xC00 (accept), 0xC03 (receive) and 0xC04 (send).
// Bytes are buffered in two rings of 2048 bytes that live as long as the
// thread, so what one console leaves behind is seen by the next.
//
// One header is taken per receive notification, as the console expects:
// two headers that arrive together are answered one now and one at the
// next arrival of bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/msgthread/MessageThread.h"

namespace zr::fw {

inline constexpr uint32_t FW_MSG_SOCK_ACCEPT = 0xC00;
inline constexpr uint32_t FW_MSG_SOCK_CLOSE = 0xC01;
inline constexpr uint32_t FW_MSG_SOCK_CONNECT = 0xC02;
inline constexpr uint32_t FW_MSG_SOCK_RECEIVE = 0xC03;
inline constexpr uint32_t FW_MSG_SOCK_SEND = 0xC04;

inline constexpr uint16_t kDefaultFirewallPort = 964;

// A circular byte buffer that keeps one byte free: it holds size - 1.
class ByteRing {
 public:
  explicit ByteRing(uint32_t size);
  uint32_t Fill() const;
  uint32_t Free() const;
  // Copies what fits; the rest is dropped. Returns the bytes taken.
  uint32_t Write(std::span<const uint8_t> data);
  uint32_t Read(std::span<uint8_t> dest);
  uint32_t Peek(std::span<uint8_t> dest) const;
  void Skip(uint32_t n);

 private:
  std::vector<uint8_t> buffer_;
  uint32_t readPos_ = 0, writePos_ = 0;
};

// The next frame header waiting in the ring (taking its 6 bytes), or
// nullopt while fewer than 6 bytes wait: {type, command}.
struct FrameHead {
  uint8_t type = 0;
  uint8_t command = 0;
};
std::optional<FrameHead> TakeFrameHead(ByteRing& ring);

struct ChannelCommands {
  std::function<void()> reloadRules;  // command 2
  std::function<void()> reloadQos;    // command 16
  std::function<void()> unknown;      // any other command of a type-4 frame
};

class CommandChannel {
 public:
  static constexpr uint32_t kRingSize = 2048;
  static constexpr size_t kChunk = 1024;
  // Results of Listen.
  static constexpr uint32_t kSocketFailed = 30, kListenFailed = 35;

  // pause: the wait between shutting a replaced console's connection down
  // and closing it (100 ms), so the console sees its end in order.
  CommandChannel(MessageThread& thread, ChannelCommands commands, std::function<void(int ms)> pause = nullptr);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Creates the listening socket on 127.0.0.1:port (0: any free port) and
  // listens; 0, kSocketFailed or kListenFailed.
  uint32_t Listen(uint16_t port);
  uint16_t Port() const { return port_; }
  // Handles the channel's thread messages; false for any other message.
  // acceptFailed is told when a connection cannot be accepted.
  bool Handle(const Message& m, const std::function<void()>& acceptFailed);
  bool ClientOpen() const { return clientFd_ >= 0; }
  // Closes the console's connection and the listening socket.
  void CloseAll();

  const ByteRing& ReceiveRing() const { return receiveRing_; }
  const ByteRing& SendRing() const { return sendRing_; }

 private:
  void Accept(const std::function<void()>& acceptFailed);
  void Receive();
  void Carry(const FrameHead& head);
  void Send();
  void SendStatus();
  void CloseClient();
  // Sends what waits in the send ring; asks for a write notification while
  // bytes remain.
  void Flush();

  MessageThread& thread_;
  ChannelCommands commands_;
  std::function<void(int)> pause_;
  int listenFd_ = -1;
  WatchId listenWatch_ = 0;
  int clientFd_ = -1;
  WatchId readWatch_ = 0, writeWatch_ = 0;
  uint64_t clientId_ = 0;  // stale notifications of a replaced console are ignored
  uint16_t port_ = 0;
  ByteRing receiveRing_{kRingSize};
  ByteRing sendRing_{kRingSize};
};

}  // namespace zr::fw
