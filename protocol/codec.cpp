/*
 * Turns request records into protobuf wire bytes, and response bytes back into records. An encode
 * overload appends its fields to one string; an embedded selector is encoded separately first,
 * because its length goes before it. For decoding, decode_top reads key after key through one
 * Decoder, whose cursor is shared by all nesting levels, and passes each field to the merge_field
 * overload of the record, which merges or skips it. Nested records come back to merge_field
 * through merge_embedded with a smaller depth budget. Errors are plain return values that gather
 * field names on the way up and become a Status at the top.
 */
#include "protocol/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "core/varint.h"

namespace velmor::protocol {
namespace {

// ---- Encoding ----

enum class WireType : uint8_t {
  // The numbers are the low three bits of a key on the wire, so they cannot be renumbered;
  // Decoder::key casts a checked 0 to 5 straight to this type.
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The field number sits above the three type bits: field 3 with LengthDelimited gives 3 << 3 | 2 =
// 26, the single byte 1A. Widening before the shift keeps the top bits of a large field number.
void put_key(uint32_t field, WireType type, std::string& out) {
  varint::put((uint64_t{field} << 3) | static_cast<uint64_t>(type), out);
}

// Writes a value of 0 as well, which the oneof members depend on; plain scalars go through
// put_nonzero instead.
void put_varint_field(uint32_t field, uint64_t value, std::string& out) {
  put_key(field, WireType::Varint, out);
  varint::put(value, out);
}

// Key, byte count, then the raw bytes: field 1 holding "db" becomes 0A 02 64 62. An empty view
// still writes the key and a zero length.
void put_bytes_field(uint32_t field, std::string_view bytes, std::string& out) {
  put_key(field, WireType::LengthDelimited, out);
  varint::put(bytes.size(), out);
  out.append(bytes);
}

// Scalars equal to their zero value are left out.
void put_nonzero(uint32_t field, uint64_t value, std::string& out) {
  if (value != 0) put_varint_field(field, value, out);
}
// An empty value leaves no trace in the output, so the receiver cannot tell it from a field that
// was never set.
void put_nonempty(uint32_t field, std::string_view bytes, std::string& out) {
  if (!bytes.empty()) put_bytes_field(field, bytes, out);
}

// The std::monostate alternative matches no branch below and writes nothing, which is how a
// selector for the current database looks on the wire.
void encode_selector(const DatabaseSelector& s, std::string& out) {
  put_nonempty(1, s.database, out);
  // A oneof member is written whenever it is set, 0 included.
  std::visit(
      [&out](const auto& view) {
        using V = std::decay_t<decltype(view)>;
        if constexpr (std::is_same_v<V, AsOf>) {
          put_varint_field(2, view.t, out);
        } else if constexpr (std::is_same_v<V, Since>) {
          put_varint_field(3, view.t, out);
        } else if constexpr (std::is_same_v<V, History>) {
          // History has no data of its own, so the constant 1 (true) stands for its presence.
          put_varint_field(4, 1, out);
        } else if constexpr (std::is_same_v<V, AsOfInstant>) {
          // A signed value is sent as its 64-bit two's complement pattern, not zigzag: -1 becomes
          // 2^64 - 1 and takes ten bytes.
          put_varint_field(5, static_cast<uint64_t>(view.ms), out);
        } else if constexpr (std::is_same_v<V, SinceInstant>) {
          put_varint_field(6, static_cast<uint64_t>(view.ms), out);
        }
      },
      s.view);
}

// The selector goes through a temporary string because its byte count must be known before its
// content is written. A selector with no database and no view still yields a key and length 0, so
// its presence survives.
void put_selector_field(uint32_t field, const DatabaseSelector& s, std::string& out) {
  put_bytes_field(field, encode(s), out);
}

// ---- Decoding ----

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enumerators, which Decoder::key does not produce.
  return "?";
}

// Travels up by value through the merge functions; to_status turns it into text once decoding has
// stopped.
struct DecodeError {
  // What went wrong at the lowest level, without any field name.
  std::string reason;
  // (message, field) pairs, innermost first: each level that passes the
  // error up appends its own.
  std::vector<std::pair<const char*, const char*>> path;
};

// Empty on success.
using Err = std::optional<DecodeError>;

// Starts an error with an empty path; the callers above add the names through at().
Err fail(std::string reason) { return DecodeError{std::move(reason), {}}; }

// Lets success through untouched, so a merge call can be wrapped directly. For a bad bucket string
// the path grows to S3Storage.bucket, StorageConnection.backend, GetStorageInfoResponse.storage as
// the calls return.
Err at(Err e, const char* message, const char* field) {
  if (e) e->path.emplace_back(message, field);
  return e;
}

// Nesting budget of a top-level message; each embedded message and each
// nested group costs one level.
constexpr int kRecursionLimit = 100;

// A cursor over bytes it does not own: the input must outlive the decoder. pos_ must not pass the
// end of buf_, since remaining() subtracts unsigned values and would wrap to a huge count; hence
// lengths are compared with remaining() before the cursor moves by them.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : buf_(bytes) {}

