// Runs a Python test oracle (from the project's .venv) and returns its
// standard output. Tests that need an independent implementation (digests,
// AES-GCM-SIV, float printing) call this; when the virtual environment is
// missing the caller skips.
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

}  // namespace velmor::testing
