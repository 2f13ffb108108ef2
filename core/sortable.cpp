/*
 * Turns values into tagged byte strings that sort like the values, and reads them back. Writing
 * appends to the caller's string, so several encodings can be joined into one key. Both readers
 * start with check_head, which proves that the tag is known and the fixed bytes are present;
 * string-like payloads then go through scan_escaped, whose result drives the unescaping and the
 * consumed length. Malformed input comes back as a SortableError value.
 */
#include "core/sortable.h"

#include <bit>
#include <cstring>

#include "core/hex.h"
#include "core/utf8.h"

namespace velmor {
namespace {

// Flipping this bit makes signed integers sort correctly as unsigned bytes: -1 becomes
// 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000. The same XOR undoes it when decoding.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Result of a successful scan. used is at least 2, since the terminator is counted, so used - 2 is
// the escaped body's length.
struct Escaped {
  size_t used = 0;     // input bytes up to and including the terminator
  size_t escapes = 0;  // number of 0x00 0xFF pairs inside
};

// Finds the terminator of the escaped bytes at the front of `in`.
std::expected<Escaped, SortableError> scan_escaped(std::string_view in) {
  Escaped r;
  size_t at = 0;
  while (true) {
    // After a pair that ends the input, at equals in.size(); the guard then reports Truncated
    // without searching an empty range.
    const void* z = at < in.size() ? std::memchr(in.data() + at, 0, in.size() - at) : nullptr;
    if (!z) return std::unexpected(SortableError{SortableError::Code::Truncated});
    size_t pos = static_cast<const char*>(z) - in.data();
    // A zero as the very last byte cannot be classified as pair or terminator, so it yields
    // InvalidEscape, whereas input with no further zero yields Truncated.
    if (pos + 1 >= in.size()) return std::unexpected(SortableError{SortableError::Code::InvalidEscape});
    uint8_t next = static_cast<uint8_t>(in[pos + 1]);
    if (next == 0x00) {
      r.used = pos + 2;
      return r;
    }
    if (next != 0xFF) return std::unexpected(SortableError{SortableError::Code::InvalidEscape});
    ++r.escapes;
    // Steps over both bytes of the pair. For 61 00 FF 62 00 00 the scan finds zeros at 1 and 4,
    // giving escapes 1 and used 6.
    at = pos + 2;
  }
}

// The unescaped content of a scanned string, appended to out.
void unescape_into(std::string_view in, const Escaped& e, std::string& out) {
  std::string_view body = in.substr(0, e.used - 2);
  if (e.escapes == 0) {
    out.append(body);
    return;
  }
  // Each pair shrinks to one byte, so this is the exact final size: body 61 00 FF 62 has 4 bytes
  // and 1 escape, leaving 3.
  out.reserve(out.size() + body.size() - e.escapes);
  size_t at = 0;
  while (at < body.size()) {
    size_t z = body.find('\0', at);
    if (z == std::string_view::npos) {
      out.append(body.substr(at));
      break;
    }
    out.append(body.substr(at, z - at));
    out.push_back('\0');
    at = z + 2;  // skip the 0xFF of the pair
  }
}

// Shared bytes of a scanned string; a copy straight from the input when
// nothing was escaped.
SharedBytes shared_unescaped(std::string_view in, const Escaped& e) {
  if (e.escapes == 0) return SharedBytes(in.substr(0, e.used - 2));
  std::string tmp;
  unescape_into(in, e, tmp);
  return SharedBytes(tmp);
}

// Maps an ordered key back to IEEE 754 bits. A set top bit marks a non-negative number and is just
// cleared; otherwise all bits were inverted, so that larger magnitudes sort lower. Key
// 0xBFF0000000000000 gives 1.0, and 0x400FFFFFFFFFFFFF gives -1.0.
uint64_t double_from_key(uint64_t key) { return (key & kSignBit) ? (key & ~kSignBit) : ~key; }

SortableError truncated() { return SortableError{SortableError::Code::Truncated}; }

// Width of the fixed payload after the tag, or -1 for an unknown tag.
int fixed_width(uint8_t tag) {
  switch (tag) {
    case sortable::kTagBool:
      return 1;
    case sortable::kTagLong:
    case sortable::kTagDouble:
    case sortable::kTagInstant:
    case sortable::kTagKeyword:
    case sortable::kTagRef:
      return 8;
    case sortable::kTagUuid:
      return 16;
    case sortable::kTagStr:
    case sortable::kTagBytes:
      // Zero means no fixed part: the escaped bytes start right after the tag.
      return 0;
    case sortable::kTagSealed:
      // Class id (8), epoch (4) and value type (1); the escaped body follows.
      return 13;
    default:
      return -1;
  }
}

// Checks the tag and the fixed part of the value at the front of `in`.
std::expected<uint8_t, SortableError> check_head(std::string_view in) {
  if (in.empty()) return std::unexpected(truncated());
  uint8_t tag = static_cast<uint8_t>(in[0]);
  int width = fixed_width(tag);
  // Must precede the length check, where -1 cast to size_t would turn an unknown tag into
  // Truncated.
  if (width < 0) return std::unexpected(SortableError{SortableError::Code::UnknownTag, tag});
  if (in.size() - 1 < static_cast<size_t>(width)) return std::unexpected(truncated());
  if (tag == sortable::kTagSealed) {
    // Index 13 is the last fixed byte, after the tag, class id and epoch. Checking it here lets
    // decode_value cast it to ValueType directly.
    uint8_t vtype = static_cast<uint8_t>(in[13]);
    if (!value_type_valid(vtype)) return std::unexpected(SortableError{SortableError::Code::UnknownValueType, vtype});
  }
  return tag;
}

}  // namespace

std::string SortableError::message() const {
  switch (code) {
    case Code::Truncated:
      return "truncated sortable value";
    case Code::UnknownTag:
      return "unknown value tag " + hex::prefixed(byte);
    case Code::InvalidEscape:
      return "invalid escaped bytes";
    case Code::InvalidUtf8:
      return "invalid UTF-8 string";
    case Code::TrailingBytes:
      return "trailing bytes after sortable value";
    case Code::UnknownValueType:
      return "unknown value type tag " + hex::prefixed(byte);
  }
  return "unknown sortable error";
}

namespace sortable {

// Zero bytes become pairs so that the terminator stays unambiguous and sorts lowest: "a" gives 61
// 00 00, which precedes "a" plus a zero byte, 61 00 FF 00 00.
void escape(std::string_view bytes, std::string& out) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t z = bytes.find('\0', at);
    if (z == std::string_view::npos) {
      out.append(bytes.substr(at));
      break;
    }
    out.append(bytes.substr(at, z - at));
    // The explicit length is needed because the literal starts with a zero byte and would
    // otherwise be taken as an empty C string.
    out.append("\0\xff", 2);
    at = z + 1;
  }
  out.append("\0\0", 2);
}

