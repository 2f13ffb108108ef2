/*
 * Answers query, pull, datoms and stats from one database value held in memory. The public methods
 * only start static coroutines, passing a shared reference to the object; each coroutine first
 * derives its view with apply_selector, and entity positions and components are resolved against
 * that same view. Query, pull and datoms then await the shared unsealer and read data only
 * afterwards, so a bad entity position, too many components or a missing argument is reported
 * without waiting for keys. Failures surface as Invalid for positions and components, as Query for
 * parsing, binding and reading, and as Peer when the keys cannot be loaded.
 */
#include "client/local_database.h"

#include <array>
#include <limits>
#include <utility>

#include "query/parse.h"
#include "query/pull.h"
#include "query/query.h"
#include "query/scan.h"

// g++ 12 warns, wrongly, that Asio's coroutine frames are freed by a delete
// that does not match their allocation; the frame's own operator new and
// delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::client {

namespace {

ClientError invalid(std::string message) { return ClientError::invalid(std::move(message)); }

// The role of each position of an index's key.
enum class Role : uint8_t { Entity, Attribute, Value };

// Rows are picked by the numeric value of IndexKind, so their order must follow that enum; columns
// are the caller's component positions. For AVET, the components [:user/age 30] meet Attribute and
// then Value, and the entity stays unbound.
constexpr std::array<std::array<Role, 3>, 4> kRoles = {{
    {Role::Entity, Role::Attribute, Role::Value},  // EAVT
    {Role::Attribute, Role::Entity, Role::Value},  // AEVT
    {Role::Attribute, Role::Value, Role::Entity},  // AVET
    {Role::Value, Role::Attribute, Role::Entity},  // VAET
}};

constexpr size_t kMaxComponents = 3;

// Zero is accepted. The sign is tested before the cast because the id would not keep it: -1 would
// turn into a huge id instead of an error.
ClientResult<EntityId> entity_id_of_long(int64_t n) {
  if (n < 0) return std::unexpected(invalid("negative entity id"));
  return static_cast<EntityId>(n);
}

// The caller has already checked that the position is a vector. For [:user/name "ann"] the keyword
// gives the attribute id, "ann" becomes a Value of that attribute's type, and entity_by_unique
// turns the pair into an entity id. No match is an error, not an empty result.
ClientResult<EntityId> resolve_lookup_ref(const Db& db, const Edn& position) {
  auto items = position.items();
  if (items.size() != 2) return std::unexpected(invalid("lookup ref requires [attr value]"));
  std::optional<uint64_t> attr;
  // A first item that is not a keyword leaves attr empty and so gets the same error as an unknown
  // keyword; a numeric attribute id is not accepted here.
  if (items[0].is(EdnKind::Keyword)) attr = db.idents().id_of(items[0].as_keyword());
  if (!attr) return std::unexpected(invalid("unknown lookup attribute"));
  std::optional<Value> value = value_from_edn(db, items[1]);
  if (!value) return std::unexpected(invalid("bad lookup value"));
  // Coerced before the lookup so that the search uses the attribute's declared type, not the type
  // the literal happened to be read as.
  Value v = local::coerce_lookup_value(db.schema().attribute(*attr), std::move(*value));
  std::optional<EntityId> e = db.entity_by_unique(*attr, v);
  if (!e) return std::unexpected(invalid("lookup ref " + position.to_string() + " did not resolve"));
  return *e;
}

// The components of one datoms call, resolved by their roles.
struct DatomsPrefix {
  // An empty member means that the caller gave no component for that role.
  std::optional<EntityId> e;
  std::optional<EntityId> a;
  std::optional<Value> v;
};

// Walks the components in index order and stops at the first that cannot be resolved. It needs at
// most three, since roles[i] is read without a bounds check. For AEVT, [:user/age 42] sets a to
// the attribute's id and e to 42 and leaves v empty; under AVET the same two components set v
// instead, with 42 coerced to the attribute's type.
ClientResult<DatomsPrefix> resolve_components(const Db& db, IndexKind index, const std::vector<Edn>& components) {
  DatomsPrefix p;
  const auto& roles = kRoles[static_cast<size_t>(index)];
  for (size_t i = 0; i < components.size(); ++i) {
    const Edn& c = components[i];
    switch (roles[i]) {
      case Role::Entity: {
        auto e = local::resolve_entity(db, c);
        if (!e) return std::unexpected(std::move(e.error()));
        p.e = *e;
        break;
      }
      case Role::Attribute: {
        if (c.is(EdnKind::Keyword)) {
          p.a = db.idents().id_of(c.as_keyword());
          if (!p.a) return std::unexpected(invalid("unknown attribute " + c.as_keyword().display()));
        } else {
          // A long, #eid or lookup ref names the attribute by entity id.
          auto a = local::resolve_entity(db, c);
          if (!a) return std::unexpected(std::move(a.error()));
          p.a = *a;
        }
        break;
      }
      case Role::Value: {
        std::optional<Value> v = value_from_edn(db, c);
        if (!v) return std::unexpected(invalid("bad value " + c.to_string()));
        // Only an attribute named before the value decides its type, so in
        // VAET the value stays as written.
        if (p.a) {
          // An attribute given by number may have an id that the schema does not list; the value
          // then stays as written.
          if (const Attribute* attr = db.schema().attribute(*p.a)) {
            v = exec::coerce_to_attribute_type(std::move(*v), attr->value_type);
          }
        }
        p.v = std::move(*v);
        break;
      }
    }
  }
  return p;
}

}  // namespace

