// A published index is a small tree of blobs. The blob an index root names
// is either an index manifest, text listing the ids of its child blobs, or a
// segment, a sequence of length-prefixed chunks, each one stored index key.
//
// Index manifest: the line "velmor-index-manifest-v1", then one child
// BlobId per line (64 hex digits of either case, kept as written); no empty
// lines. Segment: zero or more chunks filling the blob exactly, each an
// 8-byte big-endian length L followed by L bytes.
//
// Malformed input fails with StoreError::Io of kind "other" ("malformed
// index manifest: {}" or "truncated segment"). Stateless functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/big_endian.h"
#include "core/shared_bytes.h"
#include "store/blob_id.h"
#include "store/store_error.h"

namespace velmor::store {

inline constexpr std::string_view kIndexManifestMagic = "velmor-index-manifest-v1";

struct IndexManifest {
  std::vector<BlobId> children;  // in line order

  // True when the blob begins with the magic; nothing else is examined.
  static bool is_manifest(std::span<const uint8_t> bytes);
  static std::expected<IndexManifest, StoreError> parse(std::span<const uint8_t> bytes);
  // One child line without its ending.
  static std::optional<BlobId> parse_child_id(std::string_view line) { return parse_blob_id(line); }

  friend bool operator==(const IndexManifest&, const IndexManifest&) = default;
};

namespace segment {

inline constexpr size_t kChunkLengthSize = 8;

// Calls fn(std::span<const uint8_t>) with each chunk in blob order, in
// place (no copy); fn may return bool, false ending the walk. Fails with
// "truncated segment" when a length runs past the end, after the chunks
// before it were visited.
template <class F>
std::expected<void, StoreError> for_each_chunk(std::span<const uint8_t> bytes, F&& fn) {
  while (!bytes.empty()) {
    if (bytes.size() < kChunkLengthSize) return std::unexpected(StoreError::io_other("truncated segment"));
    uint64_t length = load_u64_be(bytes.data());
    bytes = bytes.subspan(kChunkLengthSize);
    // Compared without adding to the length, so a length near 2^64 cannot
    // wrap around.
    if (bytes.size() < length) return std::unexpected(StoreError::io_other("truncated segment"));
    std::span<const uint8_t> chunk = bytes.first(length);
    bytes = bytes.subspan(length);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::span<const uint8_t>>, bool>) {
      if (!fn(chunk)) return {};
    } else {
      fn(chunk);
    }
  }
  return {};
}

// The chunks in blob order, copied out of the segment.
std::expected<std::vector<SharedBytes>, StoreError> split_chunks(std::span<const uint8_t> bytes);

}  // namespace segment
}  // namespace velmor::store
