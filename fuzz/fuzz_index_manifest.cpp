// IndexManifest::parse on arbitrary bytes: no crash; a failure has a
// message, and a parsed manifest reads the same from its own text.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "store/index_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmor::store::IndexManifest;
  auto manifest = IndexManifest::parse(std::span<const uint8_t>(data, size));
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  std::string text(velmor::store::kIndexManifestMagic);
  text += "\n";
  for (const auto& child : manifest->children) {
    text += child.view();
    text += "\n";
  }
  auto again = IndexManifest::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
