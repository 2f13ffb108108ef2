// Conversions between Edn and the native Value of a datom.
//
// value_from_edn accepts only the forms that name a native value and answers
// nothing for everything else; value_to_edn has a form for every value and
// shows a sealed value as a redacted placeholder (it never opens anything).
// Neither fails and neither changes the tables it reads; both may run on
// any number of threads at once over shared tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/edn.h"
#include "core/keyword.h"
#include "core/value.h"

namespace velmor {

// Keywords get their id from `interner` (lookup only, nothing is interned);
// without an interner, or for a keyword it lacks, the id is
// kUnknownKeywordId, which no datom holds.
std::optional<Value> value_from_edn(const KeywordInterner* interner, const Edn& edn);

// `interner` resolves keyword ids; `idents` names the class of a sealed
// value. An Absent value (an unbound query column) becomes Nil.
Edn value_to_edn(const KeywordInterner& interner, const Idents& idents, const Value& value);

// The "velmor/redacted" placeholder of a sealed value: its class (ident
// keyword, or the id as a saturated long) and its value type.
Edn redacted_placeholder(const Idents& idents, const Sealed& sealed);

// A uuid text: an optional "+", then one or more hex digits of either case
// (no hyphens, braces or spaces) whose number fits in 128 bits; leading
// zeros are allowed in any number.
std::optional<Uuid128> parse_uuid_text(std::string_view text);
// Exactly 32 lower-case hex digits, zero-padded on the left.
void format_uuid_text(const Uuid128& u, std::string& out);

}  // namespace velmor
