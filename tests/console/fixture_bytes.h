// Hand-made record bytes for the console file tests: each test places its
// values at the offsets the format states, written out as numbers in the
// test itself, so a wrong offset in console/ shows up as a mismatch.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace zr::console::testing {

struct Fixture {
  std::vector<uint8_t> b;

  explicit Fixture(size_t size = 0) : b(size, 0) {}
  Fixture& U8(size_t at, uint8_t v) {
    Grow(at + 1);
    b[at] = v;
    return *this;
  }
  Fixture& U16(size_t at, uint16_t v) {
    Grow(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  Fixture& U32(size_t at, uint32_t v) {
    Grow(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  // The bytes of text, without a terminator (the zero fill gives it).
  Fixture& Text(size_t at, std::string_view text) {
    Grow(at + text.size());
    std::memcpy(b.data() + at, text.data(), text.size());
    return *this;
  }
  Fixture& Bytes(size_t at, std::initializer_list<uint8_t> bytes) {
    Grow(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  // Appends another fixture's bytes.
  Fixture& Append(const Fixture& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
  size_t size() const { return b.size(); }

 private:
  void Grow(size_t n) {
    if (b.size() < n) b.resize(n, 0);
  }
};

}  // namespace zr::console::testing