  size_t remaining() const { return buf_.size() - pos_; }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= buf_.size(); }

  // At most ten bytes, and a tenth byte may only hold bit 63.
  Err varint(uint64_t& out) {
    size_t start = pos_;
    auto v = varint::read(buf_, pos_);
    // Nine bytes of seven bits cover bits 0 to 62, which leaves one bit for the tenth byte: 0 or 1
    // passes, 2 would overflow 64 bits. The output is assigned after this check, so a failed read
    // leaves the caller's value as it was.
    if (!v || (pos_ - start == varint::kMaxBytes && static_cast<uint8_t>(buf_[pos_ - 1]) > 1)) {
      return fail("invalid varint");
    }
    out = *v;
    return std::nullopt;
  }

  // Splits a key into field number and wire type: 26 gives type 2 and field 3. The type is checked
  // before the number, so a key of 6 is reported as wire type 6, not as tag 0.
  Err key(uint32_t& tag, WireType& type) {
    uint64_t k = 0;
    if (Err e = varint(k)) return e;
    // With the key held to 32 bits, the field number left after the shift is at most 2^29 - 1 and
    // the cast below loses nothing.
    if (k > UINT32_MAX) return fail("invalid key value: " + std::to_string(k));
    uint64_t t = k & 7;
    if (t > 5) return fail("invalid wire type value: " + std::to_string(t));
    tag = static_cast<uint32_t>(k) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    type = static_cast<WireType>(t);
    return std::nullopt;
  }

  Err advance(uint64_t len) {
    // Compares in 64 bits before the cast, so a huge length cannot be cut down to a small one
    // where size_t is narrower. A length equal to remaining() is fine and ends at the end of the
    // input.
    if (len > remaining()) return fail("buffer underflow");
    pos_ += static_cast<size_t>(len);
    return std::nullopt;
  }

  // Skips a field of an undeclared number, whatever its content.
  Err skip(WireType type, uint32_t tag, int depth) {
    // Checked before the switch, so even a scalar needs a level left: the fields inside an unknown
    // top-level group run with 99 when the group had 100. The limit bounds the call stack against
    // deeply nested input.
    if (depth <= 0) return fail("recursion limit reached");
    uint64_t len = 0;
    switch (type) {
      case WireType::Varint:
        if (Err e = varint(len)) return e;
        // The varint read has already moved the cursor, and len now holds the field's value.
        // Without the reset, a skipped value of 300 would make the advance below jump 300 bytes
        // further.
        len = 0;
        break;
      case WireType::ThirtyTwoBit: len = 4; break;
      case WireType::SixtyFourBit: len = 8; break;
      case WireType::LengthDelimited:
        if (Err e = varint(len)) return e;
        break;
      case WireType::StartGroup:
        // A group carries no length, so its end is found by reading key after key until the
        // matching end marker; nested groups consume their own markers in the recursive call.
        for (;;) {
          uint32_t inner_tag = 0;
          WireType inner_type{};
          if (Err e = key(inner_tag, inner_type)) return e;
          if (inner_type == WireType::EndGroup) {
            // The end marker must repeat the number of the group it closes, so groups cannot
            // overlap.
            if (inner_tag != tag) return fail("unexpected end group tag");
            break;
          }
          if (Err e = skip(inner_type, inner_tag, depth - 1)) return e;
        }
        len = 0;
        break;
      // Markers that close a group are taken by the loop above, so this one has no open group to
      // close.
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    return advance(len);
  }

  // Names both types in the error. Callers run it before touching the payload, since the wire type
  // decides how the payload is laid out.
  static Err check_wire(WireType expected, WireType actual) {
    if (expected == actual) return std::nullopt;
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                wire_type_name(expected) + ")");
  }

