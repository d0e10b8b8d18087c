// An NFLOG reader whose hits a test delivers by hand, on the test's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/nflog/NflogReader.h"

namespace zr {

class FakeNflogReader final : public NflogReader {
 public:
  Status Start(uint16_t group, uint32_t copyBytes, NflogHandler handler) override;
  void SetWaitMs(int ms) override { waitMs = ms; }
  void Stop() override;
  bool Running() const override { return running; }

  // Hands one hit to the handler, as the reader thread would; false when the
  // reader does not run.
  bool Deliver(std::string prefix, std::vector<uint8_t> payload, uint32_t inIfindex);

  std::optional<Error> startFailure;  // Start fails with it while set
  bool running = false;
  uint16_t group = 0;
  uint32_t copyBytes = 0;
  int waitMs = 0;
  int starts = 0, stops = 0;

 private:
  NflogHandler handler_;
};

}  // namespace zr
