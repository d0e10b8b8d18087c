// Where log datagrams go: a UDP socket towards the collector, or a fake
// that keeps them for tests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/Result.h"

namespace zr {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const void* data, size_t length) = 0;
};

// A connected UDP socket to host:port (IPv4 dotted text).
Result<std::unique_ptr<LogSink>> OpenUdpLogSink(const std::string& host, unsigned port);

}  // namespace zr
