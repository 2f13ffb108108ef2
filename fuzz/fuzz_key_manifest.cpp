// KeyManifest::parse on arbitrary bytes: no crash; a failure has a message,
// and a parsed manifest passes its own validation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/key_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmor::store::KeyManifest;
  auto manifest = KeyManifest::parse(std::span<const uint8_t>(data, size));
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  if (!manifest->validate()) std::abort();
  return 0;
}
