// Reading a whole file into memory, for the store backends and the root
// certificates. Blocking: callers on the AsyncRuntime run it on the
// blocking pool. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmor::store {

// The whole content of the file, or the errno of the failure. The size the
// file reports is only a hint: it is read until its end.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace velmor::store
