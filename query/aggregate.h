// Aggregates of find elements such as (count ?x), (sum ?x) or (max 3 ?x):
// the arithmetic, the treatment of mixed and sealed values, the order of the
// values returned and the messages. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "query/error.h"

namespace velmor::aggregate {

struct AggregateValue {
  enum class Kind : uint8_t { Single, Vector, Set };
  Kind kind = Kind::Single;
  std::vector<Value> values;  // Single: exactly one
};

// `n` is the count of the counted form (name n ?x).
QueryResult<AggregateValue> apply(std::string_view name, std::optional<int64_t> n, std::span<const Value> values);
// (count ?x) of `n` values: what apply("count", nullopt, values) gives.
AggregateValue count(size_t n);

// Sorts by the query comparison (stable); with a sealed value present, by
// the total value order. Fails when two neighbours cannot be compared.
QueryResult<std::vector<Value>> sort_values(std::vector<Value> values);
// The values not equal to an earlier one, sorted with sort_values.
QueryResult<std::vector<Value>> distinct_values(std::span<const Value> values);

}  // namespace velmor::aggregate