// Bytes after the terminator are ignored; the caller uses the returned used to continue behind it.
std::expected<Unescaped, SortableError> unescape(std::string_view bytes) {
  auto e = scan_escaped(bytes);
  if (!e) return std::unexpected(e.error());
  Unescaped r;
  unescape_into(bytes, *e, r.bytes);
  r.used = e->used;
  return r;
}

void encode_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Bool:
      out.push_back(static_cast<char>(kTagBool));
      out.push_back(v.as_bool() ? 1 : 0);
      break;
    case ValueKind::Long:
      out.push_back(static_cast<char>(kTagLong));
      put_u64_be(v.raw() ^ kSignBit, out);
      break;
    case ValueKind::Double:
      out.push_back(static_cast<char>(kTagDouble));
      put_u64_be(v.as_total().key(), out);
      break;
    case ValueKind::Instant:
      out.push_back(static_cast<char>(kTagInstant));
      put_u64_be(v.raw() ^ kSignBit, out);
      break;
    case ValueKind::Uuid:
      out.push_back(static_cast<char>(kTagUuid));
      // The high half goes first so that byte order compares the UUID as one 128-bit unsigned
      // number.
      put_u64_be(v.as_uuid().hi, out);
      put_u64_be(v.as_uuid().lo, out);
      break;
    case ValueKind::Keyword:
      out.push_back(static_cast<char>(kTagKeyword));
      put_u64_be(v.as_keyword(), out);
      break;
    case ValueKind::Str:
      out.push_back(static_cast<char>(kTagStr));
      escape(v.as_bytes_view(), out);
      break;
    case ValueKind::Bytes:
      out.push_back(static_cast<char>(kTagBytes));
      escape(v.as_bytes_view(), out);
      break;
    case ValueKind::Ref:
      out.push_back(static_cast<char>(kTagRef));
      put_u64_be(v.as_ref(), out);
      break;
    case ValueKind::Sealed: {
      const Sealed& s = v.as_sealed();
      out.push_back(static_cast<char>(kTagSealed));
      put_u64_be(s.klass, out);
      put_u32_be(s.epoch, out);
      out.push_back(static_cast<char>(s.vtype));
      escape(s.body.view(), out);
      break;
    }
    case ValueKind::Absent:
      // Absent never reaches an index or a byte format; writing nothing
      // keeps this function total.
      break;
  }
}