// ---- local ----

namespace local {

// Numbers, plain or tagged #eid, are taken as they are, with no test that the entity exists;
// keywords and lookup refs are looked up in db and fail when nothing matches.
ClientResult<EntityId> resolve_entity(const Db& db, const Edn& position) {
  switch (position.kind()) {
    case EdnKind::Long:
      return entity_id_of_long(position.as_long());
    case EdnKind::Keyword: {
      if (auto id = db.idents().id_of(position.as_keyword())) return *id;
      return std::unexpected(invalid("unknown ident " + position.as_keyword().display()));
    }
    case EdnKind::Vector:
      return resolve_lookup_ref(db, position);
    case EdnKind::Tagged:
      if (position.tag() == "eid") {
        const Edn& payload = position.tagged_value();
        if (!payload.is(EdnKind::Long)) return std::unexpected(invalid("#eid requires a long"));
        return entity_id_of_long(payload.as_long());
      }
      // Other tags leave the switch and get the general error below.
      break;
    default:
      break;
  }
  return std::unexpected(invalid("bad entity position " + position.to_string()));
}

Value coerce_lookup_value(const Attribute* attr, Value value) {
  // Null when a lookup ref's keyword has an id but names no schema attribute: resolve_lookup_ref
  // checks only the idents.
  if (!attr) return value;
  return exec::coerce_to_attribute_type(std::move(value), attr->value_type);
}

}  // namespace local

// ---- LocalDatabase ----

DbHandle LocalDatabase::new_(std::shared_ptr<UnsealerSource> client, std::string database_name, Db db) {
  return DbHandle{DbSelector::current(),
                  std::make_shared<LocalDatabase>(std::move(client), std::move(database_name), std::move(db))};
}

LocalDatabase::LocalDatabase(std::shared_ptr<UnsealerSource> client, std::string database_name, Db db)
    : db_(std::move(db)), database_name_(std::move(database_name)), client_(std::move(client)) {}

Db LocalDatabase::apply_selector(const Db& db, DbSelector selector) {
  switch (selector.kind) {
    case DbSelector::Kind::Current:
      return db;
    case DbSelector::Kind::AsOf:
      return db.as_of(selector.t());
    case DbSelector::Kind::Since:
      return db.since(selector.t());
    case DbSelector::Kind::History:
      return db.history();
    case DbSelector::Kind::AsOfInstant:
      return db.as_of_instant(selector.instant_ms());
    case DbSelector::Kind::SinceInstant:
      return db.since_instant(selector.instant_ms());
  }
  // Reached only by a kind without a case above, which then reads like Current.
  return db;
}

