// Status: the outcome of a failed gRPC call as this process sees it, whether
// the server sent it or the call layer made it (a channel that was not
// ready, a reply without a message, an oversized or undecodable reply, a
// bearer token that is not valid metadata). Every caller handles this one
// shape of failure.
//
// A plain value; copy it freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::protocol {

// The gRPC status codes this system names.
enum class StatusCode : int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct Status {
  int32_t code = 0;  // a StatusCode value; other numbers are kept as received
  std::string message;
  std::optional<std::string> source;  // the underlying error, when one is known

  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace velmor::protocol
