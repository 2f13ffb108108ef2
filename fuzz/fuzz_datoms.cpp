// wire::decode_datoms on arbitrary bytes, into a fresh interner: it must
// fail cleanly or give datoms whose keyword ids the interner resolves.
#include <cstdlib>
#include <string_view>

#include "core/wire_datoms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velmor::KeywordInterner interner;
  auto datoms = velmor::wire::decode_datoms(in, interner);
  if (!datoms) {
    (void)datoms.error().message();
    return 0;
  }
  for (const velmor::Datom& d : *datoms)
    if (d.v.is(velmor::ValueKind::Keyword) && !interner.resolve(d.v.as_keyword())) std::abort();
  return 0;
}
