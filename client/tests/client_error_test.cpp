/*
 * Checks that each way of building a ClientError gives the numeric code and the exact text that
 * callers see. A table pairs an error, made by one of the ClientError factories, with its code and
 * message, and one loop compares both. Peer errors keep a code of their own for each kind, while
 * both query errors share 35 and differ only in text.
 */
#include "client/client_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::client {
namespace {

TEST(ClientError, CodesAndTexts) {
  struct Case {
    ClientError error;
    int code;
    std::string message;
  };
  // A status renders its message part only when there is text: code 14 with "down" gives both
  // parts, code 7 with an empty message gives the code part alone.
  std::vector<Case> cases = {
      {ClientError::peer(peer::PeerError::status({14, "down", std::nullopt})), 27,
       "code: 'The service is currently unavailable', message: \"down\""},
      {ClientError::peer(peer::PeerError::protocol("subscription ended before handshake")), 30,
       "subscription ended before handshake"},
      {ClientError::peer(peer::PeerError::closed()), 31, "connection closed"},
      {ClientError::peer(peer::PeerError::cannot_seal(7)), 33,
       "cannot seal for protection class 7: this peer holds no key for it"},
      {ClientError::peer(peer::PeerError::snapshot(peer::SnapshotError::MalformedRoot{"db"})), 23,
       "malformed published root for database db"},
      {ClientError::query(QueryError::fuel_exhausted()), 35, "query fuel exhausted"},
      {ClientError::query(QueryError::arity("query needs more arguments")), 35,
       "arity error: query needs more arguments"},
      {ClientError::status({7, "", std::nullopt}), 36,
       "code: 'The caller does not have permission to execute the specified operation'"},
      {ClientError::transport(peer::PeerError::TransportKind::InvalidUri, "no scheme"), 37, "invalid URI"},
      {ClientError::wire(WireError::trailing()), 38, "trailing bytes after wire payload"},
      {ClientError::invalid("negative entity id"), 39, "negative entity id"},
      {ClientError::protocol("tempids must be a map of text to non-negative long"), 40,
       "tempids must be a map of text to non-negative long"},
  };
  // The message is streamed into the code check because a bare number mismatch would not say which
  // row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace velmor::client
