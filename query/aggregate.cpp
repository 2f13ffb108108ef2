/*
 * Computes one aggregate over a group's values, chosen by name in apply(). That function first
 * refuses sealed values for the aggregates that must read them, then checks whether a count
 * argument fits the name, and only then calls the helper that does the work. distinct_values and
 * sort_values are the shared base: the counted forms and both distinct aggregates go through the
 * first, the median through the second. Failures come back as a QueryError in the result, and no
 * state is kept between calls.
 */
#include "query/aggregate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "query/builtins.h"

namespace velmor::aggregate {
namespace {

using R = QueryResult<AggregateValue>;

AggregateValue single(Value v) { return AggregateValue{AggregateValue::Kind::Single, {std::move(v)}}; }

std::string unknown_message(std::string_view name) { return "unknown aggregate (" + std::string(name) + " \u2026)"; }

// Names the aggregates that compare or add up the values and so cannot work on sealed ones. The
// rest, such as count and distinct, accept them.
bool checks_sealed(std::string_view name) {
  return name == "min" || name == "max" || name == "sum" || name == "avg" || name == "median" ||
         name == "variance" || name == "stddev";
}

// The values as doubles, in order: Longs converted, Doubles as they are.
QueryResult<std::vector<double>> as_doubles(std::span<const Value> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    if (v.is(ValueKind::Long)) {
      out.push_back(static_cast<double>(v.as_long()));
    } else if (v.is(ValueKind::Double)) {
      out.push_back(v.as_double());
    } else {
      // A single value that is not a number fails the whole aggregate; none are skipped.
      return std::unexpected(QueryError::type("aggregate requires numbers"));
    }
  }
  return out;
}

// Negative zero is the true neutral element of floating-point addition: -0.0 plus -0.0 stays -0.0,
// whereas a start at 0.0 would lose the sign.
double sum_from_negative_zero(const std::vector<double>& xs) {
  double s = -0.0;
  for (double x : xs) s += x;
  return s;
}

// Longs and doubles are added up separately and joined at the end, so the longs stay exact until
// then. For 1, 2.5 and 2, li is 3 and ld is 2.5, giving 5.5. No values give the Long 0.
R sum(std::span<const Value> values) {
  int64_t li = 0;
  double ld = 0.0;
  bool saw_double = false;
  for (const Value& v : values) {
    if (v.is(ValueKind::Long)) {
      // The running total is checked, not just the final one: the largest int64 followed by 1 and
      // -1 fails, although the exact sum would fit.
      if (__builtin_add_overflow(li, v.as_long(), &li)) return std::unexpected(QueryError::type("sum overflowed"));
    } else if (v.is(ValueKind::Double)) {
      ld += v.as_double();
      saw_double = true;
    } else {
      return std::unexpected(QueryError::type("sum requires numbers"));
    }
  }
  if (!saw_double) return single(Value::long_(li));
  // One double is enough to make the result a double, even if it is zero: 1 and 0.0 give 1.0.
  return single(Value::double_(static_cast<double>(li) + ld));
}

// Population variance, dividing by the number of values and not by one less. For 2, 4 and 6 the
// mean is 4, the squares add up to 8 and the variance is 8/3, about 2.67; stddev is its root,
// about 1.63.
R spread(std::string_view name, std::span<const Value> values) {
  if (values.empty()) return std::unexpected(QueryError::type(std::string(name) + " of no values"));
  auto xs = as_doubles(values);
  if (!xs) return std::unexpected(xs.error());
  double k = static_cast<double>(xs->size());
  double mean = sum_from_negative_zero(*xs) / k;
  double sq = -0.0;
  for (double x : *xs) sq += (x - mean) * (x - mean);
  double variance = sq / k;
  return single(Value::double_(name == "variance" ? variance : std::sqrt(variance)));
}

R extremum(std::string_view name, std::span<const Value> values) {
  if (values.empty()) return std::unexpected(QueryError::type(std::string(name) + " of no values"));
  const bool least = name == "min";
  // Starts from the first value and replaces it only on a strict improvement, so among equal
  // values the earliest wins. A single value is returned without any comparison.
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    const Value& x = values[i];
    const Value& y = values[best];
    // Two longs compare as the numbers they are, as compare_values has it.
    if (x.is(ValueKind::Long) && y.is(ValueKind::Long)) {
      if (least ? x.as_long() < y.as_long() : x.as_long() > y.as_long()) best = i;
      continue;
    }
    auto c = builtins::compare_values(x, y);
    if (!c) return std::unexpected(c.error());
    if (least ? *c < 0 : *c > 0) best = i;
  }
  return single(values[best]);
}

// Returns up to n distinct values in ascending order. With 3, 1, 3, 2 and n = 2, the distinct
// values are 1, 2, 3; max takes 2, 3 from the end, and other names take 1, 2 from the front.
R counted(std::string_view name, int64_t n, std::span<const Value> values) {
  if (n < 0)
    return std::unexpected(QueryError::arity("(" + std::string(name) + " n ?x) requires a positive count"));
  auto distinct = distinct_values(values);
  if (!distinct) return std::unexpected(distinct.error());
  // Limits n to the number of distinct values, which keeps the iterator arithmetic below in range.
  // The cast to unsigned is valid because negative counts have already been refused.
  size_t m = std::min<uint64_t>(static_cast<uint64_t>(n), distinct->size());
  std::vector<Value> kept;
  if (name == "max") {
    kept.assign(distinct->end() - static_cast<ptrdiff_t>(m), distinct->end());
  } else {
    kept.assign(distinct->begin(), distinct->begin() + static_cast<ptrdiff_t>(m));
  }
  return AggregateValue{AggregateValue::Kind::Vector, std::move(kept)};
}

}  // namespace

