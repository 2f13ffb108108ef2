/*
 * Answers Query, Pull, Datoms and DbStats calls from the fake transactor's log by running the
 * product's own engine on it. Each read function parses its request, takes the database value from
 * the fake once and narrows it with select(), so a whole answer comes from one basis even while
 * others commit. The result is a Script of reply steps, or a single INVALID_ARGUMENT status from
 * failed(). serve_reads_from_log() connects these functions to the server and adds the token
 * check, so the functions themselves know nothing of calls.
 */
#include "tests/support/link/reads/log_reads.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/datom_key.h"
#include "core/wire.h"
#include "db/indexes.h"
#include "query/parse.h"
#include "query/pull.h"
#include "query/query.h"
#include "query/scan.h"
#include "tests/support/core/wire_encoders.h"
#include "tests/support/link/replies.h"
#include "tests/support/link/velmor.pb.h"

namespace velmor::testing::link {

namespace {

template <class T>
using Read = std::expected<T, std::string>;

Script failed(std::string text) { return {Step::status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text))}; }

// A request without a view gets the database as it is. Later steps resolve idents and lookup refs
// in the value returned here, so they follow the chosen view too.
Db select(const Db& db, const v1::DatabaseSelector& sel) {
  switch (sel.view_case()) {
    case v1::DatabaseSelector::kAsOf:
      return db.as_of(sel.as_of());
    case v1::DatabaseSelector::kSince:
      return db.since(sel.since());
    case v1::DatabaseSelector::kHistory:
      return db.history();
    case v1::DatabaseSelector::kAsOfInstant:
      return db.as_of_instant(sel.as_of_instant());
    case v1::DatabaseSelector::kSinceInstant:
      return db.since_instant(sel.since_instant());
    case v1::DatabaseSelector::VIEW_NOT_SET:
      break;
  }
  return db;
}

// A bytes field holding one wire Edn value; empty bytes read as `empty`.
Read<Edn> edn_field(const std::string& bytes, const char* what, std::optional<Edn> empty = std::nullopt) {
  // The default applies just when the caller gave one. Without it, empty bytes go to the decoder
  // like any others.
  if (bytes.empty() && empty) return *empty;
  auto v = wire::decode_value(bytes);
  if (!v) return std::unexpected(std::string(what) + ": " + v.error().message());
  return *v;
}

// Converts a value to the type its attribute declares, so that it can match stored values. With no
// attribute, or one the schema does not know, the value comes back unchanged.
Value typed_for(const Db& db, std::optional<EntityId> a, Value v) {
  if (!a) return v;
  const Attribute* attr = db.schema().attribute(*a);
  return attr ? exec::coerce_to_attribute_type(std::move(v), attr->value_type) : v;
}

// Accepts a non-negative integer, the same under the tag eid, an ident keyword, or a two-item
// lookup ref of keyword and value. A plain number is not checked for existence. A negative number
// matches no case and ends in the last error.
Read<EntityId> entity_of(const Db& db, const Edn& x) {
  if (x.is(EdnKind::Long) && x.as_long() >= 0) return static_cast<EntityId>(x.as_long());
  if (x.is(EdnKind::Tagged) && x.tag() == "eid" && x.tagged_value().is(EdnKind::Long) &&
      x.tagged_value().as_long() >= 0) {
    return static_cast<EntityId>(x.tagged_value().as_long());
  }
  if (x.is(EdnKind::Keyword)) {
    if (auto id = db.idents().id_of(x.as_keyword())) return *id;
    return std::unexpected("unknown ident " + x.as_keyword().display());
  }
  if (x.is(EdnKind::Vector) && x.items().size() == 2 && x.items()[0].is(EdnKind::Keyword)) {
    auto a = db.idents().id_of(x.items()[0].as_keyword());
    auto v = value_from_edn(db, x.items()[1]);
    // An unknown attribute, an unreadable value and a lookup without a match all end in the same
    // "did not resolve" error.
    if (a && v) {
      if (auto e = db.entity_by_unique(*a, typed_for(db, a, *v))) return *e;
    }
    return std::unexpected("lookup ref " + x.to_string() + " did not resolve");
  }
  return std::unexpected("bad entity position " + x.to_string());
}

