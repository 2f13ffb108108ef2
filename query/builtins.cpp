/*
 * Evaluates the built-in functions and predicates of queries over Value arguments, and renders
 * values as text. A name goes through lookup to a Builtin; call offers it first to call_scalar,
 * which gives a value, an error, or nullopt for a predicate, which call then decides itself.
 * Ordering tests, min and max go through compare_values, which puts error reporting around
 * plain_order, so they share one query order. Failures come back as a QueryError in the result.
 * There are two text forms: value_debug tags each value with its kind and feeds the messages,
 * while write_value_text gives the bare text that str joins.
 */
#include "query/builtins.h"

#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/edn.h"

namespace velmor {
namespace {

// The long range is not symmetric: negating -2^63 would need 2^63, which does not fit. That is why
// abs and the divisions by -1 test for this value.
constexpr int64_t kMinLong = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxLong = std::numeric_limits<int64_t>::max();

// Writes the digits from the end of the buffer backwards, since the remainder yields the lowest
// digit first. 2^128 - 1 has 39 digits, so 48 bytes suffice. The do-while makes zero print as "0"
// rather than as nothing.
void u128_decimal(Uuid128 u, std::string& out) {
  unsigned __int128 n = (static_cast<unsigned __int128>(u.hi) << 64) | u.lo;
  char buf[48];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  out.append(buf + i, sizeof buf - i);
}

void bytes_list_debug(std::string_view b, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    // The cast to an unsigned byte matters where char is signed: byte 0xFF must print as 255, not
    // -1.
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out.push_back(']');
}

void values_debug(std::span<const Value> vs, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ", ";
    value_debug(vs[i], out);
  }
  out.push_back(']');
}

}  // namespace

// Appends to `out` without clearing it, so callers can build a message around it. The kind tag
// keeps apart values with the same payload: Long(5), Instant(5) and Ref(5) all differ here, while
// write_value_text gives "5" for each.
void value_debug(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case ValueKind::Long:
      out += "Long(" + std::to_string(v.as_long()) + ")";
      return;
    case ValueKind::Double:
      out += "Double(TotalF64(";
      edn_format_double(v.as_double(), out);
      out += "))";
      return;
    case ValueKind::Instant:
      out += "Instant(" + std::to_string(v.as_long()) + ")";
      return;
    case ValueKind::Uuid:
      out += "Uuid(";
      u128_decimal(v.as_uuid(), out);
      out += ")";
      return;
    case ValueKind::Keyword:
      out += "Keyword(" + std::to_string(v.as_keyword()) + ")";
      return;
    case ValueKind::Str:
      out += "Str(\"";
      // Escaping keeps the end of the text recognisable when the string itself holds quotes.
      edn_escape_string(v.as_bytes_view(), out);
      out += "\")";
      return;
    case ValueKind::Bytes:
      out += "Bytes(";
      bytes_list_debug(v.as_bytes_view(), out);
      out += ")";
      return;
    case ValueKind::Ref:
      out += "Ref(" + entity_id_debug(v.as_ref()) + ")";
      return;
    case ValueKind::Sealed: {
      const Sealed& s = v.as_sealed();
      out += "Sealed(Sealed { class: " + std::to_string(s.klass) + ", epoch: " + std::to_string(s.epoch) +
             ", vtype: " + std::string(value_type_variant(s.vtype)) + ", body: ";
      bytes_list_debug(s.body.view(), out);
      out += " })";
      return;
    }
    case ValueKind::Absent:
      out += "Absent";
      return;
  }
}

std::string value_debug(const Value& v) {
  std::string s;
  value_debug(v, s);
  return s;
}

// Reads only the member that `kind` selects. A Rel nests one list per row, as in Rel([[Long(1),
// Long(2)], [Long(3), Long(4)]]).
std::string CallResult::debug() const {
  std::string out;
  switch (kind) {
    case Kind::Test:
      out = test ? "Test(true)" : "Test(false)";
      break;
    case Kind::Scalar:
      out = "Scalar(";
      value_debug(scalar, out);
      out += ")";
      break;
    case Kind::Coll:
      out = "Coll(";
      values_debug(coll, out);
      out += ")";
      break;
    case Kind::Rel:
      out = "Rel([";
      for (size_t i = 0; i < rel.size(); ++i) {
        if (i) out += ", ";
        values_debug(rel[i], out);
      }
      out += "])";
      break;
  }
  return out;
}

