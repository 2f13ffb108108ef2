// Input files of the benchmarks that run named queries: reading a whole file,
// and the EDN list of queries, each a map of :name, :query and optional :args.
// Benchmarks only: failures throw std::runtime_error, which main reports.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edn.h"
#include "tests/support/core/edn_reader.h"

namespace velmor::bench {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct NamedQuery {
  std::string name;
  Edn query;
  std::vector<Edn> args;
};

// `text` is a vector of {:name "..." :query [...] :args [...]} maps.
inline std::vector<NamedQuery> parse_named_queries(const std::string& text) {
  auto all = testing::read_edn(text);
  if (!all) throw std::runtime_error("cannot read queries: " + all.error());
  std::vector<NamedQuery> out;
  for (const Edn& entry : all->items()) {
    NamedQuery q;
    if (const Edn* n = entry.get(Edn::keyword(std::nullopt, "name"))) q.name = std::string(n->text());
    if (const Edn* body = entry.get(Edn::keyword(std::nullopt, "query"))) q.query = *body;
    if (const Edn* args = entry.get(Edn::keyword(std::nullopt, "args")))
      q.args.assign(args->items().begin(), args->items().end());
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace velmor::bench
