// Fixed-width big-endian integers, the byte order of every fixed-width field
// in our byte formats (sortable values, index keys, schema blob framing,
// sealed payload headers). Plain functions on caller-owned buffers; callers
// check lengths before loading.
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

inline void put_u64_be(uint64_t n, std::string& out) {
  char b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  out.append(b, 8);
}

inline void put_u32_be(uint32_t n, std::string& out) {
  char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
  out.append(b, 4);
}

// Reads 8 bytes at p; the caller has checked that they exist.
inline uint64_t load_u64_be(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | b[i];
  return n;
}

inline uint32_t load_u32_be(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace velmor