// Unlike the static run_ coroutines, this one holds only a plain this, so the caller must keep the
// object alive across the await; the reads do so through self.
asio::awaitable<ClientResult<std::shared_ptr<const Unsealer>>> LocalDatabase::unsealer() {
  auto loaded = co_await client_->load_unsealer();
  if (!loaded) co_return std::unexpected(ClientError::peer(std::move(loaded.error())));
  co_return std::move(*loaded);
}

// Each slot takes a reference to this object into the operation; the body
// runs when the operation is awaited.

ClientOp<QueryOutput> LocalDatabase::query(DbSelector selector, Edn query, std::vector<Edn> args,
                                           std::optional<uint64_t> fuel) {
  return run_query(shared_from_this(), selector, std::move(query), std::move(args), fuel);
}

ClientOp<Edn> LocalDatabase::pull(DbSelector selector, Edn pattern, Edn entity) {
  return run_pull(shared_from_this(), selector, std::move(pattern), std::move(entity));
}

ClientOp<std::vector<DatomRow>> LocalDatabase::datoms(DbSelector selector, IndexKind index,
                                                      std::vector<Edn> components, uint64_t limit) {
  return run_datoms(shared_from_this(), selector, index, std::move(components), limit);
}

ClientOp<DbStats> LocalDatabase::stats(DbSelector selector) { return run_stats(shared_from_this(), selector); }

ClientOp<QueryOutput> LocalDatabase::run_query(std::shared_ptr<LocalDatabase> self, DbSelector selector, Edn query,
                                               std::vector<Edn> args, std::optional<uint64_t> fuel) {
  Db selected = apply_selector(self->db_, selector);
  auto parsed = parse::parse_query(query);
  if (!parsed) co_return std::unexpected(ClientError::query(std::move(parsed.error())));

  // Every database source takes the selected value; only one may appear.
  // Every other entry takes the next argument; extra arguments are ignored.
  std::vector<QueryInput> inputs;
  inputs.reserve(parsed->inputs.size());
  bool source_bound = false;
  size_t next_arg = 0;
  // Inputs are built in the order of the :in clause. With :in $ ?name ?age and the arguments "Ann"
  // and 30, the list becomes the view, "Ann", 30; with "Ann" alone, ?age finds next_arg equal to
  // args.size() and the query fails with an arity error.
  for (const InBinding& binding : parsed->inputs) {
    if (binding.kind == InBinding::Kind::Db) {
      if (source_bound) {
        co_return std::unexpected(
            ClientError::query(QueryError::arity("the local fluent API binds a single database source")));
      }
      source_bound = true;
      inputs.push_back(QueryInput::db(selected));
    } else {
      if (next_arg == args.size()) {
        co_return std::unexpected(ClientError::query(QueryError::arity("query needs more arguments")));
      }
      inputs.push_back(QueryInput::edn(std::move(args[next_arg++])));
    }
  }
  // An :in given with no entry still receives the selected value, and the
  // engine refuses the count.
  if (parsed->inputs.empty()) inputs.push_back(QueryInput::db(selected));

  // Awaited for every query that parses and binds, so a failed key load fails even a query that
  // would meet no sealed value.
  auto unsealer = co_await self->unsealer();
  if (!unsealer) co_return std::unexpected(std::move(unsealer.error()));

  QueryOptions options;
  options.fuel = fuel;
  options.unsealer = std::move(*unsealer);
  // The namespace is spelled out because the plain name would find the member coroutine run_query,
  // not the engine.
  auto out = velmor::run_query(*parsed, inputs, options);
  if (!out) co_return std::unexpected(ClientError::query(std::move(out.error())));
  // The find spec is moved out only here, once the engine has finished with the parsed query.
  co_return QueryOutput{std::move(out->value), std::move(parsed->find)};
}

