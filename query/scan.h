// Data-pattern scans and the operations on values that every join shares.
//
// scan_pattern matches one data pattern against every row of a relation:
// per row it resolves the five positions, picks the index and key prefix
// that narrow the walk most, walks the entries under that prefix spending
// one unit of fuel per datom taken, opens protected values through the
// run's Unsealer, and emits the row extended with the bindings of every
// matching datom. The fuel and step counts are exact and observable, so the
// walk is always the one the index choice names, entry by entry.
//
// Runs on the query's thread and changes only its EvalContext.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/edn.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/db.h"
#include "query/compiled.h"
#include "query/context.h"
#include "query/error.h"
#include "query/relation.h"

namespace velmor::exec {

// The equality of joins: the value equality, plus a Long equal to an
// Instant with the same number and to a Ref with the same non-negative
// number.
bool values_equal(const Value& x, const Value& y);
// values_equal(Ref(id), x) without building the Ref.
inline bool id_equals(EntityId id, const Value& x) {
  if (x.is(ValueKind::Ref)) return x.as_ref() == id;
  if (x.is(ValueKind::Long)) return x.as_long() >= 0 && static_cast<uint64_t>(x.as_long()) == id;
  return false;
}

// A Long becomes a Double, an Instant or (when not negative) a Ref for an
// attribute of that type; everything else stays as it is.
Value coerce_to_attribute_type(Value v, ValueType type);
// coerce_to_attribute_type to the attribute's type when an attribute is
// given, else the value unchanged.
Value coerce_constant(const Attribute* attr, Value v);

// The entity a constant names: a non-negative Long, #eid/#tx, an ident
// keyword or a lookup ref [attribute value]; nothing for anything else.
// Fails only for a lookup ref whose attribute keyword is no ident.
QueryResult<std::optional<EntityId>> resolve_entity_constant(const Db& db, const Edn& constant);

struct ResolvedPosition {
  enum class Kind : uint8_t { Free, Fixed, NoMatch };
  Kind kind = Kind::Free;
  VarId var = kNoVar;  // Free: the variable to bind, kNoVar for a blank
  Value value;         // Fixed

  static ResolvedPosition free(VarId v) { return {Kind::Free, v, Value()}; }
  static ResolvedPosition fixed(Value v) { return {Kind::Fixed, kNoVar, std::move(v)}; }
  static ResolvedPosition no_match() { return {Kind::NoMatch, kNoVar, Value()}; }
};

// Resolves one position of a pattern against a row. `attribute` is the
// row's resolved attribute id, used (only in the value role) to coerce the
// value to the attribute's type.
QueryResult<ResolvedPosition> resolve_position(const Db& db, std::span<const Value> row, const CTerm& term,
                                               Role role, std::optional<EntityId> attribute);

// One attribute's datoms grouped by entity, kept in the indexes' derived
// cache once built. Immutable; may be shared between threads.
struct EntityGroups;
// The datoms of entity e under the groups' attribute: exactly the entries
// an EAVT walk under E A visits, in the same order.
std::span<const Datom> entity_group(const EntityGroups& groups, EntityId e);
// Readers add their probes to the tally below in batches of this many, so
// the shared tally is seldom touched.
inline constexpr uint64_t kProbeTallyBatch = 64;
// For readers that probe one attribute entity by entity across many rows
// and runs (pulls, a query's scans): adds `probes` tree probes of `attr` to
// a tally kept with db's indexes, and returns the attribute's groups when
// they are built, or (with `may_build`) once the tallied probes would have
// paid for reading the attribute whole; nullptr while probing the tree
// stays cheaper.
std::shared_ptr<const EntityGroups> probed_entity_groups(const Db& db, EntityId attr, uint64_t probes,
                                                         bool may_build);

// One attribute's datoms grouped by value, kept beside its entity groups.
// Immutable; may be shared between threads.
struct ValueGroups;
// The datoms of the groups' attribute whose value is v: exactly the
// entries a VAET walk under V A visits, in the same order.
std::span<const Datom> value_group(const ValueGroups& groups, const Value& v);
// probed_entity_groups for readers probing one attribute value by value.
std::shared_ptr<const ValueGroups> probed_value_groups(const Db& db, EntityId attr, uint64_t probes, bool may_build);

// Consumes `rel`; the output rows are grouped by input row, in input order,
// each group in index key order.
QueryResult<Relation> scan_pattern(EvalContext& ctx, const CClause& pattern, Relation rel);

class ValueHolders;

// A pattern [?e attribute value] with the attribute and value constant,
// tested on rows that each bind ?e to a reference: a row matches once when
// its entity holds the value, as scanning the row would find (outside
// history a fact has one datom), taking that datom's step. Prepared only
// where scan_pattern, given the same rows, would probe them through the
// value's holders; otherwise the pattern is scanned as usual.
class HeldTest {
 public:
  static std::unique_ptr<HeldTest> prepare(EvalContext& ctx, const CClause& pattern, const Relation& rel);
  ~HeldTest();
  // Marks kept[r] for each row of `rel` whose entity holds the value,
  // spending one step for each, in row order.
  QueryResult<void> mark(EvalContext& ctx, const Relation& rel, std::vector<uint8_t>& kept) const;

 private:
  HeldTest(VarId entity_var, std::unique_ptr<ValueHolders> holders);
  VarId entity_var_;
  std::unique_ptr<ValueHolders> holders_;
};

}  // namespace velmor::exec