  Err read_varint_field(WireType type, uint64_t& out) {
    if (Err e = check_wire(WireType::Varint, type)) return e;
    return varint(out);
  }

  Err read_bytes_field(WireType type, std::string& out) {
    if (Err e = check_wire(WireType::LengthDelimited, type)) return e;
    uint64_t len = 0;
    if (Err e = varint(len)) return e;
    // Checked before the copy, so the string never grows beyond what the input really holds,
    // whatever length is declared.
    if (len > remaining()) return fail("buffer underflow");
    // assign replaces the earlier content, which makes the last occurrence of a repeated field
    // win, even an empty one.
    out.assign(buf_.substr(pos_, static_cast<size_t>(len)));
    pos_ += static_cast<size_t>(len);
    return std::nullopt;
  }

  // Runs merge_field(tag, type, depth) for each field of an embedded
  // message. The fields are read against the whole input, and the message
  // must end exactly at its declared length.
  template <class F>
  Err embedded(WireType type, int depth, F&& merge_field) {
    if (Err e = check_wire(WireType::LengthDelimited, type)) return e;
    if (depth <= 0) return fail("recursion limit reached");
    uint64_t len = 0;
    if (Err e = varint(len)) return e;
    if (len > remaining()) return fail("buffer underflow");
    // Cannot overflow, because len was just compared with the bytes left. With a length of 0 the
    // loop does not run and the record keeps its current values.
    size_t limit = pos_ + static_cast<size_t>(len);
    while (pos_ < limit) {
      uint32_t tag = 0;
      WireType t{};
      if (Err e = key(tag, t)) return e;
      // The level is paid here: a record embedded at budget 100 merges its own fields with 99.
      if (Err e = merge_field(tag, t, depth - 1)) return e;
    }
    // Inner reads know nothing of limit, so a field may run past it. With a declared length of 3
    // and a field of 5 bytes, the cursor stops 2 beyond the limit and the message fails here.
    if (pos_ != limit) return fail("delimited length exceeded");
    return std::nullopt;
  }

 private:
  std::string_view buf_;
  // Shared by all nesting levels; an embedded message continues from here rather than on a copy of
  // its bytes.
  size_t pos_ = 0;
};

Err merge_u64(Decoder& d, WireType t, uint64_t& out) { return d.read_varint_field(t, out); }
// Reverses the encoder's cast: the pattern 2^64 - 1 comes back as -1.
Err merge_i64(Decoder& d, WireType t, int64_t& out) {
  uint64_t v = 0;
  if (Err e = d.read_varint_field(t, v)) return e;
  out = static_cast<int64_t>(v);
  return std::nullopt;
}
// Higher bits are dropped without an error: 2^32 + 5 reads as 5, and a ten-byte -1 still reads as
// -1.
Err merge_i32(Decoder& d, WireType t, int32_t& out) {
  uint64_t v = 0;
  if (Err e = d.read_varint_field(t, v)) return e;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));  // the low 32 bits
  return std::nullopt;
}
// Accepts a varint of any size; 2 counts as true just like 1.
Err merge_bool(Decoder& d, WireType t, bool& out) {
  uint64_t v = 0;
  if (Err e = d.read_varint_field(t, v)) return e;
  out = v != 0;
  return std::nullopt;
}
Err merge_bytes(Decoder& d, WireType t, std::string& out) { return d.read_bytes_field(t, out); }
// The bytes are already in out when the UTF-8 check fails; that does no harm, as the error makes
// decode_top drop the whole record.
Err merge_string(Decoder& d, WireType t, std::string& out) {
  if (Err e = d.read_bytes_field(t, out)) return e;
  if (!utf8::valid(out)) return fail("invalid string value: data is not UTF-8 encoded");
  return std::nullopt;
}

// merge_field for each response message: a declared number is merged into
// its member (the error carries "Message.field"), any other is skipped.

template <class M>
Err merge_embedded(Decoder& d, WireType t, M& m, int depth);

