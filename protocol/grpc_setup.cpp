/*
 * Builds the settings for new gRPC channels and, before handing them out, silences the library's
 * logging once for the whole process.
 */
#include "protocol/grpc_setup.h"

#include <mutex>

#include <grpc/grpc.h>
#include <grpc/support/log.h>

namespace velmor::protocol {
namespace {

void discard_log(gpr_log_func_args*) {}

}  // namespace

grpc::ChannelArguments channel_arguments() {
  init_grpc_quiet();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  return args;
}

void init_grpc_quiet() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the log handler is in place.
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(discard_log);
  });
}

}  // namespace velmor::protocol