namespace builtins {
namespace {

// The position of a name must equal the numeric value of its Builtin: lookup casts the index to
// the enum and name_of indexes with the enum. Functions come first and predicates start at "<",
// index 18, which is_predicate relies on, so a new name has to go into the right half and into the
// enum at the same place.
constexpr std::string_view kNames[kBuiltinCount] = {
    "+",     "-",        "*",      "/",     "quot",      "rem",     "mod",      "inc",          "dec",
    "abs",   "min",      "max",    "str",   "count",     "subs",    "upper-case", "lower-case", "identity",
    "<",     ">",        "<=",     ">=",    "=",         "==",      "not=",     "!=",           "odd?",
    "even?", "zero?",    "pos?",   "neg?",  "true?",     "false?",  "includes?", "starts-with?", "ends-with?",
};

using R = QueryResult<CallResult>;
using V = QueryResult<Value>;

QueryError wrong_count(Builtin b) {
  return QueryError::arity("wrong number of arguments to " + std::string(name_of(b)));
}

// Lists the whole argument list, not just the offending one: inc of the text a gives inc cannot be
// applied to [Str("a")].
QueryError cannot_apply(Builtin b, std::span<const Value> args) {
  std::string msg(name_of(b));
  msg += " cannot be applied to ";
  values_debug(args, msg);
  return QueryError::type(std::move(msg));
}

QueryError overflowed(std::string_view name) { return QueryError::type(std::string(name) + " overflowed"); }

QueryError division_by_zero() { return QueryError::type("division by zero"); }

// A value read as a number, where a number is wanted.
struct Number {
  // Selects which of the two fields holds the number; as_number leaves the other at zero.
  bool is_double = false;
  int64_t i = 0;
  double d = 0.0;
};

std::optional<Number> as_number(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Long:
    case ValueKind::Instant:
      return Number{false, v.as_long(), 0.0};
    case ValueKind::Ref:
      // A Ref is unsigned 64-bit. From 2^63 up it has no long value, so it does not count as a
      // number, and therefore neither divides nor compares.
      if (v.as_ref() < (uint64_t{1} << 63)) return Number{false, static_cast<int64_t>(v.as_ref()), 0.0};
      return std::nullopt;
    case ValueKind::Double:
      return Number{true, 0, v.as_double()};
    default:
      return std::nullopt;
  }
}

// +, -, * as a left fold: exact in longs until a double appears.
V arith(Builtin b, std::span<const Value> args) {
  if (args.empty()) return std::unexpected(wrong_count(b));
  if (b == Builtin::Sub && args.size() == 1) {
    // Negation is computed as 0 - x, so it inherits the overflow check: negating -2^63 is an
    // error. An argument of a wrong kind is reported together with the added zero, as in [Long(0),
    // Bool(true)].
    Value pair[2] = {Value::long_(0), args[0]};
    return arith(b, pair);
  }
  // Each argument's kind is checked when the fold reaches it, so an overflow
  // at an earlier pair is reported before a wrong kind further on.
  auto numeric = [](const Value& v) { return v.is(ValueKind::Long) || v.is(ValueKind::Double); };
  if (!numeric(args[0])) return std::unexpected(cannot_apply(b, args));
  // The running result lives in `li` until the first double and in `ld` afterwards; `is_double`
  // says which one is current. It never goes back to false.
  bool is_double = args[0].is(ValueKind::Double);
  int64_t li = is_double ? 0 : args[0].as_long();
  double ld = is_double ? args[0].as_double() : 0.0;
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& x = args[i];
    if (!numeric(x)) return std::unexpected(cannot_apply(b, args));
    // The order of arguments therefore matters: adding 2^63 - 1, 1 and 0.5 overflows at the first
    // pair, but with 0.5 in front the whole sum is done in doubles and succeeds.
    if (!is_double && x.is(ValueKind::Long)) {
      int64_t r;
      bool over = false;
      switch (b) {
        case Builtin::Add:
          over = __builtin_add_overflow(li, x.as_long(), &r);
          break;
        case Builtin::Sub:
          over = __builtin_sub_overflow(li, x.as_long(), &r);
          break;
        default:
          over = __builtin_mul_overflow(li, x.as_long(), &r);
          break;
      }
      if (over) return std::unexpected(overflowed(name_of(b)));
      li = r;
      continue;
    }
    // The exact long result so far is converted once, here. Adding 1, 2 and 0.5 gives 3 in longs,
    // then 3.0 + 0.5 = 3.5.
    if (!is_double) {
      ld = static_cast<double>(li);
      is_double = true;
    }
    double xd = x.is(ValueKind::Double) ? x.as_double() : static_cast<double>(x.as_long());
    switch (b) {
      case Builtin::Add:
        ld = ld + xd;
        break;
      case Builtin::Sub:
        ld = ld - xd;
        break;
      default:
        ld = ld * xd;
        break;
    }
  }
  return is_double ? Value::double_(ld) : Value::long_(li);
}

