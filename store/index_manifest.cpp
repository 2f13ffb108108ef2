/*
 * Recognises and parses index manifests, text records with the magic on the first line and one
 * child id on each further line, and collects the chunks of a segment into a vector. Malformed
 * input gives a StoreError, not a partial result.
 */
#include "store/index_manifest.h"

#include <algorithm>

#include "core/big_endian.h"
#include "store/record_text.h"

namespace velmor::store {
namespace {

StoreError malformed_manifest(std::string_view reason) {
  return StoreError::io_other("malformed index manifest: " + std::string(reason));
}

}  // namespace

bool IndexManifest::is_manifest(std::span<const uint8_t> bytes) {
  // The size is tested first because equal reads as many bytes as the magic has. Only this prefix
  // is examined, so parse can still reject the bytes.
  return bytes.size() >= kIndexManifestMagic.size() &&
         std::equal(kIndexManifestMagic.begin(), kIndexManifestMagic.end(), bytes.begin(),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

std::expected<IndexManifest, StoreError> IndexManifest::parse(std::span<const uint8_t> bytes) {
  auto text = record::utf8_text(bytes);
  if (!text) return std::unexpected(malformed_manifest("not UTF-8"));
  record::LineReader lines(*text);
  auto magic = lines.next();
  if (!magic || *magic != kIndexManifestMagic) return std::unexpected(malformed_manifest("missing magic"));
  IndexManifest manifest;
  // Children keep their order and duplicates; a magic line alone gives an empty list.
  while (auto line = lines.next()) {
    auto id = parse_child_id(*line);
    if (!id) return std::unexpected(malformed_manifest("invalid child id"));
    manifest.children.push_back(*id);
  }
  return manifest;
}

namespace segment {

std::expected<std::vector<SharedBytes>, StoreError> split_chunks(std::span<const uint8_t> bytes) {
  std::vector<SharedBytes> chunks;
  auto walked = for_each_chunk(bytes, [&](std::span<const uint8_t> chunk) { chunks.push_back(SharedBytes::from(chunk)); });
  // Chunks gathered before the failure are dropped with the vector.
  if (!walked) return std::unexpected(std::move(walked.error()));
  return chunks;
}

}  // namespace segment
}  // namespace velmor::store
