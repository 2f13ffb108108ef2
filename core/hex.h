// Hexadecimal text of byte strings: the one hex codec of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::hex {

// Two lower-case digits per byte.
std::string encode(std::span<const uint8_t> bytes);
void encode_to(std::span<const uint8_t> bytes, std::string& out);
// Value of one hex digit (either case), or -1.
inline int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Even-length text of hex digits (either case) to bytes; nothing otherwise.
std::optional<std::vector<uint8_t>> decode(std::string_view text);
// "0x" and the lower-case digits without leading zeros ("0xff", "0x0"): the
// {:#x} form of error messages.
std::string prefixed(uint64_t n);

}  // namespace velmor::hex
