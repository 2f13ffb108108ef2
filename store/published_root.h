// PublishedRoot is the record a transactor publishes in the root "db:{}":
// the state of the database's latest indexed snapshot. Text lines:
//
//   velmor-root-v<version>   optional header; without it the version is 1
//   <number>                 unsigned 64-bit; not used
//   <basis t>                unsigned 64-bit
//   <id> x4                  the four index root BlobIds, or four lines "-"
//   ...                      anything further is not read
//
// The peer checks the version itself. A plain value; safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "store/blob_id.h"

namespace velmor::store {

inline constexpr std::string_view kPublishedRootHeader = "velmor-root-v";

struct PublishedRoot {
  uint32_t version = 1;
  uint64_t basis_t = 0;
  // In line order, each as written (case kept); absent when all four are "-".
  std::optional<std::array<BlobId, 4>> index_roots;

  // The record, or nothing for any defect; the reason is not reported.
  static std::optional<PublishedRoot> parse(std::span<const uint8_t> bytes);

  friend bool operator==(const PublishedRoot&, const PublishedRoot&) = default;
};

}  // namespace velmor::store
