// datom::decode_key on arbitrary bytes; the first byte picks the index
// kind. A decoded datom must encode to a key that decodes to it again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/datom_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto kind = static_cast<velmor::IndexKind>(data[0] % velmor::kIndexKindCount);
  std::string_view key(reinterpret_cast<const char*>(data + 1), size - 1);
  auto d = velmor::datom::decode_key(kind, key);
  if (!d) {
    (void)d.error().message();
    return 0;
  }
  std::string again;
  velmor::datom::encode_key(kind, *d, velmor::KeyLayout::WithT, again);
  auto back = velmor::datom::decode_key(kind, again);
  if (!back || !(*back == *d)) std::abort();
  return 0;
}
