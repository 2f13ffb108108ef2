/*
 * Both ways to make a BlobId end in the same step, copying exactly kBlobIdLength characters into
 * its fixed array.
 */
#include "store/blob_id.h"

#include <algorithm>

#include "core/blake3.h"
#include "core/hex.h"

namespace velmor::store {

BlobId blob_id_of(std::span<const uint8_t> bytes) {
  std::string hex = blake3::hex_digest(bytes);
  BlobId id;
  std::copy_n(hex.data(), kBlobIdLength, id.text_.data());
  return id;
}

std::optional<BlobId> parse_blob_id(std::string_view text) {
  // Checked first because the copy below reads kBlobIdLength characters whatever the text's size.
  if (text.size() != kBlobIdLength) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return hex::digit_value(c) >= 0; })) return std::nullopt;
  BlobId id;
  std::copy_n(text.data(), kBlobIdLength, id.text_.data());
  return id;
}

}  // namespace velmor::store
