/*
 * Converts between Edn and the typed Value, in both directions, and reads and writes uuids as hex
 * text. Value kinds with no Edn kind of their own mostly travel as tagged values, with a uuid as
 * hex and an instant as a Long. The two directions are not mirror images: a ref is written as a
 * plain Long, which reads back as a Long, and the "kw" and "bytes" tags are written but not
 * accepted as input. Input that does not convert gives nullopt rather than an exception.
 */
#include "core/edn_convert.h"

#include <cstdint>
#include <limits>

#include "core/hex.h"

namespace velmor {
namespace {

// 2^63, the first unsigned value an int64_t cannot hold.
constexpr uint64_t kLongLimit = uint64_t{1} << 63;

// Entity ids beyond the long range show as the largest long.
int64_t saturated_long(uint64_t n) {
  return n < kLongLimit ? static_cast<int64_t>(n) : std::numeric_limits<int64_t>::max();
}

Edn bare_keyword(std::string_view name) { return Edn::keyword(std::nullopt, name); }

}  // namespace

// Takes one optional leading plus and then hex digits alone, with no fixed length: "+00ff" gives
// hi 0 and lo 255. Empty text, or a lone plus, is refused.
std::optional<Uuid128> parse_uuid_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (hex::digit_value(c) < 0) return std::nullopt;
  size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return Uuid128{};
  text.remove_prefix(first);
  // Checked after the leading zeros are gone, so only significant digits count: 32 digits of 4
  // bits fill the 128 exactly, and 40 digits that begin with 8 zeros still pass.
  if (text.size() > 32) return std::nullopt;  // 2^128 or more
  Uuid128 u;
  for (char c : text) {
    // The top 4 bits of lo must move into hi before the next line shifts them out. For a 1
    // followed by 16 zeros, the last digit carries the 1 from lo into hi.
    u.hi = (u.hi << 4) | (u.lo >> 60);
    u.lo = (u.lo << 4) | static_cast<uint64_t>(hex::digit_value(c));
  }
  return u;
}

void format_uuid_text(const Uuid128& u, std::string& out) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first, hi before lo, so the text reads as one 128-bit number and
    // parse_uuid_text gives the same uuid back.
    bytes[i] = static_cast<uint8_t>(u.hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(u.lo >> (56 - 8 * i));
  }
  hex::encode_to(bytes, out);
}

std::optional<Value> value_from_edn(const KeywordInterner* interner, const Edn& edn) {
  switch (edn.kind()) {
    case EdnKind::Bool:
      return Value::boolean(edn.as_bool());
    case EdnKind::Long:
      return Value::long_(edn.as_long());
    case EdnKind::Double:
      return Value::double_(edn.as_double());
    case EdnKind::Str:
      return Value::str(edn.shared_text());
    case EdnKind::Keyword: {
      std::optional<uint64_t> id;
      if (interner) id = interner->lookup(edn.as_keyword());
      // A keyword the interner does not know, or a null interner, still converts: it becomes the
      // unknown id instead of failing.
      return Value::keyword(id.value_or(kUnknownKeywordId));
    }
    case EdnKind::Tagged: {
      std::string_view tag = edn.tag();
      const Edn& inner = edn.tagged_value();
      if (tag == "uuid") {
        if (!inner.is(EdnKind::Str)) return std::nullopt;
        auto u = parse_uuid_text(inner.text());
        if (!u) return std::nullopt;
        return Value::uuid(*u);
      }
      // The remaining tags all carry a Long. An instant may be negative, so "inst" is settled
      // before the sign check that guards the unsigned ids of "eid" and "tx".
      if (!inner.is(EdnKind::Long)) return std::nullopt;
      const int64_t n = inner.as_long();
      if (tag == "inst") return Value::instant(n);
      if (n < 0) return std::nullopt;
      if (tag == "eid") return Value::ref(static_cast<uint64_t>(n));
      if (tag == "tx") return Value::ref(tx_entity(static_cast<uint64_t>(n)));
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

Edn redacted_placeholder(const Idents& idents, const Sealed& sealed) {
  const Keyword* ident = idents.keyword_ptr(sealed.klass);
  // A class without a known ident is shown by its number.
  Edn klass = ident ? Edn::keyword(*ident) : Edn::long_(saturated_long(sealed.klass));
  std::vector<EdnPair> pairs;
  pairs.reserve(2);
  pairs.emplace_back(bare_keyword("class"), std::move(klass));
  pairs.emplace_back(bare_keyword("type"), Edn::keyword("db.type", value_type_name(sealed.vtype)));
  return Edn::tagged("velmor/redacted", Edn::map(std::move(pairs)));
}

Edn value_to_edn(const KeywordInterner& interner, const Idents& idents, const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bool:
      return Edn::boolean(value.as_bool());
    case ValueKind::Long:
      return Edn::long_(value.as_long());
    case ValueKind::Double:
      return Edn::double_(value.as_double());
    case ValueKind::Instant:
      return Edn::tagged("inst", Edn::long_(value.as_long()));
    case ValueKind::Uuid: {
      std::string text;
      text.reserve(32);
      format_uuid_text(value.as_uuid(), text);
      return Edn::tagged("uuid", Edn::str(text));
    }
    case ValueKind::Keyword: {
      const uint64_t id = value.as_keyword();
      if (auto k = interner.resolve(id)) return Edn::keyword(std::move(*k));
      // An id with no keyword is shown by number under "kw"; one of 2^63 or more becomes -1, not
      // the largest long as refs do.
      return Edn::tagged("kw", Edn::long_(id < kLongLimit ? static_cast<int64_t>(id) : -1));
    }
    case ValueKind::Str:
      return Edn::str(value.as_shared());
    case ValueKind::Bytes: {
      std::string text;
      const std::string_view b = value.as_bytes_view();
      hex::encode_to({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, text);
      return Edn::tagged("bytes", Edn::str(text));
    }
    case ValueKind::Ref:
      return Edn::long_(saturated_long(value.as_ref()));
    case ValueKind::Sealed:
      return redacted_placeholder(idents, value.as_sealed());
    case ValueKind::Absent:
      break;
  }
  return Edn::nil();
}

}  // namespace velmor
