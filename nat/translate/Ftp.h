// Active-mode FTP across the translation: the PORT command of a LAN client
// names a LAN address and port, which the engine replaces by the line's
// address and a translated port (with a TCP session made ready for the data
// connection), carrying the change in length into the control connection's
// sequence and acknowledgment numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zr::nat {

struct PortCommand {
  uint32_t address = 0;    // numeric
  uint16_t port = 0;
  size_t lineLength = 0;   // the command line with its CR LF
};

// "PORT h1,h2,h3,h4,p1,p2" and CR LF at the start of text: six decimal
// fields of one to three digits, each taken modulo 256. False for anything
// else (a field missing, too long or not a number, no CR LF), and the
// packet then passes unchanged.
bool ParsePortCommand(const uint8_t* text, size_t length, PortCommand& command);

// "PORT %d,%d,%d,%d,%d,%d\r\n" of a numeric address and a port.
std::string FormatPortCommand(uint32_t address, uint16_t port);

// Sequence arithmetic modulo 2^32: a lies after b.
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace zr::nat
