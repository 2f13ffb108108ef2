// Queries from outside text: the input is EDN text [query args], where args
// is a vector of the non-database inputs in :in order. Parsing and running
// must fail cleanly or give a result, whatever the query asks of a small
// persons database; a fuel budget bounds each run.
#include <cstdint>
#include <string_view>

#include "query/tests/fixture.h"

namespace {

using namespace velmor;

const Db& people() {
  static const Db* db = [] {
    testing::DbBuilder b(R"({
      :person/name    {:type :string :index true}
      :person/age     {:type :long :index true}
      :person/id      {:type :long :unique :identity}
      :person/email   {:type :string :unique :value}
      :person/tag     {:type :keyword :many true}
      :person/friend  {:type :ref :many true}
      :person/manager {:type :ref}
      :person/part    {:type :ref :many true :component true}
      :person/score   {:type :double}
      :person/banned  {:type :boolean}
      :person/born    {:type :instant}
      :person/key     {:type :uuid}
      :person/blob    {:type :bytes}
    })");
    b.add(R"([
      [1 :person/name "Ivan"] [1 :person/age 42] [1 :person/id 1] [1 :person/email "i@x"]
      [1 :person/tag :a] [1 :person/tag :b] [1 :person/friend 2] [1 :person/friend 3] [1 :person/part 5]
      [1 :person/score 1.5] [1 :person/born 1000] [1 :person/banned false]
      [2 :person/name "Petr"] [2 :person/age 30] [2 :person/id 2] [2 :person/manager 1] [2 :person/friend 1]
      [3 :person/name "Oleg"] [3 :person/age 42] [3 :person/id 3] [3 :person/manager 2] [3 :person/tag :a]
      [4 :person/name "Ivan"] [4 :person/age 17] [4 :person/manager 3] [4 :person/friend 4]
      [5 :person/name "Part"] [5 :person/part 6] [6 :person/name "Leaf"] [6 :person/age -1]
    ])");
    return new Db(b.build());
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = testing::read_edn(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_sequential() || input->items().size() != 2) return 0;
  const Edn& form = input->items()[0];
  const Edn& args = input->items()[1];
  if (!args.is_sequential()) return 0;
  auto parsed = parse::parse_query(form);
  if (!parsed) {
    (void)parsed.error().message();
    return 0;
  }
  QueryOptions options;
  options.fuel = 200'000;
  auto out = run_query(*parsed, querytest::lay_out_inputs(*parsed, people(), args), options);
  if (!out) {
    (void)out.error().message();
    return 0;
  }
  (void)out->value.to_string();
  return 0;
}
