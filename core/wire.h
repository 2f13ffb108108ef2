// The wire codec: the one byte form of Edn values between processes.
//
// Values are a tag byte and a payload; integers are LEB128 varints (signed
// ones ZigZag-mapped), doubles the 8 big-endian bytes of their total-order
// key, and texts (strings, keyword texts, symbols, tags) are interned once
// per encoded value: a new text is written as 0, its length and its bytes
// and gets the next id from 1; a repeat is written as its id alone.
//
// The decoder restores the map and set invariants, never reserves memory
// from a count beyond kMaxReserve, caps nesting at kMaxEdnDepth (deeper
// input is WireError::LengthOutOfRange), and gives every reference to one
// table entry the same shared block, so a payload of many references to a
// long text costs one copy of it.
//
// Encoder and Decoder are single-use, single-thread objects; the functions
// themselves keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/edn.h"
#include "core/keyword.h"
#include "core/shared_bytes.h"
#include "core/varint.h"
#include "core/wire_error.h"

namespace velmor::wire {

// Tag bytes of wire Edn values.
inline constexpr uint8_t kTagNil = 0x00;
inline constexpr uint8_t kTagBool = 0x10;
inline constexpr uint8_t kTagLong = 0x20;
inline constexpr uint8_t kTagDouble = 0x30;
inline constexpr uint8_t kTagKeyword = 0x61;
inline constexpr uint8_t kTagStr = 0x71;
inline constexpr uint8_t kTagList = 0xA0;
inline constexpr uint8_t kTagVector = 0xA1;
inline constexpr uint8_t kTagMap = 0xA2;
inline constexpr uint8_t kTagSet = 0xA3;
inline constexpr uint8_t kTagTagged = 0xA4;
inline constexpr uint8_t kTagSymbol = 0xA5;

// Entries reserved up front for a counted sequence, whatever the count says.
inline constexpr size_t kMaxReserve = 4096;

// The order key of a double as 8 big-endian bytes, and back.
void put_f64(double d, std::string& out);
double load_f64(const void* p);

class Encoder {
 public:
  Encoder() = default;
  // The table's entries refer into out_.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void put_byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void put_varint(uint64_t n) { varint::put(n, out_); }
  // Appends one string: its id, or 0, length and bytes when new.
  void put_string(std::string_view text);

 private:
  // A text of the table: where its bytes were written in out_. Entries
  // keep offsets, as out_ moves when it grows; the table copies no text.
  struct Written {
    size_t offset;
    size_t size;
  };
  struct TextHash {
    using is_transparent = void;
    const std::string* out;
    size_t operator()(absl::string_view text) const { return absl::Hash<absl::string_view>()(text); }
    size_t operator()(const Written& w) const { return (*this)(absl::string_view(out->data() + w.offset, w.size)); }
  };
  struct TextEq {
    using is_transparent = void;
    const std::string* out;
    absl::string_view view(const Written& w) const { return absl::string_view(out->data() + w.offset, w.size); }
    absl::string_view view(absl::string_view text) const { return text; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
  };

  std::string out_;
  absl::flat_hash_map<Written, uint64_t, TextHash, TextEq> table_{0, TextHash{&out_}, TextEq{&out_}};
  std::string scratch_;  // keyword texts are formatted here
  friend void write_keyword(Encoder&, const Keyword&);
};

// Appends one value (depth first; texts get ids in the order first met).
void encode_edn(Encoder& enc, const Edn& value);
// Appends the keyword tag and the keyword's text ("ns/name" or "name").
void write_keyword(Encoder& enc, const Keyword& k);
// The bytes of `value` with a new, empty string table.
std::string encode_value(const Edn& value);

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in), copy_allowance_(in.size() * kCopyFactor + kCopySlack) {}

  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  size_t position() const { return pos_; }

  std::expected<uint8_t, WireError> read_byte() {
    if (pos_ >= in_.size()) return std::unexpected(WireError::truncated());
    return static_cast<uint8_t>(in_[pos_++]);
  }
  // The next n bytes, or Truncated (before anything is copied) when fewer
  // are left.
  std::expected<std::string_view, WireError> read_bytes(uint64_t n) {
    if (n > remaining()) return std::unexpected(WireError::truncated());
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::expected<uint64_t, WireError> read_varint() {
    auto r = varint::read(in_, pos_);
    if (!r) {
      return std::unexpected(r.error() == varint::Error::TooLong ? WireError::out_of_range() : WireError::truncated());
    }
    return *r;
  }

  // Reads one string and returns the index of its table entry.
  std::expected<size_t, WireError> read_string_entry();
  // The shared text of a table entry.
  const SharedBytes& text(size_t entry) const { return texts_[entry].text; }
  // The keyword the entry's text parses to; parsed once per entry.
  const std::shared_ptr<const Keyword>& keyword(size_t entry);

  // Readers that copy texts out of the table into types that cannot share
  // a block (a Keyword in Idents, a class key id) charge the copies here, so
  // a payload of many references to one long text cannot make them copy it
  // without bound: the copies may total kCopyFactor times the input plus
  // kCopySlack. False once the allowance is spent.
  static constexpr size_t kCopyFactor = 8;
  static constexpr size_t kCopySlack = size_t{1} << 20;
  bool charge_copy(size_t n) {
    if (n > copy_allowance_) return false;
    copy_allowance_ -= n;
    return true;
  }


 private:
  friend std::expected<Edn, WireError> decode_edn(Decoder& dec);

  struct Entry {
    SharedBytes text;
    std::shared_ptr<const Keyword> keyword;
  };
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Entry> texts_;
  int depth_ = 0;  // collections and tags open around the current value
  size_t copy_allowance_;
};

inline std::expected<uint64_t, WireError> read_varint(Decoder& dec) { return dec.read_varint(); }
// One string; every reference to one table entry shares its block.
std::expected<SharedBytes, WireError> read_string(Decoder& dec);
// One value.
std::expected<Edn, WireError> decode_edn(Decoder& dec);
// A varint count and that many values.
std::expected<std::vector<Edn>, WireError> decode_seq(Decoder& dec);
// Exactly one value filling `bytes`.
std::expected<Edn, WireError> decode_value(std::string_view bytes);

}  // namespace velmor::wire
