// Small databases for tests, written as EDN text: a schema map and datom
// vectors. Shared by the tests of db, query and everything above, so no test
// builds schema records by hand.
//
// The schema map goes from attribute keyword to its options:
//
//   {:type :string     ; any value type name: :long :ref :keyword :instant ...
//    :many true        ; cardinality many (default one)
//    :index true       ; an AVET entry
//    :unique :identity ; or :value
//    :component true
//    :no-history true
//    :id 7}            ; the attribute id; by default 100, 101, ... in the
//                      ; schema map's order
//
// Datoms are [e :attr value], asserted in transaction 1 by build(). Ref
// values are written as numbers and keyword values as keywords; a long
// given to an :instant or :double attribute becomes that type.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/edn.h"
#include "core/keyword.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/db.h"

namespace velmor::testing {

class DbBuilder {
 public:
  // Throws std::invalid_argument on a schema text it cannot read.
  explicit DbBuilder(std::string_view schema_text);

  // The id of the attribute named without its leading colon, "person/name".
  uint64_t attr(std::string_view name) const;

  // The value of attribute `attr_name` written as EDN.
  Value value(std::string_view attr_name, const Edn& v);

  // Adds the datoms of an EDN vector of [e :attr value] vectors.
  DbBuilder& add(std::string_view datoms_text);
  DbBuilder& add(Datom d);

  // The database after transaction 1 holding every added datom.
  Db build() const;

  Schema schema;
  Idents idents;
  KeywordInterner interner;
  std::vector<Datom> datoms;
};

}  // namespace velmor::testing
