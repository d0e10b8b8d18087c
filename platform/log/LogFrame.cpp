#include "platform/log/LogFrame.h"

#include <algorithm>
#include <cstring>

#include "base/Bytes.h"

namespace zr {

size_t CompleteUtf8Length(std::string_view text) {
  // Look back over at most three continuation bytes for the lead byte of the
  // last character and check that all of it is there.
  size_t size = text.size();
  for (size_t back = 1; back <= 4 && back <= size; ++back) {
    auto byte = static_cast<uint8_t>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    size_t need = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3
                                  : (byte & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? size - back : size;
  }
  return size;  // not UTF-8 at the end: leave it to the reader
}

std::string EncodeLogFrame(const LogFrame& frame) {
  size_t textLength = frame.text.size();
  if (textLength > kLogTextMax)
    textLength = CompleteUtf8Length(std::string_view(frame.text).substr(0, kLogTextMax));
  std::string out(kLogFrameHeader + textLength, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  StoreLe32(p, kLogFrameMagic);
  p[4] = kLogFrameVersion;
  p[5] = frame.module;
  p[6] = frame.level;
  p[7] = 0;
  StoreLe32(p + 8, frame.pid);
  StoreLe32(p + 12, frame.debugPid);
  StoreLe64(p + 16, frame.timeMs);
  std::memcpy(p + kLogFrameHeader, frame.text.data(), textLength);
  return out;
}

bool DecodeLogFrame(const void* data, size_t length, LogFrame& out) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (!p || length < kLogFrameHeader) return false;
  if (LoadLe32(p) != kLogFrameMagic || p[4] != kLogFrameVersion) return false;
  out.module = p[5];
  out.level = p[6];
  out.pid = LoadLe32(p + 8);
  out.debugPid = LoadLe32(p + 12);
  out.timeMs = LoadLe64(p + 16);
  out.text.assign(reinterpret_cast<const char*>(p + kLogFrameHeader), length - kLogFrameHeader);
  return true;
}

}  // namespace zr
