// What every gRPC channel of this process carries, and the one-time quieting
// of the gRPC library.
//
// channel_arguments(): the arguments every channel is created with. gRPC's
// own receive limit is off (the call layer checks the 4 MiB limit itself, so
// an oversized reply gives the OUT_OF_RANGE status callers expect instead of
// gRPC's RESOURCE_EXHAUSTED); proxy environment variables are ignored; each
// channel keeps its own connections (no sharing of subchannels between
// channels, so no two connections ever share one); no compression.
//
// init_grpc_quiet(): gRPC never writes to stderr on its own. Safe to call
// from any thread, any number of times; the work is done once.
#pragma once

#include <cstddef>

#include <grpcpp/support/channel_arguments.h>

namespace velmor::protocol {

// The largest response message a call accepts.
inline constexpr size_t kMaxResponseMessageBytes = 4'194'304;

grpc::ChannelArguments channel_arguments();

void init_grpc_quiet();

}  // namespace velmor::protocol
