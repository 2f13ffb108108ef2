// Every protocol response decoder on the same arbitrary bytes: each must give
// a record or the INTERNAL decode status, never crash, hang or read past the
// input. Responses come from a server we do not control, so these are
// decoders of outside bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"

namespace {

template <class Response>
void decode_one(std::string_view in) {
  using namespace velmor::protocol;
  auto r = decode_response<Response>(in);
  if (r) return;
  // A failure is always the decode status, with its fixed prefix.
  const Status& s = r.error();
  if (s.code != static_cast<int32_t>(StatusCode::Internal) || !s.message.starts_with(kDecodeFailurePrefix)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::protocol;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  decode_one<SubscribeItem>(in);
  decode_one<GetStorageInfoResponse>(in);
  decode_one<SyncResponse>(in);
  decode_one<TransactResponse>(in);
  decode_one<QueryResultChunk>(in);
  decode_one<DatomChunk>(in);
  decode_one<PullResponse>(in);
  decode_one<DbStatsResponse>(in);
  return 0;
}
