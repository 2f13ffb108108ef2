// Transaction forms: how the EDN values of transaction data become native
// values of an attribute's type (entity positions, lookup refs, tagged
// literals, plain values), and the `#velmor/sealed` form of a sealed value.
// The sealing of transaction data (peer/seal.h) walks the forms with these.
//
// Stateless functions over a database value that they only read; keywords
// met while converting values go into a caller-owned working interner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/edn.h"
#include "core/keyword.h"
#include "core/value.h"
#include "db/db.h"

namespace velmor {

// {kind, text}; renders as the kind's template with the text in place of {}:
//   BadForm            "bad transaction form: {}"
//   UnknownOp          "unknown transaction op {}"
//   UnknownAttribute   "unknown attribute {}"
//   BadEntityPosition  "bad entity position: {}"
//   BadValue           "bad value {}"
struct TxFormError {
  enum class Kind : uint8_t { BadForm = 0, UnknownOp = 1, UnknownAttribute = 2, BadEntityPosition = 3, BadValue = 4 };
  Kind kind = Kind::BadForm;
  std::string text;

  std::string message() const;
  friend bool operator==(const TxFormError&, const TxFormError&) = default;
};

// The EDN form of a sealed value: the tag "velmor/sealed" around the map
// {:body "<hex>", :class n, :epoch n, :vtype :db.type/<name>}.
struct SealedForm {
  static constexpr std::string_view kTag = "velmor/sealed";
  // :class is capped at 2^63 - 1, the largest Long.
  static Edn build(const Sealed& sealed);
  // The Map inside the tag. A missing key or a value of another shape gives
  // nothing; extra keys are ignored.
  static std::optional<Sealed> parse(const Edn& map);
};

namespace tx_form {

// The outcomes of an entity position other than a failure.
struct Resolved {
  EntityId id = 0;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct Tempid {
  std::string text;
  friend bool operator==(const Tempid&, const Tempid&) = default;
};
struct LookupRef {
  EntityId attribute = 0;
  Value value;
  friend bool operator==(const LookupRef&, const LookupRef&) = default;
};
using EntityPosition = std::variant<Resolved, Tempid, LookupRef>;

// The tempid that :db/current-tx stands for.
inline constexpr std::string_view kCurrentTxTempid = "velmor.tx";

// A Value of attribute a's type for the EDN value x.
std::expected<Value, TxFormError> value_for_attribute(const Db& db, KeywordInterner& interner, EntityId a,
                                                      const Edn& x);
std::expected<EntityPosition, TxFormError> resolve_entity(const Db& db, const Edn& x);
std::expected<EntityId, TxFormError> resolve_attribute(const Idents& idents, const Edn& x);
// Nothing when x has no native form. Keywords the interner lacks are
// entered into it (KeywordInterner::insert).
std::optional<Value> edn_to_typed(const Edn& x, KeywordInterner& interner);
// A Long standing for a Double, an Instant or (when not negative) a Ref
// becomes one; everything else is returned unchanged.
Value coerce_value(const Value& v, ValueType declared);
// Pairs of hex digits of either case; a pair "+d" reads as the digit d.
// Odd length or any other pair gives nothing.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace tx_form
}  // namespace velmor
