// The rule for missing test oracles: a skip on a developer's machine, a
// failure under CI=true.
#include "tests/support/core/oracle.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/core/scoped_env.h"

namespace velmor {
namespace {

// What an oracle test does when its oracle cannot run.
void run_missing_oracle() {
  auto out = testing::run_oracle("print('never')", "");
  if (!out) VELMOR_ORACLE_MISSING("python oracle unavailable");
}

TEST(Oracle, MissingOracleFailsUnderCi) {
  testing::ScopedEnv no_venv("VELMOR_SOURCE_DIR", "/nonexistent-velmor-checkout");
  {
    testing::ScopedEnv ci("CI", "true");
    EXPECT_TRUE(testing::oracles_required());
    EXPECT_FATAL_FAILURE(run_missing_oracle(), "CI=true: the test oracles must be installed");
  }
  for (const char* value : {"false", "1", ""}) {
    testing::ScopedEnv ci("CI", value);
    EXPECT_FALSE(testing::oracles_required()) << value;
  }
  testing::ScopedEnv unset("CI", std::nullopt);
  EXPECT_FALSE(testing::oracles_required());
}

}  // namespace
}  // namespace velmor
