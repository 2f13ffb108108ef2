// Fixed-width big-endian integers, the byte order of every fixed-width field
// in our byte formats (sortable values, index keys, schema blob framing,
// sealed payload headers). Plain functions on caller-owned buffers; callers
// check lengths before loading.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmor {

template <typename T>
constexpr T to_big_endian(T n) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(n);
  return n;
}

inline void put_u64_be(uint64_t n, std::string& out) {
  uint64_t be = to_big_endian(n);
  out.append(reinterpret_cast<const char*>(&be), sizeof be);
}

inline void put_u32_be(uint32_t n, std::string& out) {
  uint32_t be = to_big_endian(n);
  out.append(reinterpret_cast<const char*>(&be), sizeof be);
}

// Reads 8 bytes at p; the caller has checked that they exist.
inline uint64_t load_u64_be(const void* p) {
  uint64_t n;
  std::memcpy(&n, p, sizeof n);
  return to_big_endian(n);
}

// The first 8 bytes of `bytes` (zero-padded when shorter) as a big-endian
// number: numbers of two byte strings order as the strings' first 8 bytes.
inline uint64_t load_prefix_u64_be(std::string_view bytes) {
  unsigned char head[8] = {};
  std::memcpy(head, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return load_u64_be(head);
}

inline uint32_t load_u32_be(const void* p) {
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  return to_big_endian(n);
}

}  // namespace velmor
