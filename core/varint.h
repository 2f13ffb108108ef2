// LEB128 variable-width integers and the ZigZag mapping of signed ones, as
// the wire codec writes them: seven bits per byte, least significant group
// first, 0x80 set on every byte but the last. The one varint reader and
// writer of the system.
//
// Reading accepts at most 10 bytes; of the tenth only the lowest bit is used
// (it becomes bit 63). A tenth byte that still has 0x80 set is TooLong;
// input that ends inside the number is Truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmor::varint {

inline constexpr size_t kMaxBytes = 10;

enum class Error : uint8_t { Truncated, TooLong };

inline void put(uint64_t n, std::string& out) {
  char buf[kMaxBytes];
  size_t len = 0;
  while (n >= 0x80) {
    buf[len++] = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  buf[len++] = static_cast<char>(n);
  out.append(buf, len);
}

inline constexpr uint64_t zigzag(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
inline constexpr int64_t unzigzag(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}
inline void put_signed(int64_t n, std::string& out) { put(zigzag(n), out); }

// Reads one varint from `in` at `pos`, advancing `pos` past it on success.
inline std::expected<uint64_t, Error> read(std::string_view in, size_t& pos) {
  uint64_t n = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    if (pos >= in.size()) return std::unexpected(Error::Truncated);
    uint8_t b = static_cast<uint8_t>(in[pos++]);
    if (i == kMaxBytes - 1) {
      if (b & 0x80) return std::unexpected(Error::TooLong);
      return n | (uint64_t{b & 1u} << 63);
    }
    n |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return n;
  }
  return n;  // not reached
}

}  // namespace velmor::varint
