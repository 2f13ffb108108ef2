// Pull patterns: turns one entity of a database value into a tree of EDN
// values chosen by a pattern. A pull reads only the immutable Db it is
// given and returns one Edn value or one QueryError, never a partial result.
// Any number of pulls may run at once on one Db and Unsealer.
#pragma once

#include <memory>

#include "core/edn.h"
#include "db/db.h"
#include "query/error.h"

namespace velmor {
class Unsealer;
}

namespace velmor::pull {

// Parses the whole pattern first, then pulls `entity`. Without an unsealer
// stored values are shown as stored (sealed ones redacted).
QueryResult<Edn> pull(const Db& db, const Edn& pattern, EntityId entity, const Unsealer* unsealer);

// A pattern parsed against one database, for callers that pull many
// entities with it (the query runner, once per result row).
struct PullPattern;
QueryResult<std::shared_ptr<const PullPattern>> parse_pattern(const Db& db, const Edn& pattern);
QueryResult<Edn> pull(const Db& db, const PullPattern& pattern, EntityId entity, const Unsealer* unsealer);

}  // namespace velmor::pull
