// Runs a Python test oracle (from the project's .venv) and returns its
// standard output. Tests that need an independent implementation (digests,
// AES-GCM-SIV, float printing) call this; when the oracle cannot run, the
// caller ends with VELMOR_ORACLE_MISSING: the test is skipped on a
// developer's machine, but fails under CI=true, where a missing oracle must
// not pass as success.
#pragma once

#include <optional>
#include <string>

namespace velmor::testing {

// Path of the repository checkout (VELMOR_SOURCE_DIR, set by ctest).
std::string source_dir();
// The venv's python, or nothing when it is not installed.
std::optional<std::string> oracle_python();
// Runs `python -c script` with `input` on standard input; nothing on failure.
std::optional<std::string> run_oracle(const std::string& script, const std::string& input);

// Whether the oracles must run: the environment variable CI is "true".
bool oracles_required();

// Ends the running test when its oracle could not run: a failure when
// oracles_required(), a skip otherwise. Use as a statement; `why` is a
// string.
#define VELMOR_ORACLE_MISSING(why)                                               \
  do {                                                                           \
    if (::velmor::testing::oracles_required()) {                                 \
      GTEST_FAIL() << why << " (CI=true: the test oracles must be installed)";   \
    } else {                                                                     \
      GTEST_SKIP() << why;                                                       \
    }                                                                            \
  } while (false)

}  // namespace velmor::testing
