// PublishedRoot::parse on arbitrary bytes: no crash, and a parsed record
// reads the same from its own text.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "store/published_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmor::store::PublishedRoot;
  auto root = PublishedRoot::parse(std::span<const uint8_t>(data, size));
  if (!root) return 0;
  std::string text;
  if (root->version != 1) text += std::string(velmor::store::kPublishedRootHeader) + std::to_string(root->version) + "\n";
  text += "0\n" + std::to_string(root->basis_t) + "\n";
  for (int i = 0; i < 4; ++i) {
    text += root->index_roots ? std::string((*root->index_roots)[i].view()) : std::string("-");
    text += "\n";
  }
  auto again = PublishedRoot::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *root)) std::abort();
  return 0;
}
