/*
 * Keeps every datagram handed to Send: those that decode become frames in a list, and those that
 * fail only raise a count. One mutex guards both, so any logging thread may call Send while a test
 * reads copies through the accessors. Clear resets both between cases.
 */
#include "platform/log/fake_log_sink.h"

namespace zr {

void FakeLogSink::Send(const void* data, size_t length) {
  LogFrame frame;
  // Decoding runs before the lock is taken, so only the append or the count waits on other
  // threads.
  bool ok = DecodeLogFrame(data, length, frame);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ok)
    frames_.push_back(std::move(frame));
  else
    ++rejected_;
}

std::vector<LogFrame> FakeLogSink::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<std::string> FakeLogSink::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(frames_.size());
  for (const LogFrame& f : frames_) texts.push_back(f.text);
  return texts;
}

size_t FakeLogSink::Rejected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

bool FakeLogSink::Contains(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogFrame& f : frames_)
    if (f.text.find(part) != std::string::npos) return true;
  return false;
}

void FakeLogSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
  rejected_ = 0;
}

}  // namespace zr
