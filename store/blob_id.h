// BlobId names a blob in shared storage: exactly 64 hexadecimal characters.
// An id the system computes is the lower-case hex of the BLAKE3 digest of
// the stored bytes; an id read from a stored record keeps the case it was
// written in. Ids compare byte for byte, never case-insensitively, so an
// upper-case id never equals a computed one (and a read by it fails its
// digest check).
//
// A BlobId can only be made by blob_id_of or parse_blob_id, so holding one
// means holding a checked id: it is always safe to use as a file name. It is
// a plain immutable value; any number of threads may read one.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::store {

inline constexpr size_t kBlobIdLength = 64;

class BlobId {
 public:
  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const BlobId&, const BlobId&) = default;
  friend std::strong_ordering operator<=>(const BlobId& a, const BlobId& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  friend BlobId blob_id_of(std::span<const uint8_t> bytes);
  friend std::optional<BlobId> parse_blob_id(std::string_view text);
  BlobId() = default;

  std::array<char, kBlobIdLength> text_{};
};

// The id of the bytes as stored: lower-case hex of their BLAKE3 digest.
BlobId blob_id_of(std::span<const uint8_t> bytes);
inline BlobId blob_id_of(std::string_view bytes) {
  return blob_id_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The text as an id when it is exactly 64 bytes, each 0-9, A-F or a-f;
// nothing otherwise. The case is kept as written.
std::optional<BlobId> parse_blob_id(std::string_view text);

struct BlobIdHash {
  size_t operator()(const BlobId& id) const noexcept { return std::hash<std::string_view>()(id.view()); }
};

}  // namespace velmor::store

template <>
struct std::hash<velmor::store::BlobId> : velmor::store::BlobIdHash {};
