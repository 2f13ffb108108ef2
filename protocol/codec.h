// The velmor.v1 wire format of the records in protocol/messages.h.
//
// Encoders write request messages: fields in ascending number order, scalar
// fields equal to their zero value left out, an embedded message written
// whenever present (even empty), a oneof member written whenever set (even
// 0). Encoding cannot fail.
//
// Decoders read response messages with the Protocol Buffers rules that the
// callers rely on, and nothing more lenient: unknown field numbers (groups
// too) are skipped, a declared field with the wrong wire type fails the
// message, the last value of a repeated scalar wins, repeated embedded
// messages merge, a oneof switching member starts a fresh record, strings
// must be strict UTF-8, nesting costs from a budget of 100 levels. A failure
// is the INTERNAL status "failed to decode Protobuf message: " followed by
// the `Message.field: ` path, innermost first, and the reason. No length in
// the input is trusted for memory: every length is checked against the bytes
// actually present before anything is copied.
//
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/status.h"

namespace velmor::protocol {

std::string encode(const SubscribeRequest& request);
std::string encode(const SyncRequest& request);
std::string encode(const TransactRequest& request);
std::string encode(const GetStorageInfoRequest& request);
std::string encode(const QueryRequest& request);
std::string encode(const PullRequest& request);
std::string encode(const DatomsRequest& request);
std::string encode(const DbStatsRequest& request);
// A selector on its own, as it is embedded in the read requests.
std::string encode(const DatabaseSelector& selector);

std::expected<SubscribeItem, Status> decode_subscribe_item(std::string_view bytes);
std::expected<GetStorageInfoResponse, Status> decode_get_storage_info_response(std::string_view bytes);
std::expected<SyncResponse, Status> decode_sync_response(std::string_view bytes);
std::expected<TransactResponse, Status> decode_transact_response(std::string_view bytes);
std::expected<QueryResultChunk, Status> decode_query_result_chunk(std::string_view bytes);
std::expected<DatomChunk, Status> decode_datom_chunk(std::string_view bytes);
std::expected<PullResponse, Status> decode_pull_response(std::string_view bytes);
std::expected<DbStatsResponse, Status> decode_db_stats_response(std::string_view bytes);

// The decoder of a response type by its type, for generic callers (the call
// layer). Defined for the eight response records above.
template <class Response>
std::expected<Response, Status> decode_response(std::string_view bytes);

// The prefix of every decode failure's message.
inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";

}  // namespace velmor::protocol
