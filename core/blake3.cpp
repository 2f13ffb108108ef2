/*
 * Hashes bytes with the reference BLAKE3 library, building its state struct by placement new
 * inside the byte array that each Hasher carries.
 */
#include "core/blake3.h"

#include <blake3.h>

#include <new>

#include "core/hex.h"

namespace velmor::blake3 {

static_assert(sizeof(blake3_hasher) <= 1912, "Hasher::state_ is too small for blake3_hasher");

Digest digest(std::span<const uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string hex_digest(std::span<const uint8_t> bytes) { return hex::encode(digest(bytes)); }

Hasher::Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }

void Hasher::update(std::span<const uint8_t> bytes) {
  blake3_hasher_update(std::launder(reinterpret_cast<blake3_hasher*>(state_)), bytes.data(), bytes.size());
}

// Finalizing leaves the state as it was, so updates may continue and a later call covers the whole
// input.
Digest Hasher::finalize() const {
  Digest d;
  blake3_hasher_finalize(std::launder(reinterpret_cast<const blake3_hasher*>(state_)), d.data(), d.size());
  return d;
}

}  // namespace velmor::blake3