Script query(const FakeTransactor& fake, std::string_view request) {
  v1::QueryRequest req;
  if (!req.ParseFromString(std::string(request)) || req.selectors_size() == 0) return failed("malformed QueryRequest");
  // The first selector serves every database input of the query.
  Db db = select(fake.db(), req.selectors(0));
  auto q = edn_field(req.query(), "query");
  if (!q) return failed(q.error());
  auto args = edn_field(req.inputs(), "inputs", Edn::vector({}));
  if (!args) return failed(args.error());
  auto parsed = parse::parse_query(*q);
  if (!parsed) return failed(parsed.error().message());
  std::vector<QueryInput> inputs;
  size_t next_arg = 0;
  auto arg_items = args->items();
  // The request carries the inputs without the databases, so they are merged back in the order the
  // query declares. For a database followed by two variables and the inputs [1 2], the engine gets
  // database, 1, 2. With too few inputs nothing is added for the missing ones.
  for (const InBinding& in : parsed->inputs) {
    if (in.kind == InBinding::Kind::Db) {
      inputs.push_back(QueryInput::db(db));
    } else if (next_arg < arg_items.size()) {
      inputs.push_back(QueryInput::edn(arg_items[next_arg++]));
    }
  }
  // Surplus inputs make the engine report the arity.
  while (next_arg < arg_items.size()) inputs.push_back(QueryInput::edn(arg_items[next_arg++]));
  QueryOptions options;
  // A fuel of 0 counts as not set and keeps the engine's default.
  if (req.fuel() != 0) options.fuel = req.fuel();
  auto result = run_query(*parsed, inputs, options);
  if (!result) return failed(result.error().message());

  const FindSpec::Kind kind = parsed->find.kind;
  // Tuple and scalar results are one value, so they go out whole as a single, final chunk.
  if (kind == FindSpec::Kind::Tuple || kind == FindSpec::Kind::Scalar) {
    return {query_chunk(kind == FindSpec::Kind::Tuple ? 3 : 4, result->value, true)};
  }
  const int32_t shape = kind == FindSpec::Kind::Coll ? 2 : 1;
  auto rows = result->value.items();
  Script script;
  // The `i == 0` test lets an empty result send one empty chunk marked as last. If the chunk size
  // were 100, 250 rows would go out as 100, 100 and 50 with the mark on the third, and 200 rows as
  // two chunks with no empty one after them.
  for (size_t i = 0; i < rows.size() || i == 0; i += kRowsPerChunk) {
    size_t end = std::min(rows.size(), i + kRowsPerChunk);
    std::vector<Edn> part(rows.begin() + static_cast<ptrdiff_t>(std::min(i, rows.size())),
                          rows.begin() + static_cast<ptrdiff_t>(end));
    script.push_back(query_chunk(shape, Edn::vector(std::move(part)), end == rows.size()));
  }
  return script;
}

Script pull_entity(const FakeTransactor& fake, std::string_view request) {
  v1::PullRequest req;
  if (!req.ParseFromString(std::string(request))) return failed("malformed PullRequest");
  Db db = select(fake.db(), req.selector());
  auto pattern = edn_field(req.pattern(), "pattern");
  if (!pattern) return failed(pattern.error());
  auto position = edn_field(req.entity(), "entity");
  if (!position) return failed(position.error());
  // The position is resolved before the pull, so an unknown ident or lookup ref is an error and
  // not an empty result.
  auto e = entity_of(db, *position);
  if (!e) return failed(e.error());
  auto result = pull::pull(db, *pattern, *e, nullptr);
  if (!result) return failed(result.error().message());
  return {pull_reply(*result)};
}

