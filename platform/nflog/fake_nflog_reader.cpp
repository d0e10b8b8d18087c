/*
 * Start and Stop only record their calls and state; Deliver calls the stored handler on the test's
 * thread, with views into its own prefix and payload arguments, which live for that call.
 */
#include "platform/nflog/fake_nflog_reader.h"

namespace zr {

Status FakeNflogReader::Start(uint16_t g, uint32_t copy, NflogHandler handler) {
  ++starts;
  // startFailure is checked before running, so it is returned even while running; starts counts
  // every attempt.
  if (startFailure) return *startFailure;
  if (running) return MakeError(EALREADY, "nflog: the reader runs already");
  group = g;
  copyBytes = copy;
  handler_ = std::move(handler);
  running = true;
  return {};
}

void FakeNflogReader::Stop() {
  ++stops;
  running = false;
  // With the handler dropped, Deliver returns false until the next Start.
  handler_ = nullptr;
}

bool FakeNflogReader::Deliver(std::string prefix, std::vector<uint8_t> payload, uint32_t inIfindex) {
  if (!running || !handler_) return false;
  NflogHit hit;
  hit.prefix = prefix;
  hit.payload = payload;
  hit.inIfindex = inIfindex;
  handler_(hit);
  return true;
}

}  // namespace zr
