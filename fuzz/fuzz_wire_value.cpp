// wire::decode_value on arbitrary bytes: it must fail cleanly or give a
// value whose encoding decodes to the same value.
#include <cstdlib>
#include <string_view>

#include "core/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = velmor::wire::decode_value(in);
  if (!v) {
    (void)v.error().message();
    return 0;
  }
  auto again = velmor::wire::decode_value(velmor::wire::encode_value(*v));
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
