// The segment cache index reader on arbitrary text: no crash; a failure has
// a message, and the lines it accepted read the same from the canonical
// index text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/segment_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::store;
  auto lines = parse_cache_index(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!lines) {
    (void)lines.error().message();
    return 0;
  }
  std::string text;
  for (const auto& [id, generation] : *lines) text += std::string(id.view()) + " 0 " + std::to_string(generation) + "\n";
  auto again = parse_cache_index(text);
  if (!again || *again != *lines) std::abort();
  return 0;
}
