// wire::decode_schema_blob on arbitrary bytes; the bare schema and interner
// section readers run on the same bytes too, so inputs need no framing to
// reach them.
#include <string_view>

#include "core/wire_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto blob = velmor::wire::decode_schema_blob(in); !blob) (void)blob.error().message();
  if (auto section = velmor::wire::decode_schema_section(in); !section) (void)section.error().message();
  if (auto interner = velmor::wire::decode_interner(in); !interner) (void)interner.error().message();
  return 0;
}
