// Pull patterns: turns one entity of a database value into a tree of EDN
// values chosen by a pattern. A pull reads only the immutable Db it is
// given and returns one Edn value or one QueryError, never a partial result.
// Any number of pulls may run at once on one Db and Unsealer.
//
// A pull's result is bounded, since recursive patterns over a long chain or
// a wide graph of references could otherwise nest or grow without end:
//   - its nesting (collections and tags, the result map itself counting as
//     one level) never exceeds the `max_nesting` given, kMaxEdnDepth by
//     default, so the result is always safe to print, compare and release
//     (each of which recurses once per level);
//   - it holds at most kMaxPullValues map entries and vector elements in
//     all, which also bounds the number of entities read.
// A pull that would pass either bound fails with QueryError::Unsupported.
#pragma once

#include <cstdint>
#include <memory>

#include "core/edn.h"
#include "db/db.h"
#include "query/error.h"

namespace velmor {
class Unsealer;
}

namespace velmor::pull {

inline constexpr uint64_t kMaxPullValues = 1'000'000;

// Parses the whole pattern first (a bad pattern fails before the database
// is read), then pulls `entity`. Without an unsealer stored values are
// shown as stored (sealed ones redacted).
QueryResult<Edn> pull(const Db& db, const Edn& pattern, EntityId entity, const Unsealer* unsealer);

// A pattern parsed against one database, for callers that pull many
// entities with it (the query runner, once per result row). It holds
// attribute ids and schema facts of that database, so it is used with that
// database only. Immutable; may be shared between threads.
struct PullPattern;
QueryResult<std::shared_ptr<const PullPattern>> parse_pattern(const Db& db, const Edn& pattern);
// `max_nesting` lets a caller that wraps the result in collections of its
// own keep the whole value within kMaxEdnDepth.
QueryResult<Edn> pull(const Db& db, const PullPattern& pattern, EntityId entity, const Unsealer* unsealer,
                      int max_nesting = kMaxEdnDepth);

// Pulls many entities from one database, as the query runner does for its
// result rows: each pull gives what `pull` gives, while the working space
// and the per-pattern lookups (wildcard specs, lowered recursion depths)
// are made once and reused. One thread at a time.
class Puller;
class Session {
 public:
  Session(const Db& db, const Unsealer* unsealer, int max_nesting = kMaxEdnDepth);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  QueryResult<Edn> pull(const PullPattern& pattern, EntityId entity);

 private:
  std::unique_ptr<Puller> puller_;
};

}  // namespace velmor::pull
