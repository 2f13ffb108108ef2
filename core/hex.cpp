/*
 * Converts bytes to hex text and back, and formats a number as prefixed hex for messages.
 */
#include "core/hex.h"

namespace velmor::hex {

void encode_to(std::span<const uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  // Grows the string once, then writes from its old end, so text already there is kept.
  out.resize(at + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  encode_to(bytes, out);
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]), lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string prefixed(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[16];
  int at = 16;
  // Digits fill buf from its end; testing n afterwards gives zero its one digit.
  do {
    buf[--at] = kDigits[n & 15];
    n >>= 4;
  } while (n);
  return "0x" + std::string(buf + at, 16 - at);
}

}  // namespace velmor::hex
