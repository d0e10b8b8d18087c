// A log sink that keeps the frames it is given, decoded, for tests of every
// program. Give it to the process's client and keep a pointer to look at:
//
//   auto sink = std::make_unique<FakeLogSink>();
//   FakeLogSink* log = sink.get();
//   client.SetSink(std::move(sink));   // LogRelayClient, runtime/Logging.h
//
// Every thread of a program logs, so the sink takes a lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/LogFrame.h"
#include "platform/log/LogSink.h"

namespace zr {

class FakeLogSink final : public LogSink {
 public:
  void Send(const void* data, size_t length) override;

  std::vector<LogFrame> Frames() const;
  std::vector<std::string> Texts() const;
  // Datagrams that did not decode as frames.
  size_t Rejected() const;
  // True when some frame's text contains part.
  bool Contains(const std::string& part) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogFrame> frames_;
  size_t rejected_ = 0;
};

}  // namespace zr
