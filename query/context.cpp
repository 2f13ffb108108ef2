/*
 * Groups a run's rule definitions by name, then compiles them into clauses that point back at
 * `rules`, which must therefore stay unchanged afterwards.
 */
#include "query/context.h"

namespace velmor {

EvalContext EvalContext::make(std::map<std::string, Db, std::less<>> sources, std::vector<RuleDef> rules) {
  EvalContext ctx;
  ctx.sources = std::move(sources);
  for (RuleDef& def : rules) {
    std::string name = def.name;
    ctx.rules[name].push_back(std::move(def));
  }
  return ctx;
}

void EvalContext::compile_rules() {
  // Without this, a second call would append every definition again.
  compiled_rules.clear();
  for (const auto& [name, defs] : rules) {
    std::vector<CRule>& out = compiled_rules[name];
    out.reserve(defs.size());
    for (const RuleDef& def : defs) out.push_back(compile_rule(def, vars));
  }
}

}  // namespace velmor