std::string encode_value(const Value& v) {
  std::string out;
  encode_value(v, out);
  return out;
}

// A Long takes 9 bytes. A sealed value with a two-byte, zero-free body takes 14 + 4 = 18.
std::expected<size_t, SortableError> skip_value(std::string_view bytes) {
  auto tag = check_head(bytes);
  if (!tag) return std::unexpected(tag.error());
  size_t head = 1 + static_cast<size_t>(fixed_width(*tag));
  if (*tag != kTagStr && *tag != kTagBytes && *tag != kTagSealed) return head;
  auto e = scan_escaped(bytes.substr(head));
  if (!e) return std::unexpected(e.error());
  return head + e->used;
}

std::expected<DecodedValue, SortableError> decode_value(std::string_view bytes) {
  auto tag = check_head(bytes);
  if (!tag) return std::unexpected(tag.error());
  // Points past the tag. check_head has already confirmed the fixed payload, so the loads below
  // need no length checks.
  const char* p = bytes.data() + 1;
  switch (*tag) {
    case kTagBool:
      return DecodedValue{Value::boolean(p[0] != 0), 2};
    case kTagLong:
      return DecodedValue{Value::long_(static_cast<int64_t>(load_u64_be(p) ^ kSignBit)), 9};
    case kTagDouble:
      return DecodedValue{Value::double_(std::bit_cast<double>(double_from_key(load_u64_be(p)))), 9};
    case kTagInstant:
      return DecodedValue{Value::instant(static_cast<int64_t>(load_u64_be(p) ^ kSignBit)), 9};
    case kTagUuid:
      return DecodedValue{Value::uuid(Uuid128{load_u64_be(p), load_u64_be(p + 8)}), 17};
    case kTagKeyword:
      return DecodedValue{Value::keyword(load_u64_be(p)), 9};
    case kTagRef:
      return DecodedValue{Value::ref(load_u64_be(p)), 9};
    case kTagStr:
    case kTagBytes: {
      std::string_view rest = bytes.substr(1);
      auto e = scan_escaped(rest);
      if (!e) return std::unexpected(e.error());
      SharedBytes b = shared_unescaped(rest, *e);
      if (*tag == kTagStr) {
        // Validation has to run on the unescaped bytes, because the 0xFF of an escape pair is
        // never valid UTF-8.
        if (!utf8::valid(b.view())) return std::unexpected(SortableError{SortableError::Code::InvalidUtf8});
        return DecodedValue{Value::str(std::move(b)), 1 + e->used};
      }
      return DecodedValue{Value::bytes(std::move(b)), 1 + e->used};
    }
    case kTagSealed: {
      std::string_view rest = bytes.substr(14);
      auto e = scan_escaped(rest);
      if (!e) return std::unexpected(e.error());
      // Offsets are relative to p: class id at 0, epoch at 8, value type at 12.
      Sealed s{load_u64_be(p), load_u32_be(p + 8), static_cast<ValueType>(p[12]), shared_unescaped(rest, *e)};
      return DecodedValue{Value::sealed(std::move(s)), 14 + e->used};
    }
    default:
      break;
  }
  return std::unexpected(SortableError{SortableError::Code::UnknownTag, *tag});
}

}  // namespace sortable
}  // namespace velmor