// Two longs give a long when the division is exact and a double otherwise: 6 / 2 is 3, 7 / 2 is
// 3.5.
V divide(std::span<const Value> args) {
  if (args.size() != 2) return std::unexpected(wrong_count(Builtin::Div));
  if (args[0].is(ValueKind::Long) && args[1].is(ValueKind::Long)) {
    int64_t a = args[0].as_long(), b = args[1].as_long();
    if (b == 0) return std::unexpected(division_by_zero());
    // Must come before the remainder below: both a % b and a / b are undefined in C++ for this
    // pair, because the quotient 2^63 does not fit.
    if (a == kMinLong && b == -1) return std::unexpected(overflowed("/"));
    if (a % b == 0) return Value::long_(a / b);
  }
  // Reached by inexact long pairs and by all other kinds. Through as_number, instants and refs
  // below 2^63 can be divided too, always with a double result. A zero divisor here follows
  // floating-point rules and gives an infinity or NaN; only a pair of longs reports division by
  // zero.
  auto x = as_number(args[0]);
  auto y = as_number(args[1]);
  if (!x || !y) return std::unexpected(cannot_apply(Builtin::Div, args));
  double xd = x->is_double ? x->d : static_cast<double>(x->i);
  double yd = y->is_double ? y->d : static_cast<double>(y->i);
  return Value::double_(xd / yd);
}

// quot truncates toward zero, rem takes the sign of the dividend, and mod is never negative,
// whatever the sign of the divisor. For -7 and 3: quot is -2, rem is -1, mod is -1 + 3 = 2. For -7
// and -3 mod is also 2.
V integer_division(Builtin b, std::span<const Value> args) {
  if (args.size() != 2) return std::unexpected(wrong_count(b));
  if (!args[0].is(ValueKind::Long) || !args[1].is(ValueKind::Long)) return std::unexpected(cannot_apply(b, args));
  int64_t a = args[0].as_long(), d = args[1].as_long();
  if (d == 0) return std::unexpected(division_by_zero());
  if (a == kMinLong && d == -1) return std::unexpected(overflowed(name_of(b)));
  int64_t q = a / d;
  int64_t r = a % d;  // the sign of a
  if (b == Builtin::Quot) return Value::long_(q);
  if (b == Builtin::Rem || r >= 0) return Value::long_(r);
  // r < 0: r + |d| lies in [0, |d|), representable even for d = -2^63.
  uint64_t abs_d = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  // The addition is done unsigned because |d| may be 2^63. The converted negative r wraps around,
  // and the sum wraps back into range: r = -5 with d = -2^63 gives 2^63 - 5.
  return Value::long_(static_cast<int64_t>(static_cast<uint64_t>(r) + abs_d));
}

// The limits are tested before the addition or subtraction, since signed overflow is undefined in
// C++.
V step(Builtin b, std::span<const Value> args) {
  if (args.size() != 1) return std::unexpected(wrong_count(b));
  if (!args[0].is(ValueKind::Long)) return std::unexpected(cannot_apply(b, args));
  int64_t n = args[0].as_long();
  if (b == Builtin::Inc) {
    if (n == kMaxLong) return std::unexpected(QueryError::type("inc overflowed"));
    return Value::long_(n + 1);
  }
  if (n == kMinLong) return std::unexpected(QueryError::type("dec overflowed"));
  return Value::long_(n - 1);
}

// Unlike most functions here, a wrong number of arguments is reported as a type error that lists
// them, not as an arity error.
V absolute(std::span<const Value> args) {
  if (args.size() != 1) return std::unexpected(cannot_apply(Builtin::Abs, args));
  const Value& v = args[0];
  if (v.is(ValueKind::Long)) {
    // The absolute value of the minimum long does not exist; report it like
    // every other integer overflow instead of answering a negative number.
    if (v.as_long() == kMinLong) return std::unexpected(overflowed("abs"));
    return Value::long_(v.as_long() < 0 ? -v.as_long() : v.as_long());
  }
  if (v.is(ValueKind::Double)) return Value::double_(std::fabs(v.as_double()));
  return std::unexpected(cannot_apply(Builtin::Abs, args));
}

