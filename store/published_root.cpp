/*
 * Reads a published root in one forward pass over its lines and gives up at the first one that is
 * absent or malformed.
 */
#include "store/published_root.h"

#include "store/record_text.h"

namespace velmor::store {

std::optional<PublishedRoot> PublishedRoot::parse(std::span<const uint8_t> bytes) {
  auto text = record::utf8_text(bytes);
  if (!text) return std::nullopt;
  record::LineReader lines(*text);

  PublishedRoot root;
  auto number_line = lines.next();
  if (!number_line) return std::nullopt;
  // "velmor-root-v2" sets version 2, while the bare prefix fails because parse_u32 needs a digit.
  // Without a header, this same line is taken as the number below.
  if (number_line->starts_with(kPublishedRootHeader)) {
    auto version = record::parse_u32(number_line->substr(kPublishedRootHeader.size()));
    if (!version) return std::nullopt;
    root.version = *version;
    number_line = lines.next();
  }
  if (!number_line || !record::parse_u64(*number_line)) return std::nullopt;

  auto basis_line = lines.next();
  auto basis = basis_line ? record::parse_u64(*basis_line) : std::nullopt;
  if (!basis) return std::nullopt;
  root.basis_t = *basis;

  std::array<std::string_view, 4> id_lines;
  for (auto& line : id_lines) {
    auto next = lines.next();
    if (!next) return std::nullopt;
    line = *next;
  }
  // Only four dashes together mean no index roots. A mix of dashes and ids goes on to
  // parse_blob_id, which must accept all four lines.
  bool none_published = true;
  for (auto line : id_lines) none_published = none_published && line == "-";
  if (!none_published) {
    auto a = parse_blob_id(id_lines[0]), b = parse_blob_id(id_lines[1]);
    auto c = parse_blob_id(id_lines[2]), d = parse_blob_id(id_lines[3]);
    if (!a || !b || !c || !d) return std::nullopt;
    root.index_roots = std::array<BlobId, 4>{*a, *b, *c, *d};
  }
  return root;
}

}  // namespace velmor::store