ClientOp<Edn> LocalDatabase::run_pull(std::shared_ptr<LocalDatabase> self, DbSelector selector, Edn pattern,
                                      Edn entity) {
  Db selected = apply_selector(self->db_, selector);
  // Resolved before the await, so a bad position fails at once. The pattern goes to pull::pull
  // unchecked, and its errors appear only after the keys have loaded.
  auto id = local::resolve_entity(selected, entity);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto unsealer = co_await self->unsealer();
  if (!unsealer) co_return std::unexpected(std::move(unsealer.error()));
  // The engine gets a raw pointer; the shared_ptr in this frame keeps the Unsealer alive during
  // the call.
  auto tree = pull::pull(selected, pattern, *id, unsealer->get());
  if (!tree) co_return std::unexpected(ClientError::query(std::move(tree.error())));
  co_return std::move(*tree);
}

ClientOp<std::vector<DatomRow>> LocalDatabase::run_datoms(std::shared_ptr<LocalDatabase> self, DbSelector selector,
                                                          IndexKind index, std::vector<Edn> components,
                                                          uint64_t limit) {
  Db selected = apply_selector(self->db_, selector);
  // Must come before resolve_components, which would otherwise read past the three roles of a row.
  if (components.size() > kMaxComponents) co_return std::unexpected(invalid("at most three components"));
  auto prefix = resolve_components(selected, index, components);
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  // Zero asks for no limit and becomes 2^64-1, so the callback needs a single comparison. With
  // limit 2 and datoms that are visible, hidden, visible, visible, the first and third fill the
  // rows and the fourth only ends the scan.
  const uint64_t max_rows = limit == 0 ? std::numeric_limits<uint64_t>::max() : limit;

  auto loaded = co_await self->unsealer();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Unsealer& unsealer = **loaded;

  // Points into prefix, which must therefore stay alive and unchanged until the scan is over.
  const Value* v = prefix->v ? &*prefix->v : nullptr;
  KeyBound bound = KeyBound::of(index, prefix->e, prefix->a, v);
  const Schema& schema = selected.schema();
  const KeywordInterner& interner = selected.interner();
  std::vector<DatomRow> rows;
  // The callback can only tell the scan to go on or stop, so an error leaves it through this
  // variable. A stop at the limit leaves it empty, which tells the two cases apart.
  std::optional<ClientError> failure;
  selected.for_each_datom(index, bound, [&](const Datom& d) {
    // The limit is tested before the value is opened, so no value past it
    // is ever opened.
    if (rows.size() == max_rows) return false;
    auto opened = unsealer.open(schema, interner, d.a, d.v);
    if (!opened) {
      failure = ClientError::query(QueryError::type(opened.error().message()));
      return false;
    }
    switch (opened->kind) {
      case UnsealOutcome::Kind::Visible:
        rows.push_back(DatomRow{d.e, d.a, value_to_edn(selected, opened->value), d.tx, d.added});
        return true;
      case UnsealOutcome::Kind::Hidden:
        // Hidden values produce no row and do not count against the limit.
        return true;
      case UnsealOutcome::Kind::Unreadable:
        // One unreadable value fails the whole read; unlike a hidden one, it is not skipped.
        failure = ClientError::query(QueryError::protected_unreadable(opened->klass));
        return false;
    }
    return true;
  });
  // Rows gathered before the failure are dropped, so the caller gets a complete answer or an
  // error.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return rows;
}

ClientOp<DbStats> LocalDatabase::run_stats(std::shared_ptr<LocalDatabase> self, DbSelector selector) {
  Db selected = apply_selector(self->db_, selector);
  // Counted on the selected view, not on the stored value, so the selector affects the result.
  StatsCounts counts = selected.stats_counts();
  co_return DbStats{selected.basis_t(), counts.total_datoms, counts.entity_count, counts.attribute_count};
}

}  // namespace velmor::client