Err merge_field(Decoder& d, Handshake& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_u64(d, t, m.basis_t), "Handshake", "basis_t");
    case 2: return at(merge_u64(d, t, m.index_basis_t), "Handshake", "index_basis_t");
    case 3: return at(merge_bytes(d, t, m.schema), "Handshake", "schema");
    case 4: return at(merge_u64(d, t, m.heartbeat_interval_ms), "Handshake", "heartbeat_interval_ms");
    // The wire type goes along because it alone tells skip how long the unknown payload is.
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, TxReport& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_u64(d, t, m.t), "TxReport", "t");
    case 2: return at(merge_i64(d, t, m.tx_instant), "TxReport", "tx_instant");
    case 3: return at(merge_bytes(d, t, m.datoms), "TxReport", "datoms");
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, IndexBasis& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_u64(d, t, m.index_basis_t), "IndexBasis", "index_basis_t");
  return d.skip(t, tag, depth);
}

Err merge_field(Decoder& d, Heartbeat& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_u64(d, t, m.basis_t), "Heartbeat", "basis_t");
  return d.skip(t, tag, depth);
}

// There is nothing to merge: the presence of this record is its whole meaning. Its content must
// still be well formed, or the skip fails.
Err merge_field(Decoder& d, MemoryStorage&, uint32_t tag, WireType t, int depth) { return d.skip(t, tag, depth); }

Err merge_field(Decoder& d, FilesystemStorage& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_string(d, t, m.data_dir), "FilesystemStorage", "data_dir");
  return d.skip(t, tag, depth);
}

Err merge_field(Decoder& d, PostgreSqlStorage& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_string(d, t, m.connection_string), "PostgreSqlStorage", "connection_string");
  return d.skip(t, tag, depth);
}

Err merge_field(Decoder& d, TursoStorage& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_string(d, t, m.path), "TursoStorage", "path");
  return d.skip(t, tag, depth);
}

Err merge_field(Decoder& d, S3Storage& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_string(d, t, m.bucket), "S3Storage", "bucket");
    case 2: return at(merge_string(d, t, m.prefix), "S3Storage", "prefix");
    case 3: return at(merge_string(d, t, m.access_key_id), "S3Storage", "access_key_id");
    case 4: return at(merge_string(d, t, m.secret_access_key), "S3Storage", "secret_access_key");
    case 5: return at(merge_string(d, t, m.session_token), "S3Storage", "session_token");
    case 6: return at(merge_string(d, t, m.region), "S3Storage", "region");
    case 7: return at(merge_string(d, t, m.endpoint_url), "S3Storage", "endpoint_url");
    case 8: return at(merge_i64(d, t, m.expires_unix_seconds), "S3Storage", "expires_unix_seconds");
    default: return d.skip(t, tag, depth);
  }
}

// A oneof member: an occurrence of the member already held merges into it;
// another member replaces it with a fresh record, decoded from this
// occurrence. The held member is only replaced once the new one decoded.
template <class Member, class Variant>
Err merge_oneof(Decoder& d, WireType t, Variant& v, int depth) {
  // Merging in place keeps earlier fields: a Handshake with basis_t 5 followed by one holding just
  // a schema ends with both. Had a TxReport come between them, the 5 would be gone.
  if (Member* held = std::get_if<Member>(&v)) return merge_embedded(d, t, *held, depth);
  Member fresh{};
  if (Err e = merge_embedded(d, t, fresh, depth)) return e;
  v = std::move(fresh);
  return std::nullopt;
}

// Unknown member numbers are skipped, so an item can decode successfully and still hold
// std::monostate; callers must handle that alternative.
Err merge_field(Decoder& d, SubscribeItem& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_oneof<Handshake>(d, t, m.item, depth), "SubscribeItem", "item");
    case 2: return at(merge_oneof<TxReport>(d, t, m.item, depth), "SubscribeItem", "item");
    case 3: return at(merge_oneof<IndexBasis>(d, t, m.item, depth), "SubscribeItem", "item");
    case 4: return at(merge_oneof<Heartbeat>(d, t, m.item, depth), "SubscribeItem", "item");
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, StorageConnection& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_oneof<MemoryStorage>(d, t, m.backend, depth), "StorageConnection", "backend");
    case 2: return at(merge_oneof<FilesystemStorage>(d, t, m.backend, depth), "StorageConnection", "backend");
    case 3: return at(merge_oneof<PostgreSqlStorage>(d, t, m.backend, depth), "StorageConnection", "backend");
    case 4: return at(merge_oneof<TursoStorage>(d, t, m.backend, depth), "StorageConnection", "backend");
    case 5: return at(merge_oneof<S3Storage>(d, t, m.backend, depth), "StorageConnection", "backend");
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, GetStorageInfoResponse& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_u64(d, t, m.basis_t), "GetStorageInfoResponse", "basis_t");
    case 2: {
      // A repeated embedded message merges into the record already held.
      bool had = m.storage.has_value();
      // Created before decoding so that an embedded message of length 0 still counts as present,
      // distinct from an absent one.
      if (!had) m.storage.emplace();
      Err e = merge_embedded(d, t, *m.storage, depth);
      // Undoes only what this call created; a record from an earlier occurrence stays in place.
      if (e && !had) m.storage.reset();
      return at(std::move(e), "GetStorageInfoResponse", "storage");
    }
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, SyncResponse& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_u64(d, t, m.basis_t), "SyncResponse", "basis_t");
  return d.skip(t, tag, depth);
}

