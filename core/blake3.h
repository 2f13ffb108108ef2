// BLAKE3 digests: the one wrapper over the reference library. Blob ids, the
// key of the cache of opened protected values and redaction tokens use it.
// Stateless and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmor::blake3 {

using Digest = std::array<uint8_t, 32>;

Digest digest(std::span<const uint8_t> bytes);
inline Digest digest(std::string_view bytes) {
  return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// 64 lower-case hex characters of the digest.
std::string hex_digest(std::span<const uint8_t> bytes);

// Incremental hashing for inputs made of several parts.
class Hasher {
 public:
  Hasher();
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Digest finalize() const;

 private:
  alignas(8) unsigned char state_[1912];  // sizeof(blake3_hasher), checked in the .cpp
};

}  // namespace velmor::blake3
