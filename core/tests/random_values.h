// Random native values for property tests of the byte formats. Values are
// drawn near the edges that matter to encodings: sign boundaries, special
// doubles, short texts over a tiny alphabet (so prefixes, equal texts and
// NUL and 0xFF bytes are common).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/value.h"

namespace velmor::testing {

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  uint64_t u64() {
    switch (pick(6)) {
      case 0:
        return pick(4);
      case 1:
        return ~uint64_t{0} - pick(4);
      case 2:
        return (uint64_t{1} << 63) + pick(3) - 1;
      case 3:
        return uint64_t{1} << pick(64);
      default:
        return rng_();
    }
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }

  double f64() {
    switch (pick(8)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return pick(2) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 3:  // NaNs with either sign and random payloads
        return std::bit_cast<double>((rng_() | (uint64_t{0x7ff} << 52)) | 1);
      case 4:
        return static_cast<double>(static_cast<int>(pick(7)) - 3);
      default:
        return std::bit_cast<double>(rng_());
    }
  }

  // Short text over bytes {0x00, 0x01, 'a', 'b', 0xFF} (raw) or ASCII.
  std::string bytes(bool utf8) {
    static constexpr char kRaw[] = {'\0', '\x01', 'a', 'b', '\xff'};
    static constexpr char kText[] = {'\0', '\x01', 'a', 'b', 'z'};
    size_t n = pick(6);
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back((utf8 ? kText : kRaw)[pick(5)]);
    if (utf8 && pick(8) == 0) s += "\xc3\xa9";  // a two-byte character
    return s;
  }

  ValueType vtype() { return static_cast<ValueType>(pick(kValueTypeCount)); }

  Value value() {
    switch (pick(10)) {
      case 0:
        return Value::boolean(pick(2));
      case 1:
        return Value::long_(i64());
      case 2:
        return Value::double_(f64());
      case 3:
        return Value::instant(i64());
      case 4:
        return Value::uuid(Uuid128{u64(), u64()});
      case 5:
        return Value::keyword(u64());
      case 6:
        return Value::str(bytes(true));
      case 7: {
        std::string b = bytes(false);
        return Value::bytes(SharedBytes(b));
      }
      case 8:
        return Value::ref(u64());
      default: {
        std::string body = bytes(false);
        return Value::sealed(Sealed{pick(3), static_cast<uint32_t>(pick(3)), vtype(), SharedBytes(body)});
      }
    }
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace velmor::testing
