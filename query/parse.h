// The query parser: turns a query given as an Edn value (map or vector form)
// into a ParsedQuery, and one clause form or rule definition into a Clause
// or RuleDef. Parsing is pure: it reads no database and keeps no state, so it
// may run on any thread.
#pragma once

#include <set>
#include <string>

#include "core/edn.h"
#include "query/ast.h"
#include "query/error.h"

namespace velmor::parse {

// How deep not/not-join/or/or-join/and bodies may nest inside one another.
// Deeper clauses fail to parse, so evaluation, which recurses once per
// level, has a known bound on its stack use.
inline constexpr int kMaxClauseNesting = 64;

QueryResult<ParsedQuery> parse_query(const Edn& query);
QueryResult<Clause> parse_clause(const Edn& form);
QueryResult<RuleDef> parse_rule(const Edn& form);

// The variables a clause counts as binding.
std::set<std::string> clause_bound_vars(const Clause& clause);

// Vocabulary of the forms, shared with the runner.
bool is_variable(const Edn& e);
bool is_blank(const Edn& e);
bool is_source(const Edn& e);
Term parse_term(const Edn& e);

}  // namespace velmor::parse