Err merge_field(Decoder& d, TransactResponse& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_u64(d, t, m.basis_before), "TransactResponse", "basis_before");
    case 2: return at(merge_u64(d, t, m.basis_t), "TransactResponse", "basis_t");
    case 3: return at(merge_i64(d, t, m.tx_instant), "TransactResponse", "tx_instant");
    case 4: return at(merge_bytes(d, t, m.tempids), "TransactResponse", "tempids");
    case 5: return at(merge_bytes(d, t, m.tx_data), "TransactResponse", "tx_data");
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, QueryResultChunk& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    // The number is stored without a range check, so values unknown to the reader arrive here too.
    case 1: return at(merge_i32(d, t, m.shape), "QueryResultChunk", "shape");
    case 2: return at(merge_bytes(d, t, m.rows), "QueryResultChunk", "rows");
    case 3: return at(merge_bool(d, t, m.last), "QueryResultChunk", "last");
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, DatomChunk& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_bytes(d, t, m.datoms), "DatomChunk", "datoms");
    case 2: return at(merge_bool(d, t, m.last), "DatomChunk", "last");
    default: return d.skip(t, tag, depth);
  }
}

Err merge_field(Decoder& d, PullResponse& m, uint32_t tag, WireType t, int depth) {
  if (tag == 1) return at(merge_bytes(d, t, m.result), "PullResponse", "result");
  return d.skip(t, tag, depth);
}

Err merge_field(Decoder& d, DbStatsResponse& m, uint32_t tag, WireType t, int depth) {
  switch (tag) {
    case 1: return at(merge_u64(d, t, m.basis_t), "DbStatsResponse", "basis_t");
    case 2: return at(merge_u64(d, t, m.datom_count), "DbStatsResponse", "datom_count");
    case 3: return at(merge_u64(d, t, m.entity_count), "DbStatsResponse", "entity_count");
    case 4: return at(merge_u64(d, t, m.attribute_count), "DbStatsResponse", "attribute_count");
    default: return d.skip(t, tag, depth);
  }
}

template <class M>
Err merge_embedded(Decoder& d, WireType t, M& m, int depth) {
  // Closes the recursion: the lambda picks the merge_field overload by the type of m, and that
  // overload may call back here for its own embedded records, each time with the smaller depth it
  // was given.
  return d.embedded(t, depth,
                    [&](uint32_t tag, WireType type, int inner) { return merge_field(d, m, tag, type, inner); });
}

// Joins prefix, path and reason, for example "failed to decode Protobuf message: TxReport.t:
// SubscribeItem.item: invalid varint". A broken key or skipped field adds no name of its own, so
// just the enclosing fields appear.
Status to_status(const DecodeError& e) {
  std::string text(kDecodeFailurePrefix);
  for (const auto& [message, field] : e.path) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += e.reason;
  return Status{static_cast<int32_t>(StatusCode::Internal), std::move(text), std::nullopt};
}

template <class M>
std::expected<M, Status> decode_top(std::string_view bytes) {
  Decoder d(bytes);
  M m{};
  // The top level has no declared length and runs to the end of the input. Empty input therefore
  // succeeds with a default record, and a failure discards whatever was merged so far.
  while (!d.at_end()) {
    uint32_t tag = 0;
    WireType t{};
    if (Err e = d.key(tag, t)) return std::unexpected(to_status(*e));
    if (Err e = merge_field(d, m, tag, t, kRecursionLimit)) return std::unexpected(to_status(*e));
  }
  return m;
}

}  // namespace

