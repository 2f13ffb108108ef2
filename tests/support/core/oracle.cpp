/*
 * Runs a Python script through the shell with the project's virtual-environment interpreter,
 * handing over the script and its input as temporary files and collecting standard output from a
 * pipe. Output is returned only after a normal exit with status 0, so what a failing script
 * printed is dropped.
 */
#include "tests/support/core/oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velmor::testing {

std::string source_dir() {
  const char* dir = std::getenv("VELMOR_SOURCE_DIR");
  return dir ? dir : ".";
}

bool oracles_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> oracle_python() {
  std::string py = source_dir() + "/.venv/bin/python";
  if (::access(py.c_str(), X_OK) != 0) return std::nullopt;
  return py;
}

std::optional<std::string> run_oracle(const std::string& script, const std::string& input) {
  auto py = oracle_python();
  if (!py) return std::nullopt;
  auto dir = std::filesystem::temp_directory_path();
  // The process id separates test processes running at once, and the address of input separates
  // calls holding different input objects.
  std::string stem = (dir / ("velmor-oracle-" + std::to_string(::getpid()) + "-" +
                             std::to_string(reinterpret_cast<uintptr_t>(&input))))
                         .string();
  std::string script_path = stem + ".py", in_path = stem + ".in";
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(script_path) << script;
  std::ofstream(in_path, std::ios::binary) << input;
  std::string cmd = *py + " " + script_path + " < " + in_path;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::optional<std::string> out;
  if (pipe) {
    std::string buf;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) buf.append(chunk, n);
    int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) out = std::move(buf);
  }
  std::filesystem::remove(script_path);
  std::filesystem::remove(in_path);
  return out;
}

}  // namespace velmor::testing
