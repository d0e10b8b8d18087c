// The log channel's datagrams as zrlogd takes them: any bytes, decoded,
// formatted and written as the collector writes them. What must hold: a
// datagram that is a frame of ours becomes exactly one line of UTF-8 text
// with nothing in it that a terminal would act on, and a frame the programs
// could have sent encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Bytes.h"
#include "platform/log/LogFrame.h"
#include "tools/zrlogd/LogCollector.h"

using namespace zr;

namespace {

void CheckOneLine(const std::string& line, bool newline) {
  if (newline && (line.empty() || line.back() != '\n')) std::abort();
  for (size_t i = 0; i + (newline ? 1 : 0) < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) std::abort();  // a line break, an escape, a bell ...
    // C1 controls (U+0080..U+009F, CSI among them) in their UTF-8 form.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) std::abort();
  }
  (void)nlohmann::json(line).dump();  // throws on anything but UTF-8
}

logd::LogCollector& Collector() {
  static logd::LogCollector* collector = [] {
    logd::CollectorOptions options;
    options.outputPath = "/dev/null";
    auto* c = new logd::LogCollector(options);
    if (!c->ReopenOutput()) std::abort();
    return c;
  }();
  return *collector;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The time of arrival: the first eight bytes when there are more.
  uint64_t receivedMs = 1700000000000ull;
  if (size > 8 + kLogFrameHeader) {
    receivedMs = LoadLe64(data);
    data += 8;
    size -= 8;
  }
  Collector().HandleDatagram(data, size, receivedMs);

  LogFrame frame;
  if (!DecodeLogFrame(data, size, frame)) return 0;
  CheckOneLine(logd::FormatLogLine(frame, receivedMs), true);
  CheckOneLine(logd::FormatSyslogText(frame), false);
  if (frame.text.size() <= kLogTextMax) {
    std::string encoded = EncodeLogFrame(frame);
    std::string sent(reinterpret_cast<const char*>(data), size);
    sent[7] = 0;  // reserved, not examined
    if (encoded != sent) std::abort();
  }
  return 0;
}