Script datoms(const FakeTransactor& fake, std::string_view request) {
  v1::DatomsRequest req;
  if (!req.ParseFromString(std::string(request))) return failed("malformed DatomsRequest");
  Db db = select(fake.db(), req.selector());
  auto kind = index_kind_from_name(req.index());
  if (!kind) return failed("unknown index " + req.index());
  auto components = edn_field(req.components(), "components", Edn::vector({}));
  if (!components) return failed(components.error());
  enum class Role { E, A, V };
  // The row is chosen by the numeric value of the index kind, so the rows must stay in the order
  // of that enum. The column gives the role of each component: in the third row, two components
  // are read as attribute and then value, and the entity stays open.
  static constexpr std::array<std::array<Role, 3>, 4> kRoles = {{{Role::E, Role::A, Role::V},
                                                                 {Role::A, Role::E, Role::V},
                                                                 {Role::A, Role::V, Role::E},
                                                                 {Role::V, Role::A, Role::E}}};
  auto items = components->items();
  // Each row has three roles, so this also keeps the lookup below within the array.
  if (items.size() > 3) return failed("at most three components");
  std::optional<EntityId> e, a;
  std::optional<Value> v;
  for (size_t i = 0; i < items.size(); ++i) {
    switch (kRoles[static_cast<size_t>(*kind)][i]) {
      case Role::E:
      case Role::A: {
        auto id = entity_of(db, items[i]);
        if (!id) return failed(id.error());
        (kRoles[static_cast<size_t>(*kind)][i] == Role::E ? e : a) = *id;
        break;
      }
      case Role::V: {
        auto value = value_from_edn(db, items[i]);
        if (!value) return failed("bad value " + items[i].to_string());
        // An attribute given before the value is already in `a` and decides its type.
        v = typed_for(db, a, *value);
        break;
      }
    }
  }
  const uint64_t limit = req.limit() == 0 ? std::numeric_limits<uint64_t>::max() : req.limit();
  std::vector<Datom> found;
  // The components given bound the scan, and those left out stay open. `v` is passed by address
  // and lives until the scan returns.
  db.for_each_datom(*kind, KeyBound::of(*kind, e, a, v ? &*v : nullptr), [&](const Datom& d) {
    // Tested before adding: with a limit of 2, the third datom stops the scan and is not kept.
    if (found.size() == limit) return false;
    found.push_back(d);
    return true;
  });
  Script script;
  // Chunked like the query rows, so an empty result also sends one final chunk.
  for (size_t i = 0; i < found.size() || i == 0; i += kRowsPerChunk) {
    size_t end = std::min(found.size(), i + kRowsPerChunk);
    std::span<const Datom> part(found.data() + std::min(i, found.size()), found.data() + end);
    script.push_back(datom_chunk(part, &db.interner(), end == found.size()));
  }
  return script;
}

Script db_stats(const FakeTransactor& fake, std::string_view request) {
  v1::DbStatsRequest req;
  if (!req.ParseFromString(std::string(request))) return failed("malformed DbStatsRequest");
  Db db = select(fake.db(), req.selector());
  // The counts are taken from the selected view, not from the whole log.
  StatsCounts counts = db.stats_counts();
  return {db_stats_reply(db.basis_t(), counts.total_datoms, counts.entity_count, counts.attribute_count)};
}

}  // namespace

// Call this once the fake has started. The handlers keep a reference to `fake`, which must outlive
// its server's calls.
void serve_reads_from_log(FakeTransactor& fake) {
  auto install = [&fake](std::string_view method, Script (*read)(const FakeTransactor&, std::string_view)) {
    // `install` is gone when this function returns, so the handler takes the function pointer by
    // value.
    fake.server().set_handler(method, [&fake, read](const std::shared_ptr<Call>& call) {
      if (!fake.authorized(call)) return;
      // A failed read also passes through here, as a script holding just the status.
      call->send_all(read(fake, call->info().request));
      call->close();
    });
  };
  install(kPeerServerQuery, query);
  install(kPeerServerPull, pull_entity);
  install(kPeerServerDatoms, datoms);
  install(kPeerServerDbStats, db_stats);
}

}  // namespace velmor::testing::link