std::string encode(const DatabaseSelector& selector) {
  std::string out;
  encode_selector(selector, out);
  return out;
}

// With database "db", the default version 3 and basis_t 0 this gives 0A 02 64 62 10 03; the zero
// basis is left out.
std::string encode(const SubscribeRequest& r) {
  std::string out;
  put_nonempty(1, r.database, out);
  put_nonzero(2, r.protocol_version, out);
  put_nonzero(3, r.basis_t, out);
  return out;
}

std::string encode(const SyncRequest& r) {
  std::string out;
  put_nonempty(1, r.database, out);
  return out;
}

std::string encode(const TransactRequest& r) {
  std::string out;
  put_nonempty(1, r.database, out);
  put_nonzero(2, r.protocol_version, out);
  put_nonempty(3, r.tx_data, out);
  return out;
}

std::string encode(const GetStorageInfoRequest& r) {
  std::string out;
  put_nonempty(1, r.database, out);
  return out;
}

std::string encode(const QueryRequest& r) {
  std::string out;
  // One entry per selector in vector order, default ones included, so positions are kept; an empty
  // vector writes nothing.
  for (const DatabaseSelector& s : r.selectors) put_selector_field(1, s, out);
  put_nonempty(2, r.query, out);
  put_nonempty(3, r.inputs, out);
  put_nonzero(4, r.fuel, out);
  return out;
}

std::string encode(const PullRequest& r) {
  std::string out;
  // Tests presence, not content: an engaged but empty selector writes 0A 00, an absent one no
  // bytes.
  if (r.selector) put_selector_field(1, *r.selector, out);
  put_nonempty(2, r.pattern, out);
  put_nonempty(3, r.entity, out);
  return out;
}

std::string encode(const DatomsRequest& r) {
  std::string out;
  if (r.selector) put_selector_field(1, *r.selector, out);
  put_nonempty(2, r.index, out);
  put_nonempty(3, r.components, out);
  // A limit of 0 is not sent and looks the same as no limit field.
  put_nonzero(4, r.limit, out);
  return out;
}

std::string encode(const DbStatsRequest& r) {
  std::string out;
  if (r.selector) put_selector_field(1, *r.selector, out);
  return out;
}

std::expected<SubscribeItem, Status> decode_subscribe_item(std::string_view b) { return decode_top<SubscribeItem>(b); }
std::expected<GetStorageInfoResponse, Status> decode_get_storage_info_response(std::string_view b) {
  return decode_top<GetStorageInfoResponse>(b);
}
std::expected<SyncResponse, Status> decode_sync_response(std::string_view b) { return decode_top<SyncResponse>(b); }
std::expected<TransactResponse, Status> decode_transact_response(std::string_view b) {
  return decode_top<TransactResponse>(b);
}
std::expected<QueryResultChunk, Status> decode_query_result_chunk(std::string_view b) {
  return decode_top<QueryResultChunk>(b);
}
std::expected<DatomChunk, Status> decode_datom_chunk(std::string_view b) { return decode_top<DatomChunk>(b); }
std::expected<PullResponse, Status> decode_pull_response(std::string_view b) { return decode_top<PullResponse>(b); }
std::expected<DbStatsResponse, Status> decode_db_stats_response(std::string_view b) {
  return decode_top<DbStatsResponse>(b);
}

template <class Response>
std::expected<Response, Status> decode_response(std::string_view bytes) {
  return decode_top<Response>(bytes);
}

// The template body is visible only in this source file, so other files link against these
// instantiations. A new response type needs a line here and a merge_field overload above.
template std::expected<SubscribeItem, Status> decode_response<SubscribeItem>(std::string_view);
template std::expected<GetStorageInfoResponse, Status> decode_response<GetStorageInfoResponse>(std::string_view);
template std::expected<SyncResponse, Status> decode_response<SyncResponse>(std::string_view);
template std::expected<TransactResponse, Status> decode_response<TransactResponse>(std::string_view);
template std::expected<QueryResultChunk, Status> decode_response<QueryResultChunk>(std::string_view);
template std::expected<DatomChunk, Status> decode_response<DatomChunk>(std::string_view);
template std::expected<PullResponse, Status> decode_response<PullResponse>(std::string_view);
template std::expected<DbStatsResponse, Status> decode_response<DbStatsResponse>(std::string_view);

}  // namespace velmor::protocol
