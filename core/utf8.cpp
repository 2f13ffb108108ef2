/*
 * Decodes, checks, repairs and writes UTF-8 one sequence at a time. decode() takes the length and
 * second-byte range from lead_of(), and valid() and lossy() walk a text by stepping over the
 * length it reports. That length is at least 1 even on failure, which is what makes their loops
 * end.
 */
#include "core/utf8.h"

#include <cstring>

namespace velmor::utf8 {
namespace {

// The length of the sequence a lead byte starts and the allowed range of its
// second byte; 0 for a byte that starts none.
struct Lead {
  size_t length;
  uint8_t lo, hi;
};

// Length 0 covers continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could only start
// overlong forms, and 0xF5 upward, which would pass U+10FFFF.
Lead lead_of(uint8_t c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    return {3, 0x80, 0xBF};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
    if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {4, 0x80, 0xBF};
  }
  return {0, 0, 0};
}

}  // namespace

Decoded decode(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t c = p[0];
  if (c < 0x80) return {c, 1};
  const Lead lead = lead_of(c);
  if (lead.length == 0) return {-1, 1};
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. For E2 82
  // AC, cp goes from 2 to 0x82 to 0x20AC.
  int32_t cp = c & (0xFF >> (lead.length + 1));
  size_t i = 1;
  for (; i < lead.length && i < text.size(); ++i) {
    const uint8_t lo = i == 1 ? lead.lo : 0x80, hi = i == 1 ? lead.hi : 0xBF;
    // i counts the bytes accepted so far, so the offending byte is left for the next step: E2 82
    // 41 fails with length 2, and 41 is then decoded on its own.
    if (p[i] < lo || p[i] > hi) return {-1, i};
    cp = cp << 6 | (p[i] & 0x3F);
  }
  if (i < lead.length) return {-1, i};
  return {cp, lead.length};
}

bool valid(std::string_view text) noexcept {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Most texts are ASCII: skip eight such bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask tests the top bit of all eight bytes at once, so the machine's byte order does
      // not matter.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<uint8_t>(*p) < 0x80) {
      ++p;
      continue;
    }
    Decoded d = decode(std::string_view(p, static_cast<size_t>(end - p)));
    if (d.code_point < 0) return false;
    p += d.length;
  }
  return true;
}

void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Decoded d = decode(text);
    if (d.code_point < 0) {
      // One bad byte becomes three here, so the result can outgrow the reservation.
      out.append(kReplacement);
    } else {
      out.append(text.substr(0, d.length));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace velmor::utf8