QueryResult<std::vector<Value>> sort_values(std::vector<Value> values) {
  // One sealed value switches the whole sort to Value::lt, which returns no error, so mixed kinds
  // do not fail on this path.
  bool sealed = std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is(ValueKind::Sealed); });
  if (sealed) {
    std::stable_sort(values.begin(), values.end(), Value::lt);
    return values;
  }
  // Neighbours comparable means all comparable: the comparable kinds fall
  // into classes (numbers, booleans, uuids, keywords, texts, bytes).
  // Values already in order (as a group's values mostly come) are what the
  // stable sort would leave.
  bool ordered = true;
  // The loop goes on after finding a pair out of order, because each remaining pair must still be
  // checked for comparability before the sort.
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    auto c = builtins::compare_values(values[i], values[i + 1]);
    if (!c) return std::unexpected(c.error());
    ordered = ordered && *c <= 0;
  }
  if (ordered) return values;
  // The comparator dereferences the result unchecked, relying on the loop above having returned
  // already if the values do not compare.
  std::stable_sort(values.begin(), values.end(),
                   [](const Value& a, const Value& b) { return *builtins::compare_values(a, b) < 0; });
  return values;
}

QueryResult<std::vector<Value>> distinct_values(std::span<const Value> values) {
  // Values in strictly ascending order are distinct and sorted already.
  // (Equal values compare equal; a pair that does not compare leaves the
  // failure to the sort below, which names the pair it meets.)
  bool ascending = true;
  // Stops at the first pair that is equal, descending or not comparable. Empty and one-element
  // inputs never enter the loop and count as ascending.
  for (size_t i = 0; i + 1 < values.size() && ascending; ++i) {
    auto c = builtins::compare_values(values[i], values[i + 1]);
    ascending = c && *c < 0;
  }
  if (ascending) return std::vector<Value>(values.begin(), values.end());
  // Keeps the first of each set of equal values, then sorts what is left, so the result does not
  // depend on having sorted input.
  absl::flat_hash_set<Value, ValueHash> seen;
  std::vector<Value> kept;
  for (const Value& v : values)
    if (seen.insert(v).second) kept.push_back(v);
  return sort_values(std::move(kept));
}

AggregateValue count(size_t n) { return single(Value::long_(static_cast<int64_t>(n))); }

// The sealed check comes before the check of name and count, so a sealed value is reported first
// even if the count argument is wrong too.
QueryResult<AggregateValue> apply(std::string_view name, std::optional<int64_t> n, std::span<const Value> values) {
  if (checks_sealed(name)) {
    for (const Value& v : values)
      if (v.is(ValueKind::Sealed)) return std::unexpected(QueryError::protected_unreadable(v.as_sealed().klass));
  }
  bool takes_count = name == "min" || name == "max" || name == "sample";
  // Only min, max and sample take a count, and sample cannot do without one; a wrong combination
  // is reported like an unknown name.
  if ((n && !takes_count) || (!n && name == "sample")) return std::unexpected(QueryError::unsupported(unknown_message(name)));
  if (n) return counted(name, *n, values);
  if (name == "count") return count(values.size());
  // Goes through the sorting of distinct_values, so unsealed values of kinds that do not compare
  // fail here, whereas plain count accepts anything.
  if (name == "count-distinct") {
    auto d = distinct_values(values);
    if (!d) return std::unexpected(d.error());
    return single(Value::long_(static_cast<int64_t>(d->size())));
  }
  if (name == "distinct") {
    auto d = distinct_values(values);
    if (!d) return std::unexpected(d.error());
    return AggregateValue{AggregateValue::Kind::Set, std::move(*d)};
  }
  if (name == "sum") return sum(values);
  if (name == "avg") {
    // Refused because there is nothing to divide by, unlike sum, which returns 0 for no values.
    if (values.empty()) return std::unexpected(QueryError::type("avg of no values"));
    auto xs = as_doubles(values);
    if (!xs) return std::unexpected(xs.error());
    return single(Value::double_(sum_from_negative_zero(*xs) / static_cast<double>(xs->size())));
  }
  if (name == "median") {
    if (values.empty()) return std::unexpected(QueryError::type("median of no values"));
    auto sorted = sort_values(std::vector<Value>(values.begin(), values.end()));
    if (!sorted) return std::unexpected(sorted.error());
    // Takes the lower of the two middle values instead of averaging them: for 1, 2, 3, 4 the index
    // is (4 - 1) / 2 = 1, which gives 2. The result is thus one of the input values, and the
    // median also works for kinds that are not numbers.
    return single((*sorted)[(sorted->size() - 1) / 2]);
  }
  if (name == "variance" || name == "stddev") return spread(name, values);
  if (name == "min" || name == "max") return extremum(name, values);
  return std::unexpected(QueryError::unsupported(unknown_message(name)));
}

}  // namespace velmor::aggregate
