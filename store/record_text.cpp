/*
 * Cuts stored text into lines and fields and reads decimal numbers from them. Lines and fields are
 * views into the caller's bytes, so those bytes must outlive them. The public number parsers
 * handle the sign and choose the limit, then share parse_magnitude for the digits and the overflow
 * check.
 */
#include "store/record_text.h"

#include <limits>

#include "core/utf8.h"

namespace velmor::store::record {

std::optional<std::string_view> utf8_text(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string_view> LineReader::next() {
  if (at_end()) return std::nullopt;
  std::string_view line;
  size_t lf = rest_.find('\n');
  if (lf == std::string_view::npos) {
    // Without a line feed a trailing carriage return stays in the line. rest_ is not shortened
    // here, so done_ has to end the reading.
    line = rest_;
    done_ = true;
  } else {
    line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (rest_.empty()) done_ = true;  // a final line feed starts no line
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

namespace {

// The Unicode White_Space property.
bool is_white_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> fields;
  // Byte offset where the current field began, or npos between fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    const utf8::Decoded step = utf8::decode(line.substr(i));
    if (is_white_space(step.code_point)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Steps over whole code points, so the three bytes of U+3000 act as one separator.
    i += step.length;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

namespace {

// The digits after an optional sign, as an unsigned number; nothing when
// there are no digits, something else, or more than `limit`.
std::optional<uint64_t> parse_magnitude(std::string_view digits, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With limit 4294967295 and n 429496729, digit 5
    // passes, but 6 lowers the quotient to 429496728 and is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t limit) {
  // Drops one sign only: "+" alone then fails as empty, and "++5" at its second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_magnitude(text, limit);
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<uint64_t>::max());
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto n = parse_unsigned(text, std::numeric_limits<uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further, so "-9223372036854775808" is accepted.
  auto n = parse_magnitude(text, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!n) return std::nullopt;
  // Negating while unsigned avoids signed overflow for that lowest value, whose magnitude does not
  // fit int64_t.
  return negative ? static_cast<int64_t>(0 - *n) : static_cast<int64_t>(*n);
}

}  // namespace velmor::store::record
