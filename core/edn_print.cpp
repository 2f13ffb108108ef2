// The EDN text printer: Edn::display, the string escaper and the double
// format. Everything is appended straight to the caller's string; nothing
// builds a temporary text.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/edn.h"
#include "core/utf8.h"

namespace velmor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Backslash, u, and the code point in lower-case hex in braces.
void append_unicode_escape(UChar32 cp, std::string& out) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHexDigits[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\u{");
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

bool is_printable(UChar32 cp) {
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
      return false;
    case U_SPACE_SEPARATOR:  // Zs: only the plain space is printable
      return cp == 0x20;
    default:
      return true;
  }
}

// True for the ASCII bytes that are written unchanged.
inline bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void display_to(const Edn& v, std::string& out);

template <typename Items>
void display_items(const Items& items, std::string& out) {
  bool first = true;
  for (const Edn& item : items) {
    if (!first) out.push_back(' ');
    first = false;
    display_to(item, out);
  }
}

void display_to(const Edn& v, std::string& out) {
  switch (v.kind()) {
    case EdnKind::Nil:
      out.append("nil");
      return;
    case EdnKind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case EdnKind::Long: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_long());
      out.append(buf, r.ptr);
      return;
    }
    case EdnKind::Double:
      edn_format_double(v.as_double(), out);
      return;
    case EdnKind::Str:
      out.push_back('"');
      edn_escape_string(v.text(), out);
      out.push_back('"');
      return;
    case EdnKind::Keyword:
      v.as_keyword().display_to(out);
      return;
    case EdnKind::Symbol:
      out.append(v.text());
      return;
    case EdnKind::List:
      out.push_back('(');
      display_items(v.items(), out);
      out.push_back(')');
      return;
    case EdnKind::Vector:
      out.push_back('[');
      display_items(v.items(), out);
      out.push_back(']');
      return;
    case EdnKind::Map: {
      out.push_back('{');
      bool first = true;
      for (const EdnPair& p : v.pairs()) {
        if (!first) out.append(", ");
        first = false;
        display_to(p.first, out);
        out.push_back(' ');
        display_to(p.second, out);
      }
      out.push_back('}');
      return;
    }
    case EdnKind::Set:
      out.append("#{");
      display_items(v.items(), out);
      out.push_back('}');
      return;
    case EdnKind::Tagged:
      out.push_back('#');
      out.append(v.tag());
      out.push_back(' ');
      display_to(v.tagged_value(), out);
      return;
  }
}

}  // namespace

void Edn::display(std::string& out) const { display_to(*this, out); }

void edn_escape_string(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of plain ASCII, the common case, go out in one append.
    size_t run = i;
    while (run < n && plain_ascii(s[run])) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const utf8::Decoded step = utf8::decode(text.substr(i));
    const size_t at = i;
    i += step.length;
    const UChar32 cp = step.code_point;
    switch (cp) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case 0:
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      default:
        break;
    }
    if (cp < 0) {
      // Texts are UTF-8 wherever they enter the system, but a Str made in
      // process could still hold stray bytes. Each maximal ill-formed
      // sequence prints as U+FFFD so the output stays valid UTF-8 and no
      // byte is read past the end.
      out.append(utf8::kReplacement);
      continue;
    }
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || !is_printable(cp)) {
      append_unicode_escape(cp, out);
      continue;
    }
    out.append(text.substr(at, step.length));
  }
}

void edn_format_double(double d, std::string& out) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  const double mag = std::fabs(d);
  if (mag == 0.0) {
    out.append("0.0");
    return;
  }

  // The shortest round-trip digits, read back from to_chars' scientific
  // form "d[.ddd]e±XX": at most 17 digits and a three-digit exponent.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  char digits[20];
  int ndigits = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[ndigits++] = *p;
  int exp10 = 0;
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, r.ptr, exp10);

  if (mag >= 1e-4 && mag < 1e16) {
    // Positional, with at least one digit after the point.
    if (exp10 >= 0) {
      const int int_len = exp10 + 1;
      if (ndigits <= int_len) {
        out.append(digits, ndigits);
        out.append(int_len - ndigits, '0');
        out.append(".0");
      } else {
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, ndigits - int_len);
      }
    } else {
      out.append("0.");
      out.append(-exp10 - 1, '0');
      out.append(digits, ndigits);
    }
    return;
  }

  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits + 1, ndigits - 1);
  }
  out.push_back('e');
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp10);
  out.append(ebuf, er.ptr);
}

}  // namespace velmor
