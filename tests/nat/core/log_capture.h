// The process's log client with a fake sink for one test: every line the
// engine logs while it lives is kept, with the repeat suppression reset.
#pragma once

#include <memory>
#include <string>

#include "platform/log/fake_log_sink.h"
#include "runtime/Logging.h"

namespace zr::nat::test {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<FakeLogSink>();
    sink_ = sink.get();
    client_.SetSink(std::move(sink));
    SetLogClient(&client_);
    ResetLogSiteGate();
  }
  ~LogCapture() { SetLogClient(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Contains(const std::string& text) const { return sink_->Contains(text); }
  // Lines that contain the text.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& t : sink_->Texts())
      if (t.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Empty() const { return sink_->Texts().empty(); }
  void Clear() {
    sink_->Clear();
    ResetLogSiteGate();
  }

 private:
  LogRelayClient client_;
  FakeLogSink* sink_ = nullptr;
};

}  // namespace zr::nat::test
