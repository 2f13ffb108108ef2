// An environment variable set (or unset) for the life of a guard, for tests
// of behaviour that reads the environment.
#pragma once

#include <optional>
#include <string>

namespace velmor::testing {

// Sets the variable (or unsets it, for nullopt) and restores its old value
// when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velmor::testing