// Returns the winning argument itself, with its kind. The comparison is strict, so the earliest of
// equal arguments wins: max of 2 and 2.0 is the long 2. A single argument is returned without
// being compared.
V extremum(Builtin b, std::span<const Value> args) {
  if (args.empty()) return std::unexpected(wrong_count(b));
  // Sealed values are looked for up front, because a lone sealed argument would never reach
  // compare_values, and otherwise an incomparable pair before it would decide which error is
  // reported.
  for (const Value& v : args)
    if (v.is(ValueKind::Sealed)) return std::unexpected(QueryError::protected_unreadable(v.as_sealed().klass));
  size_t best = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    auto c = compare_values(args[i], args[best]);
    if (!c) return std::unexpected(c.error());
    if (b == Builtin::Min ? *c < 0 : *c > 0) best = i;
  }
  return args[best];
}

// Tests neighbours from left to right and stops at the first pair that decides. So < over 2, 1 and
// a text is false with no type error, while 1, a text and 2 fails. With no pair to test, the
// answer is true.
R chain(Builtin b, std::span<const Value> args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    auto c = compare_values(args[i], args[i + 1]);
    if (!c) {
      // A sealed value makes the comparison false instead of failing the query; other failures are
      // passed on.
      if (c.error().kind() == QueryError::Kind::ProtectedUnreadable) return CallResult::of_test(false);
      return std::unexpected(c.error());
    }
    bool holds = false;
    switch (b) {
      case Builtin::Lt:
        holds = *c < 0;
        break;
      case Builtin::Gt:
        holds = *c > 0;
        break;
      case Builtin::Le:
        holds = *c <= 0;
        break;
      default:
        holds = *c >= 0;
        break;
    }
    if (!holds) return CallResult::of_test(false);
  }
  return CallResult::of_test(true);
}

// The negated form means "not all equal", not "all different": not= over 1, 1, 2 is true. With
// fewer than two arguments everything counts as equal.
R equality(bool negated, std::span<const Value> args) {
  // A sealed argument makes both = and not= false, so this must run before the loop, where a
  // failed comparison counts as unequal and would make not= true.
  for (const Value& v : args)
    if (v.is(ValueKind::Sealed)) return CallResult::of_test(false);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    auto c = compare_values(args[i], args[i + 1]);
    // Values that cannot be compared, such as a text and a long, are simply unequal; no error is
    // raised.
    if (!c || *c != 0) return CallResult::of_test(negated);
  }
  return CallResult::of_test(!negated);
}

R number_test(Builtin b, std::span<const Value> args) {
  if (args.size() != 1) return std::unexpected(wrong_count(b));
  if (!args[0].is(ValueKind::Long)) return std::unexpected(cannot_apply(b, args));
  int64_t n = args[0].as_long();
  switch (b) {
    case Builtin::IsOdd:
      // The lowest bit gives the parity of negative numbers as well, whereas -3 % 2 is -1 and
      // would not equal 1.
      return CallResult::of_test((static_cast<uint64_t>(n) & 1) != 0);
    case Builtin::IsEven:
      return CallResult::of_test((static_cast<uint64_t>(n) & 1) == 0);
    case Builtin::IsZero:
      return CallResult::of_test(n == 0);
    case Builtin::IsPos:
      return CallResult::of_test(n > 0);
    default:
      return CallResult::of_test(n < 0);
  }
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx. Counting the other bytes
// counts code points.
bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Byte offset of character `index` in a UTF-8 text, or the size when the
// text has fewer characters.
size_t char_offset(std::string_view s, uint64_t index) {
  uint64_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    if (seen == index) return i;
    ++seen;
  }
  return s.size();
}

V count_chars(std::span<const Value> args) {
  if (args.empty() || !args[0].is(ValueKind::Str)) return std::unexpected(cannot_apply(Builtin::Count, args));
  std::string_view s = args[0].as_bytes_view();
  uint64_t n = 0;
  for (char c : s) n += !is_continuation(c);
  if (n > static_cast<uint64_t>(kMaxLong)) return std::unexpected(QueryError::type("count overflowed"));
  return Value::long_(static_cast<int64_t>(n));
}

