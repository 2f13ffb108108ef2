/*
 * Parses EDN text by recursive descent over a single cursor, pos_. read_one reads one value
 * through read_value, which picks a reader by the first character, then demands that only blanks
 * and comments remain. Collections and tags call read_value again one level deeper. A reader that
 * fails records a message and returns an empty result, which its callers pass up, so the message
 * reaches read_edn as the unexpected value and edn as an exception.
 */
#include "tests/support/core/edn_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/keyword.h"
#include "core/utf8.h"

namespace velmor::testing {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ','; }

// '#' is not a delimiter, so a#b reads as one token. Brackets and quotes end a token without a
// space: [a"b"] holds a symbol and a string.
bool is_delimiter(char c) {
  return is_space(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' ||
         c == ';';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Holds only a view, so the text must outlive the reader. The cursor and error are never reset, so
// one Reader serves one read_one call.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Edn, std::string> read_one() {
    skip_space();
    if (at_end()) return std::unexpected(std::string("no value in input"));
    std::optional<Edn> v = read_value(0);
    if (!v) return std::unexpected(std::move(error_));
    skip_space();
    if (!at_end()) return std::unexpected(where("unexpected text after the value"));
    return std::move(*v);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Valid only while at_end() is false; callers test that first.
  char peek() const { return text_[pos_]; }

  std::string where(std::string_view what) const {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }
  // Keeps the first message and ignores later ones. The offset is the current pos_, so callers
  // move the cursor back to the offending text before calling when they have already read past it.
  std::nullopt_t fail(std::string_view what) {
    if (error_.empty()) error_ = where(what);
    return std::nullopt;
  }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (is_space(c)) {
        ++pos_;
      } else if (c == ';') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // May return an empty view when the cursor is on a delimiter or at the end. The result points
  // into the input.
  std::string_view read_token() {
    size_t start = pos_;
    while (!at_end() && !is_delimiter(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // `depth` counts the collections and tags around the value being read.
  std::optional<Edn> read_value(int depth) {
    if (at_end()) return fail("unexpected end of input");
    char c = peek();
    switch (c) {
      case '(':
      case '[':
      case '{':
        return read_collection(depth, c);
      case ')':
      case ']':
      case '}':
        return fail(std::string("unexpected '") + c + "'");
      case '"':
        return read_string();
      case '#':
        return read_dispatch(depth);
      default:
        return read_atom();
    }
  }

  // Expects the cursor on the opening character. A set is passed as '#', since its '{' alone would
  // mean a map, and closes with '}'.
  std::optional<Edn> read_collection(int depth, char open) {
    // The outermost value has depth 0, so kMaxEdnDepth nested levels pass and the next one is
    // refused, which bounds the recursion.
    if (depth >= kMaxEdnDepth) return fail("nesting deeper than the depth limit");
    const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    const bool is_set = open == '#';
    if (is_set) ++pos_;  // the '#' of "#{"
    ++pos_;
    std::vector<Edn> items;
    for (;;) {
      skip_space();
      if (at_end()) return fail(std::string("missing '") + close + "'");
      if (peek() == close) {
        ++pos_;
        break;
      }
      // A closer of the wrong kind also lands here: in "(1]" read_value rejects the ']' as
      // unexpected.
      std::optional<Edn> item = read_value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
    switch (open) {
      case '(':
        return Edn::list(std::move(items));
      case '[':
        return Edn::vector(std::move(items));
      case '#':
        return Edn::set(std::move(items));
      default: {
        // Keys and values were collected as one flat run, so {:a 1 :b} arrives as three forms and
        // fails here.
        if (items.size() % 2) return fail("map with an odd number of forms");
        std::vector<EdnPair> pairs;
        pairs.reserve(items.size() / 2);
        for (size_t i = 0; i < items.size(); i += 2)
          pairs.emplace_back(std::move(items[i]), std::move(items[i + 1]));
        return Edn::map(std::move(pairs));
      }
    }
  }

  std::optional<Edn> read_dispatch(int depth) {
    // The cursor stays on '#', because read_collection skips both characters itself.
    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') return read_collection(depth, '#');
    ++pos_;
    const size_t tag_at = pos_;
    std::string_view tag = read_token();
    // The tag must touch the '#': "# inst" gives an empty token and fails, as does "#_", whose
    // first character is no letter.
    if (tag.empty() || !((tag[0] >= 'a' && tag[0] <= 'z') || (tag[0] >= 'A' && tag[0] <= 'Z'))) {
      pos_ = tag_at;
      return fail("a tag must start with a letter");
    }
    // A tag uses up a level just as a collection does, so a long chain of tags cannot recurse
    // without limit.
    if (depth >= kMaxEdnDepth) return fail("nesting deeper than the depth limit");
    skip_space();
    if (at_end()) return fail("tag without a value");
    std::optional<Edn> value = read_value(depth + 1);
    if (!value) return std::nullopt;
    return Edn::tagged(tag, std::move(*value));
  }

  std::optional<Edn> read_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      char c = peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) return fail("unterminated string");
      // The cursor moves past the escape letter here, which is why the default case steps back to
      // report the offset of that letter.
      switch (text_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '0':
          out.push_back('\0');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'u':
          if (!read_unicode_escape(out)) return std::nullopt;
          break;
        default:
          --pos_;
          return fail("unknown string escape");
      }
    }
    // Raw bytes are copied one at a time, so a multi-byte character can be judged only once the
    // string is complete.
    if (!utf8::valid(out)) return fail("string is not valid UTF-8");
    return Edn::str(out);
  }

  // After "\u": "{", one to six hex digits naming a scalar value, "}".
  bool read_unicode_escape(std::string& out) {
    if (at_end() || peek() != '{') {
      fail("expected '{' after \\u");
      return false;
    }
    ++pos_;
    uint32_t cp = 0;
    int n = 0;
    while (!at_end() && peek() != '}') {
      int d = hex::digit_value(peek());
      // The six-digit cap also keeps cp within 24 bits, so the shift below cannot overflow. For 41
      // the loop computes 4, then 0x41, the letter A.
      if (d < 0 || ++n > 6) {
        fail("bad \\u{...} escape");
        return false;
      }
      cp = cp << 4 | static_cast<uint32_t>(d);
      ++pos_;
    }
    // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid UTF-8
    // form.
    if (at_end() || n == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail("bad \\u{...} escape");
      return false;
    }
    ++pos_;  // '}'
    utf8::append(static_cast<char32_t>(cp), out);
    return true;
  }

  std::optional<Edn> read_atom() {
    const size_t start = pos_;
    std::string_view tok = read_token();
    if (tok.empty()) return fail("unexpected character");
    if (tok == "nil") return Edn::nil();
    if (tok == "true") return Edn::boolean(true);
    if (tok == "false") return Edn::boolean(false);
    if (tok == "NaN") return Edn::double_(std::numeric_limits<double>::quiet_NaN());
    if (tok == "inf") return Edn::double_(std::numeric_limits<double>::infinity());
    if (tok == "-inf") return Edn::double_(-std::numeric_limits<double>::infinity());
    if (tok[0] == ':') {
      if (tok.size() == 1) {
        pos_ = start;
        return fail("keyword without a name");
      }
      return Edn::keyword(Keyword::parse(tok.substr(1)));
    }
    const bool signed_ = tok[0] == '-' || tok[0] == '+';
    // A sign counts as part of a number only when a digit follows, so "-5" is a long while "-" and
    // "-x" are symbols. The exact match on "-inf" has to come earlier, or it would become a symbol
    // too.
    if (is_digit(tok[0]) || (signed_ && tok.size() > 1 && is_digit(tok[1]))) {
      // Back to the token's start, so that a number error reports where the number begins;
      // read_number advances again only on success.
      pos_ = start;
      return read_number(tok);
    }
    return Edn::symbol(tok);
  }

  std::optional<Edn> read_number(std::string_view tok) {
    // std::from_chars accepts a leading minus but not a plus.
    std::string_view digits = tok[0] == '+' ? tok.substr(1) : tok;
    const char* first = digits.data();
    const char* last = first + digits.size();
    // A point or exponent selects a double, so 1e16 is a double and 10 is a long.
    if (tok.find_first_of(".eE") != std::string_view::npos) {
      double d = 0;
      auto r = std::from_chars(first, last, d);
      if (r.ec != std::errc() || r.ptr != last) return fail("bad number");
      pos_ += tok.size();
      return Edn::double_(d);
    }
    int64_t n = 0;
    auto r = std::from_chars(first, last, n);
    if (r.ec == std::errc::result_out_of_range) return fail("integer out of the long range");
    // Checking that parsing stopped at the end rejects tokens such as 12abc, where from_chars
    // would accept just the 12.
    if (r.ec != std::errc() || r.ptr != last) return fail("bad number");
    pos_ += tok.size();
    return Edn::long_(n);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Edn, std::string> read_edn(std::string_view text) { return Reader(text).read_one(); }

Edn edn(std::string_view text) {
  auto v = read_edn(text);
  if (!v) throw std::invalid_argument("cannot read EDN: " + v.error() + " in: " + std::string(text));
  return std::move(*v);
}

}  // namespace velmor::testing
