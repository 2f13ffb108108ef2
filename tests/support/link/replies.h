// Reply steps for scripts of the fake servers: each velmor.v1 response
// message built with the protoc-generated classes, its Edn and datom
// payloads encoded with the wire codec (Edn) and the test-support writers
// (datom lists, schema sections). Raw forms take payload bytes as they are,
// for malformed payloads.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/edn.h"
#include "core/keyword.h"
#include "core/value.h"
#include "store/storage_connection.h"
#include "tests/support/grpc/fake_server.h"

namespace velmor::testing::link {

// ---- Transactor/Subscribe items ----
Step handshake_item(uint64_t basis_t, std::string schema_section, uint64_t heartbeat_interval_ms = 0,
                    uint64_t index_basis_t = 0);
Step tx_report_item(uint64_t t, int64_t tx_instant, std::string datoms_wire);
Step index_basis_item(uint64_t index_basis_t);
Step heartbeat_item(uint64_t basis_t);
// A SubscribeItem with no member of its oneof: zero bytes.
Step empty_item();

// The wire Edn map of tempid text to Long that TransactResponse carries.
std::string tempids_wire(const std::map<std::string, int64_t>& tempids);

// ---- Unary replies ----
Step sync_reply(uint64_t basis_t);
// `storage` absent: a response without the storage field.
Step storage_info_reply(const std::optional<store::StorageConnection>& storage, uint64_t basis_t = 0);
// tempids as the wire Edn map of text to Long.
Step transact_reply(uint64_t basis_before, uint64_t basis_t, int64_t tx_instant,
                    const std::map<std::string, int64_t>& tempids, std::string tx_data_wire = "");
Step transact_reply_raw(uint64_t basis_before, uint64_t basis_t, int64_t tx_instant, std::string tempids_bytes,
                        std::string tx_data_wire = "");
Step pull_reply(const Edn& result);
Step pull_reply_raw(std::string result_bytes);
Step db_stats_reply(uint64_t basis_t, uint64_t datom_count, uint64_t entity_count, uint64_t attribute_count);

// ---- Stream chunks ----
Step query_chunk(int32_t shape, const Edn& rows, bool last = false);
Step query_chunk_raw(int32_t shape, std::string rows_bytes, bool last = false);
// Keyword values are written as the texts `names` resolves.
Step datom_chunk(std::span<const Datom> datoms, const KeywordInterner* names = nullptr, bool last = false);
Step datom_chunk_raw(std::string datoms_bytes, bool last = false);

}  // namespace velmor::testing::link