// Positions count characters, not bytes. A missing end means the end of the text, positions past
// the end are clamped to it, and an end at or before the start gives an empty text. For "né!" from
// 1 to 2 the byte range is 1 to 3, which is "é".
V substring(std::span<const Value> args) {
  auto bad = [&] { return std::unexpected(cannot_apply(Builtin::Subs, args)); };
  if (args.size() < 2 || !args[0].is(ValueKind::Str) || !args[1].is(ValueKind::Long) || args[1].as_long() < 0)
    return bad();
  if (args.size() >= 3 && (!args[2].is(ValueKind::Long) || args[2].as_long() < 0)) return bad();
  std::string_view s = args[0].as_bytes_view();
  size_t begin = char_offset(s, static_cast<uint64_t>(args[1].as_long()));
  size_t end = args.size() >= 3 ? char_offset(s, static_cast<uint64_t>(args[2].as_long())) : s.size();
  if (end <= begin) return Value::str(std::string_view());
  return Value::str(s.substr(begin, end - begin));
}

// Full Unicode default case mapping with the root locale.
V change_case(Builtin b, std::span<const Value> args) {
  if (args.empty() || !args[0].is(ValueKind::Str)) return std::unexpected(cannot_apply(b, args));
  std::string_view s = args[0].as_bytes_view();
  // ICU takes lengths as int32_t, so longer texts are refused before the casts below.
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
    return std::unexpected(cannot_apply(b, args));
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // UTF-8 never has fewer bytes than its UTF-16 form has units, so this size is enough, with one
  // unit over for the terminator. Ill-formed bytes become U+FFFD instead of an error.
  std::u16string src(s.size() + 1, u'\0');
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(src.data()), static_cast<int32_t>(src.size()), &len16, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::unexpected(cannot_apply(b, args));
  src.resize(len16);
  auto map = [&](UChar* dst, int32_t cap, UErrorCode* e) {
    return b == Builtin::UpperCase ? u_strToUpper(dst, cap, reinterpret_cast<const UChar*>(src.data()), len16, "", e)
                                   : u_strToLower(dst, cap, reinterpret_cast<const UChar*>(src.data()), len16, "", e);
  };
  // Case mapping can lengthen a text, as when ß becomes SS. The 16 spare units cover small growth;
  // otherwise ICU returns the needed length and the mapping runs again. Twenty ß start with room
  // for 36 units, need 40, and take the second pass.
  std::u16string dst(static_cast<size_t>(len16) + 16, u'\0');
  err = U_ZERO_ERROR;
  int32_t n = map(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = map(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()), &err);
  }
  // A result that exactly fills the buffer, as after the second pass, has no terminator. That does
  // no harm, because `n` carries the length from here on.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::unexpected(cannot_apply(b, args));
  // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<size_t>(n) * 3, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, reinterpret_cast<const UChar*>(dst.data()), n,
              &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::unexpected(cannot_apply(b, args));
  out.resize(out_len);
  return Value::str(out);
}

// Compares bytes, with no case folding or normalisation. An empty second text is contained in
// every text. Arguments after the second are ignored.
R text_test(Builtin b, std::span<const Value> args) {
  if (args.size() < 2 || !args[0].is(ValueKind::Str) || !args[1].is(ValueKind::Str))
    return std::unexpected(cannot_apply(b, args));
  std::string_view s = args[0].as_bytes_view(), t = args[1].as_bytes_view();
  switch (b) {
    case Builtin::Includes:
      return CallResult::of_test(s.find(t) != std::string_view::npos);
    case Builtin::StartsWith:
      return CallResult::of_test(s.starts_with(t));
    default:
      return CallResult::of_test(s.ends_with(t));
  }
}

// Cannot fail: every kind has a text form, and no arguments give an empty text. Absent adds
// nothing.
V concat(std::span<const Value> args) {
  std::string out;
  for (const Value& v : args) write_value_text(v, out);
  return Value::str(out);
}

}  // namespace

std::optional<Builtin> lookup(std::string_view name) {
  // Names are at most 12 bytes; compare the length first, then the bytes.
  if (name.empty() || name.size() > 12) return std::nullopt;
  for (int i = 0; i < kBuiltinCount; ++i)
    if (kNames[i].size() == name.size() && std::memcmp(kNames[i].data(), name.data(), name.size()) == 0)
      return static_cast<Builtin>(i);
  return std::nullopt;
}

