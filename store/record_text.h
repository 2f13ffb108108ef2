// Reading helpers shared by the text records of storage (published root,
// index manifest, key manifest, segment cache index): UTF-8 lines, fields
// and decimal numbers.
//
// A line ends at a line feed; the line feed, and a carriage return just
// before it, are not part of the line. The last line may lack its line feed,
// and a line feed at the very end does not start another (empty) line.
// Nothing else is trimmed. Decimal numbers are an optional "+" (for signed
// numbers also "-") and one or more digits 0-9, and must fit their type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::store::record {

// The bytes as text when they are well-formed UTF-8.
std::optional<std::string_view> utf8_text(std::span<const uint8_t> bytes);

class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // The next line without its ending; nothing when no line is left.
  std::optional<std::string_view> next();
  bool at_end() const noexcept { return done_ || rest_.empty(); }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The fields of a line of valid UTF-8 separated by runs of Unicode
// White_Space characters; leading and trailing whitespace make no field.
std::vector<std::string_view> split_whitespace(std::string_view line);

std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace velmor::store::record
