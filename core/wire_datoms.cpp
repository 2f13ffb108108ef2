/*
 * Decodes typed datom values from a byte string, strictly front to back through one Decoder. The
 * list reader takes each datom's fixed fields itself and leaves the value to a switch on its tag
 * byte. The string table and the keyword id cache last for one list, while ids entered in the
 * interner outlive the call. The first failed read ends the decoding with its error.
 */
#include "core/wire_datoms.h"

#include <algorithm>

#include "core/big_endian.h"
#include "core/wire_try.h"

namespace velmor::wire {
namespace {

// Marks a cache slot not looked up yet. Interner ids count up from 0, so a real id does not
// collide with it.
constexpr uint64_t kNoKeywordId = ~uint64_t{0};

// Reads one datom value. `ids`, when given, remembers the keyword id of each
// table entry, so a list naming one keyword many times parses and looks it
// up once; insert is idempotent, so the cache changes no result.
std::expected<Value, WireError> read_datom_value(Decoder& dec, KeywordInterner& interner,
                                                 std::vector<uint64_t>* ids) {
  WIRE_TRY(tag, dec.read_byte());
  switch (tag) {
    case kTagBool: {
      WIRE_TRY(b, dec.read_byte());
      return Value::boolean(b != 0);
    }
    case kTagLong: {
      WIRE_TRY(u, dec.read_varint());
      // Zigzag keeps small negative numbers short: wire 3 gives -2 and wire 4 gives 2.
      return Value::long_(varint::unzigzag(u));
    }
    case kTagInstant: {
      WIRE_TRY(u, dec.read_varint());
      return Value::instant(varint::unzigzag(u));
    }
    case kTagDouble: {
      WIRE_TRY(b, dec.read_bytes(8));
      return Value::double_(load_f64(b.data()));
    }
    case kTagUuid: {
      WIRE_TRY(b, dec.read_bytes(16));
      return Value::uuid(Uuid128{load_u64_be(b.data()), load_u64_be(b.data() + 8)});
    }
    case kTagRef: {
      WIRE_TRY(e, dec.read_varint());
      return Value::ref(e);
    }
    case kTagStr: {
      WIRE_TRY(s, read_string(dec));
      return Value::str(std::move(s));
    }
    case kTagKeyword: {
      WIRE_TRY(entry, dec.read_string_entry());
      if (ids) {
        // Table entries can be first met out of order here, so gaps are filled with the marker:
        // with 2 slots, entry 5 grows the cache to 6. The reference below is taken after this,
        // because a resize may move the slots.
        if (ids->size() <= entry) ids->resize(entry + 1, kNoKeywordId);
        uint64_t& id = (*ids)[entry];
        if (id == kNoKeywordId) id = interner.insert(*dec.keyword(entry));
        return Value::keyword(id);
      }
      return Value::keyword(interner.insert(*dec.keyword(entry)));
    }
    case kTagBytes: {
      WIRE_TRY(n, dec.read_varint());
      WIRE_TRY(b, dec.read_bytes(n));
      return Value::bytes(SharedBytes(b));
    }
    case kTagSealed: {
      // Fixed head of 13 bytes: a big-endian u64 at 0, a big-endian u32 at 8 and the value type at
      // 12.
      WIRE_TRY(head, dec.read_bytes(13));
      uint8_t vtype = static_cast<uint8_t>(head[12]);
      if (!value_type_valid(vtype)) return std::unexpected(WireError::invalid_field(kFieldValueType));
      WIRE_TRY(n, dec.read_varint());
      WIRE_TRY(body, dec.read_bytes(n));
      return Value::sealed(
          Sealed{load_u64_be(head.data()), load_u32_be(head.data() + 8), static_cast<ValueType>(vtype), SharedBytes(body)});
    }
    default:
      return std::unexpected(WireError{WireError::Code::UnknownTag, tag});
  }
}

}  // namespace

std::expected<Value, WireError> decode_datom_value(Decoder& dec, KeywordInterner& interner) {
  return read_datom_value(dec, interner, nullptr);
}

std::expected<std::vector<Datom>, WireError> decode_datoms(std::string_view bytes, KeywordInterner& interner) {
  Decoder dec(bytes);
  std::vector<uint64_t> keyword_ids;
  WIRE_TRY(count, dec.read_varint());
  std::vector<Datom> datoms;
  // The count is unproven input, so it only hints at the size: a count of 1,000,000 reserves 65536
  // and the vector grows as datoms really arrive.
  datoms.reserve(std::min<uint64_t>(count, kMaxDatomReserve));
  for (uint64_t i = 0; i < count; ++i) {
    WIRE_TRY(e, dec.read_varint());
    WIRE_TRY(a, dec.read_varint());
    WIRE_TRY(tx, dec.read_varint());
    WIRE_TRY(added, dec.read_byte());
    WIRE_TRY(v, read_datom_value(dec, interner, &keyword_ids));
    // The wire puts tx and added before the value, while Datom takes the value third.
    datoms.push_back(Datom{e, a, std::move(v), tx, added != 0});
  }
  if (!dec.at_end()) return std::unexpected(WireError::trailing());
  return datoms;
}

}  // namespace velmor::wire