std::string_view name_of(Builtin b) { return kNames[static_cast<int>(b)]; }

// Depends on the enum keeping all predicates from Lt onward, after the functions.
bool is_predicate(Builtin b) { return b >= Builtin::Lt; }

// The outer optional says whether `b` produces a value at all; the inner result says whether the
// computation succeeded. A caller must test for nullopt first, since it means "a predicate", not a
// failure.
std::optional<QueryResult<Value>> call_scalar(Builtin b, std::span<const Value> args) {
  switch (b) {
    case Builtin::Add:
    case Builtin::Sub:
    case Builtin::Mul:
      return arith(b, args);
    case Builtin::Div:
      return divide(args);
    case Builtin::Quot:
    case Builtin::Rem:
    case Builtin::Mod:
      return integer_division(b, args);
    case Builtin::Inc:
    case Builtin::Dec:
      return step(b, args);
    case Builtin::Abs:
      return absolute(args);
    case Builtin::Min:
    case Builtin::Max:
      return extremum(b, args);
    case Builtin::Str:
      return concat(args);
    case Builtin::Count:
      return count_chars(args);
    case Builtin::Subs:
      return substring(args);
    case Builtin::UpperCase:
    case Builtin::LowerCase:
      return change_case(b, args);
    case Builtin::Identity:
      if (args.size() != 1) return std::unexpected(wrong_count(b));
      return args[0];
    default:
      return std::nullopt;
  }
}

QueryResult<CallResult> call(Builtin b, std::span<const Value> args) {
  // The first test is on the optional, the one inside on the result, so an error from a function
  // is returned here and does not fall through to the predicates.
  if (auto scalar = call_scalar(b, args)) {
    if (!*scalar) return std::unexpected(std::move(scalar->error()));
    return CallResult::of_scalar(std::move(**scalar));
  }
  switch (b) {
    case Builtin::Lt:
    case Builtin::Gt:
    case Builtin::Le:
    case Builtin::Ge:
      return chain(b, args);
    case Builtin::Eq:
    case Builtin::EqEq:
      return equality(false, args);
    case Builtin::NotEq:
    case Builtin::BangEq:
      return equality(true, args);
    case Builtin::IsOdd:
    case Builtin::IsEven:
    case Builtin::IsZero:
    case Builtin::IsPos:
    case Builtin::IsNeg:
      return number_test(b, args);
    case Builtin::IsTrue:
      // true? and false? never fail: a wrong number of arguments or a value that is not a Bool
      // just gives false.
      return CallResult::of_test(args.size() == 1 && args[0].is(ValueKind::Bool) && args[0].as_bool());
    case Builtin::IsFalse:
      return CallResult::of_test(args.size() == 1 && args[0].is(ValueKind::Bool) && !args[0].as_bool());
    case Builtin::Includes:
    case Builtin::StartsWith:
    case Builtin::EndsWith:
      return text_test(b, args);
    default:
      break;
  }
  return std::unexpected(QueryError::unsupported("unknown function or predicate " + std::string(name_of(b))));
}

QueryResult<CallResult> call(std::string_view name, std::span<const Value> args) {
  auto b = lookup(name);
  if (!b) return std::unexpected(QueryError::unsupported("unknown function or predicate " + std::string(name)));
  return call(*b, args);
}

namespace {

// The order compare_values gives two values it can compare, or nullopt
// where it fails; cheap enough for a per-row test.
std::optional<std::strong_ordering> plain_order(const Value& a, const Value& b) {
  auto x = as_number(a);
  auto y = as_number(b);
  if (x && y) {
    // Two whole numbers are compared exactly. If either is a double, both go through double, so a
    // long beyond 2^53 may be rounded first: 2^53 + 1 compares as 2^53.
    if (!x->is_double && !y->is_double) return x->i <=> y->i;
    TotalF64 xd{x->is_double ? x->d : static_cast<double>(x->i)};
    TotalF64 yd{y->is_double ? y->d : static_cast<double>(y->i)};
    // The key gives a strong ordering, which comparing raw doubles cannot, because NaN is
    // unordered there.
    return xd.key() <=> yd.key();
  }
  // Numbers of different kinds were handled above, so 1 and 1.0 compare; other values need the
  // same kind. What reaches the default below is Sealed, Absent, or a pair of refs with one at
  // 2^63 or above.
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case ValueKind::Bool:
    case ValueKind::Uuid:
    case ValueKind::Keyword:
    case ValueKind::Str:
    case ValueKind::Bytes:
      return Value::compare(a, b);
    default:
      return std::nullopt;
  }
}

}  // namespace

