/*
 * Writes Edn values as tagged bytes and reads them back. encode_edn() and decode_edn() are
 * mirrored recursive walks, so a change to the layout of one tag must be made in both. Each side
 * builds its own table of texts in the order they first appear, and ids match only because both
 * sides add entries at the same points. Read errors travel up as WireError values, and a Decoder
 * that has failed stays at wherever it stopped.
 */
#include "core/wire.h"

#include <bit>

#include "absl/strings/string_view.h"

#include "core/big_endian.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "core/wire_try.h"

namespace velmor {

std::string WireError::message() const {
  switch (code) {
    case Code::Truncated:
      return "truncated wire payload";
    case Code::UnknownTag:
      return "unknown wire tag " + hex::prefixed(number);
    case Code::InvalidInternRef:
      return "invalid intern reference " + std::to_string(number);
    case Code::InvalidUtf8:
      return "invalid UTF-8 string";
    case Code::KeywordNotInterned:
      return "keyword id " + std::to_string(number) + " is not interned";
    case Code::LengthOutOfRange:
      return "wire length out of range";
    case Code::TrailingBytes:
      return "trailing bytes after wire payload";
    case Code::InvalidField:
      return "invalid wire field: " + std::string(field);
    case Code::SchemaTooNew:
      return "schema format " + std::to_string(number) +
             " is newer than this build understands; upgrade Velmor to read this database";
  }
  return "unknown wire error";
}

namespace wire {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

}  // namespace

void put_f64(double d, std::string& out) { put_u64_be(TotalF64{d}.key(), out); }

// A set top bit marks a key made from a non-negative double. 1.0 is stored as BFF0000000000000 and
// gets that bit cleared; -1.0 is stored as 400FFFFFFFFFFFFF and is complemented back.
double load_f64(const void* p) {
  uint64_t key = load_u64_be(p);
  return std::bit_cast<double>((key & kSignBit) ? (key & ~kSignBit) : ~key);
}

// Strings, symbols, tags and keywords share one table, so a keyword a/b after the string "a/b"
// costs only an id. The vector ["a" "a"] becomes A1 02 71 00 01 61 71 01. The text must not be a
// view into out_, which the varints written first may move.
void Encoder::put_string(std::string_view text) {
  // Debian's Abseil has its own string_view type; lookups need that one.
  if (auto it = table_.find(absl::string_view(text.data(), text.size())); it != table_.end()) {
    put_varint(it->second);
    return;
  }
  put_varint(0);
  put_varint(text.size());
  // Taken after the two varints and before the append, so it points at the first byte of the text
  // itself.
  const size_t offset = out_.size();
  out_.append(text);
  // The size is read before the insertion, which makes the first text id 1 and leaves 0 free to
  // announce a new one.
  table_.emplace(Written{offset, text.size()}, table_.size() + 1);
}

void write_keyword(Encoder& enc, const Keyword& k) {
  enc.put_byte(kTagKeyword);
  // Formatting in the encoder's own buffer lets its capacity be reused from one keyword to the
  // next.
  std::string& s = enc.scratch_;
  s.clear();
  if (k.ns) {
    s.append(*k.ns);
    s.push_back('/');
  }
  s.append(k.name);
  enc.put_string(s);
}

void encode_edn(Encoder& enc, const Edn& v) {
  switch (v.kind()) {
    case EdnKind::Nil:
      enc.put_byte(kTagNil);
      break;
    case EdnKind::Bool:
      enc.put_byte(kTagBool);
      enc.put_byte(v.as_bool() ? 1 : 0);
      break;
    case EdnKind::Long:
      enc.put_byte(kTagLong);
      enc.put_varint(varint::zigzag(v.as_long()));
      break;
    case EdnKind::Double:
      enc.put_byte(kTagDouble);
      put_f64(v.as_double(), enc.out());
      break;
    case EdnKind::Str:
      enc.put_byte(kTagStr);
      enc.put_string(v.text());
      break;
    case EdnKind::Keyword:
      write_keyword(enc, v.as_keyword());
      break;
    case EdnKind::Symbol:
      enc.put_byte(kTagSymbol);
      enc.put_string(v.text());
      break;
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set: {
      enc.put_byte(v.is(EdnKind::List) ? kTagList : v.is(EdnKind::Vector) ? kTagVector : kTagSet);
      auto items = v.items();
      enc.put_varint(items.size());
      for (const Edn& item : items) encode_edn(enc, item);
      break;
    }
    case EdnKind::Map: {
      enc.put_byte(kTagMap);
      auto pairs = v.pairs();
      // Counts pairs, not elements: a map with one key writes 1, followed by two values.
      enc.put_varint(pairs.size());
      for (const EdnPair& p : pairs) {
        encode_edn(enc, p.first);
        encode_edn(enc, p.second);
      }
      break;
    }
    case EdnKind::Tagged:
      enc.put_byte(kTagTagged);
      enc.put_string(v.tag());
      encode_edn(enc, v.tagged_value());
      break;
  }
}

std::string encode_value(const Edn& value) {
  Encoder enc;
  encode_edn(enc, value);
  return enc.take();
}

// Id k refers to index k - 1, so with two entries in the table 1 and 2 are accepted and 3 is an
// invalid reference. A new text is checked for UTF-8 before it is added, so every entry holds
// valid text.
std::expected<size_t, WireError> Decoder::read_string_entry() {
  WIRE_TRY(k, read_varint());
  if (k != 0) {
    if (k - 1 >= texts_.size()) return std::unexpected(WireError{WireError::Code::InvalidInternRef, k});
    return static_cast<size_t>(k - 1);
  }
  WIRE_TRY(n, read_varint());
  WIRE_TRY(bytes, read_bytes(n));
  if (!utf8::valid(bytes)) return std::unexpected(WireError{WireError::Code::InvalidUtf8});
  texts_.push_back(Entry{SharedBytes(bytes), nullptr});
  return texts_.size() - 1;
}

// The result refers into texts_, and reading another new string may move that vector. Copy the
// pointer before reading on.
const std::shared_ptr<const Keyword>& Decoder::keyword(size_t entry) {
  Entry& e = texts_[entry];
  if (!e.keyword) e.keyword = std::make_shared<const Keyword>(Keyword::parse(e.text.view()));
  return e.keyword;
}

std::expected<SharedBytes, WireError> read_string(Decoder& dec) {
  WIRE_TRY(entry, dec.read_string_entry());
  return dec.text(entry);
}

namespace {

// `count` elements, the count read already.
std::expected<std::vector<Edn>, WireError> decode_items(Decoder& dec, uint64_t count) {
  std::vector<Edn> items;
  // A huge count reserves 4096 slots at most; beyond that the vector grows only as elements are
  // really decoded, and input that runs out ends the loop with an error.
  items.reserve(std::min<uint64_t>(count, kMaxReserve));
  for (uint64_t i = 0; i < count; ++i) {
    WIRE_TRY(item, decode_edn(dec));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// Does not count a nesting level itself; the list and set cases of decode_edn() call it inside
// nested().
std::expected<std::vector<Edn>, WireError> decode_seq(Decoder& dec) {
  WIRE_TRY(count, dec.read_varint());
  return decode_items(dec, count);
}

namespace {

// Decodes the body of a collection or tagged value one level deeper; the
// bound keeps hostile nesting from exhausting the stack here and in every
// recursive walk of the value later (comparison, printing, release).
template <typename F>
auto nested(int& depth, F&& body) -> decltype(body()) {
  // Checked before the increment, so exactly kMaxEdnDepth levels can be open at once.
  if (depth >= kMaxEdnDepth) return std::unexpected(WireError::out_of_range());
  ++depth;
  // The body is a lambda, so an early error return inside it comes back here and the depth is
  // still restored.
  auto r = body();
  --depth;
  return r;
}

}  // namespace

std::expected<Edn, WireError> decode_edn(Decoder& dec) {
  WIRE_TRY(tag, dec.read_byte());
  switch (tag) {
    case kTagNil:
      return Edn::nil();
    case kTagBool: {
      WIRE_TRY(b, dec.read_byte());
      // Any non-zero byte reads as true, though the encoder writes only 1.
      return Edn::boolean(b != 0);
    }
    case kTagLong: {
      WIRE_TRY(u, dec.read_varint());
      // ZigZag keeps small negative numbers short: 0, -1, 1 and -2 arrive as 0, 1, 2 and 3.
      return Edn::long_(varint::unzigzag(u));
    }
    case kTagDouble: {
      WIRE_TRY(b, dec.read_bytes(8));
      return Edn::double_(load_f64(b.data()));
    }
    case kTagStr: {
      WIRE_TRY(s, read_string(dec));
      return Edn::str(std::move(s));
    }
    case kTagSymbol: {
      WIRE_TRY(s, read_string(dec));
      return Edn::symbol(std::move(s));
    }
    case kTagKeyword: {
      WIRE_TRY(entry, dec.read_string_entry());
      // Repeated references to one entry hand over the same parsed Keyword, so its text is parsed
      // once per payload.
      return Edn::keyword(dec.keyword(entry));
    }
    case kTagVector:
      return nested(dec.depth_, [&]() -> std::expected<Edn, WireError> {
        // Every element takes at least its tag byte, so a count within the
        // bytes left sizes the vector's block at once; a larger one fails on
        // the way, read into a reservation of bounded size.
        WIRE_TRY(count, dec.read_varint());
        // A count equal to the bytes left is still possible, as each element may be a one-byte
        // nil.
        if (count > dec.remaining()) {
          WIRE_TRY(items, decode_items(dec, count));
          return Edn::vector(std::move(items));
        }
        Edn::VectorBuilder items(count);
        for (uint64_t i = 0; i < count; ++i) {
          WIRE_TRY(item, decode_edn(dec));
          items.push(std::move(item));
        }
        return items.finish();
      });
    case kTagList:
    case kTagSet:
      return nested(dec.depth_, [&]() -> std::expected<Edn, WireError> {
        WIRE_TRY(items, decode_seq(dec));
        if (tag == kTagList) return Edn::list(std::move(items));
        return Edn::set(std::move(items));
      });
    case kTagMap:
      return nested(dec.depth_, [&]() -> std::expected<Edn, WireError> {
        WIRE_TRY(count, dec.read_varint());
        std::vector<EdnPair> pairs;
        pairs.reserve(std::min<uint64_t>(count, kMaxReserve));
        for (uint64_t i = 0; i < count; ++i) {
          // The key must be read first, both because it was written first and because new texts
          // take their ids in reading order.
          WIRE_TRY(key, decode_edn(dec));
          WIRE_TRY(val, decode_edn(dec));
          pairs.emplace_back(std::move(key), std::move(val));
        }
        return Edn::map(std::move(pairs));
      });
    case kTagTagged:
      // A tag counts as a level too, since tags can nest in one another without any collection
      // between them.
      return nested(dec.depth_, [&]() -> std::expected<Edn, WireError> {
        WIRE_TRY(t, read_string(dec));
        WIRE_TRY(val, decode_edn(dec));
        return Edn::tagged(std::move(t), std::move(val));
      });
    default:
      return std::unexpected(WireError{WireError::Code::UnknownTag, tag});
  }
}

std::expected<Edn, WireError> decode_value(std::string_view bytes) {
  Decoder dec(bytes);
  WIRE_TRY(v, decode_edn(dec));
  // decode_edn() stops after one value and leaves the rest unread, so bytes left over are rejected
  // here. Callers reading several values from one input use decode_edn() directly.
  if (!dec.at_end()) return std::unexpected(WireError::trailing());
  return v;
}

}  // namespace wire
}  // namespace velmor