// Builds no error messages: nullopt means that the pair has no plain order, and leaves the outcome
// to the caller. In the shortcut for equality, -1 only stands for "different"; its sign does not
// matter, because ordering operators do not get there.
std::optional<bool> detail::quick_test_mixed(Builtin op, const Value& a, const Value& b) {
  const bool equality = op == Builtin::Eq || op == Builtin::EqEq || op == Builtin::NotEq || op == Builtin::BangEq;
  if (equality && a.kind() == b.kind() && a.kind() != ValueKind::Ref && a.kind() != ValueKind::Double &&
      a.kind() != ValueKind::Sealed && a.kind() != ValueKind::Absent) {
    // Within the other kinds that compare, equal in the query order means
    // equal payloads. (A Ref is left to the order: one at or above 2^63
    // compares with nothing.)
    return detail::satisfies(op, a == b ? 0 : -1, 0);
  }
  if (auto order = plain_order(a, b)) return detail::satisfies(op, *order);
  return std::nullopt;
}

// Sealed values are checked before anything else, so they give their own error kind, which chain
// tells apart from a type error. When both are sealed, the class of the first is reported.
QueryResult<std::strong_ordering> compare_values(const Value& a, const Value& b) {
  if (a.is(ValueKind::Sealed)) return std::unexpected(QueryError::protected_unreadable(a.as_sealed().klass));
  if (b.is(ValueKind::Sealed)) return std::unexpected(QueryError::protected_unreadable(b.as_sealed().klass));
  if (auto order = plain_order(a, b)) return *order;
  std::string msg = "cannot compare ";
  value_debug(a, msg);
  msg += " with ";
  value_debug(b, msg);
  return std::unexpected(QueryError::type(std::move(msg)));
}

// Appends to `out`. The text does not show the kind and cannot be read back reliably: the long 1
// and the double 1.0 both give "1".
void write_value_text(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case ValueKind::Long:
    case ValueKind::Instant:
      out += std::to_string(v.as_long());
      return;
    case ValueKind::Double: {
      double d = v.as_double();
      if (std::isnan(d)) {
        out += "NaN";
        return;
      }
      if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
      }
      // Shortest round-trip digits in positional notation; the largest
      // doubles need a little over 300 characters.
      char buf[400];
      // There is no exponent form: 1e21 is written out as 1 followed by 21 zeros. NaN and the
      // infinities were handled above, so only finite values get here.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, end - buf);
      return;
    }
    case ValueKind::Uuid: {
      static constexpr char kHex[] = "0123456789abcdef";
      const Uuid128& u = v.as_uuid();
      // Goes from the highest four bits to the lowest, so leading zeros are kept and the result is
      // always 32 hex digits, without hyphens.
      for (int i = 60; i >= 0; i -= 4) out.push_back(kHex[(u.hi >> i) & 0xF]);
      for (int i = 60; i >= 0; i -= 4) out.push_back(kHex[(u.lo >> i) & 0xF]);
      return;
    }
    case ValueKind::Keyword:
      out += ":kw" + std::to_string(v.as_keyword());
      return;
    case ValueKind::Str:
      out.append(v.as_bytes_view());
      return;
    case ValueKind::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string_view b = v.as_bytes_view();
      out.push_back('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        // Two hex digits per byte, unlike the decimal list of value_debug: bytes 10 and 255 give
        // [0a, ff] here and [10, 255] there.
        out.push_back(kHex[static_cast<uint8_t>(b[i]) >> 4]);
        out.push_back(kHex[static_cast<uint8_t>(b[i]) & 0xF]);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Ref:
      out += std::to_string(v.as_ref());
      return;
    case ValueKind::Sealed:
      // A fixed marker, so neither the class nor the body of the sealed value gets into the text.
      out += "#velmor/redacted";
      return;
    case ValueKind::Absent:
      return;
  }
}

std::string write_value_text(const Value& v) {
  std::string s;
  write_value_text(v, s);
  return s;
}

}  // namespace builtins
}  // namespace velmor
