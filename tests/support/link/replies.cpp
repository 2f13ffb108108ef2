/*
 * Builds the steps that a fake server's script plays back. Most functions fill one protobuf
 * message and hand it to Step::message, while the typed forms for transact, pull, query and datom
 * replies first encode their payload and then call the raw form, so the message fields are set in
 * one place. Values go out as given: counts, shapes and basis numbers are not checked against each
 * other, which lets a script describe inconsistent replies.
 */
#include "tests/support/link/replies.h"

#include <utility>
#include <vector>

#include "core/wire.h"
#include "tests/support/core/wire_encoders.h"
#include "tests/support/link/velmor.pb.h"

namespace velmor::testing::link {

// Calling mutable_handshake() selects the member of the oneof, so the item still reads as a
// handshake when every number is zero and the schema is empty.
Step handshake_item(uint64_t basis_t, std::string schema_section, uint64_t heartbeat_interval_ms,
                    uint64_t index_basis_t) {
  v1::SubscribeItem item;
  auto* h = item.mutable_handshake();
  h->set_basis_t(basis_t);
  h->set_index_basis_t(index_basis_t);
  h->set_schema(std::move(schema_section));
  h->set_heartbeat_interval_ms(heartbeat_interval_ms);
  return Step::message(item);
}

// The datoms arrive already encoded and are passed on without a check, so a script can also send
// bytes that do not decode.
Step tx_report_item(uint64_t t, int64_t tx_instant, std::string datoms_wire) {
  v1::SubscribeItem item;
  auto* r = item.mutable_tx_report();
  r->set_t(t);
  r->set_tx_instant(tx_instant);
  r->set_datoms(std::move(datoms_wire));
  return Step::message(item);
}

Step index_basis_item(uint64_t index_basis_t) {
  v1::SubscribeItem item;
  item.mutable_index_basis()->set_index_basis_t(index_basis_t);
  return Step::message(item);
}

Step heartbeat_item(uint64_t basis_t) {
  v1::SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(basis_t);
  return Step::message(item);
}

// Zero bytes are a valid protobuf message, so a client parses this item without error and then
// finds no member set.
Step empty_item() { return Step::raw(""); }

Step sync_reply(uint64_t basis_t) {
  v1::SyncResponse r;
  r.set_basis_t(basis_t);
  return Step::message(r);
}

namespace {

// Copies the active backend into its matching message. The chain has no final else: a new
// alternative of the variant without a branch here still compiles, and leaves `out` unchanged.
void fill_storage(const store::StorageConnection& s, v1::StorageConnection& out) {
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, store::MemoryStorage>) {
          // There are no settings to copy, but the call itself marks the memory backend as the
          // chosen one.
          out.mutable_memory();
        } else if constexpr (std::is_same_v<B, store::FilesystemStorage>) {
          out.mutable_filesystem()->set_data_dir(b.data_dir);
        } else if constexpr (std::is_same_v<B, store::PostgreSqlStorage>) {
          out.mutable_postgres()->set_connection_string(b.connection_string);
        } else if constexpr (std::is_same_v<B, store::TursoStorage>) {
          out.mutable_turso()->set_path(b.path);
        } else if constexpr (std::is_same_v<B, store::S3Storage>) {
          auto* s3 = out.mutable_s3();
          s3->set_bucket(b.bucket);
          s3->set_prefix(b.prefix);
          s3->set_access_key_id(b.access_key_id);
          s3->set_secret_access_key(b.secret_access_key);
          s3->set_session_token(b.session_token);
          s3->set_region(b.region);
          s3->set_endpoint_url(b.endpoint_url);
          s3->set_expires_unix_seconds(b.expires_unix_seconds);
        }
      },
      s.backend);
}

}  // namespace

Step storage_info_reply(const std::optional<store::StorageConnection>& storage, uint64_t basis_t) {
  v1::GetStorageInfoResponse r;
  r.set_basis_t(basis_t);
  // mutable_storage() creates the field as soon as it is called, so it must stay behind this test
  // for an absent storage to remain absent.
  if (storage) fill_storage(*storage, *r.mutable_storage());
  return Step::message(r);
}

// For example, {"a": 5} becomes the Edn map {"a" 5}. The std::map hands over its keys in sorted
// order, and an empty one is still encoded, as an empty Edn map.
std::string tempids_wire(const std::map<std::string, int64_t>& tempids) {
  std::vector<EdnPair> pairs;
  for (const auto& [tid, id] : tempids) pairs.emplace_back(Edn::str(tid), Edn::long_(id));
  return wire::encode_value(Edn::map(std::move(pairs)));
}

Step transact_reply(uint64_t basis_before, uint64_t basis_t, int64_t tx_instant,
                    const std::map<std::string, int64_t>& tempids, std::string tx_data_wire) {
  return transact_reply_raw(basis_before, basis_t, tx_instant, tempids_wire(tempids), std::move(tx_data_wire));
}

// basis_before and basis_t are independent, so a script can report a gap, such as 3 and then 7.
Step transact_reply_raw(uint64_t basis_before, uint64_t basis_t, int64_t tx_instant, std::string tempids_bytes,
                        std::string tx_data_wire) {
  v1::TransactResponse r;
  r.set_basis_before(basis_before);
  r.set_basis_t(basis_t);
  r.set_tx_instant(tx_instant);
  r.set_tempids(std::move(tempids_bytes));
  r.set_tx_data(std::move(tx_data_wire));
  return Step::message(r);
}

Step pull_reply(const Edn& result) { return pull_reply_raw(wire::encode_value(result)); }

Step pull_reply_raw(std::string result_bytes) {
  v1::PullResponse r;
  r.set_result(std::move(result_bytes));
  return Step::message(r);
}

Step db_stats_reply(uint64_t basis_t, uint64_t datom_count, uint64_t entity_count, uint64_t attribute_count) {
  v1::DbStatsResponse r;
  r.set_basis_t(basis_t);
  r.set_datom_count(datom_count);
  r.set_entity_count(entity_count);
  r.set_attribute_count(attribute_count);
  return Step::message(r);
}

Step query_chunk(int32_t shape, const Edn& rows, bool last) {
  return query_chunk_raw(shape, wire::encode_value(rows), last);
}

// `last` is only a field of the message. It does not end the stream, which ends when the script
// runs out of steps or reaches a status.
Step query_chunk_raw(int32_t shape, std::string rows_bytes, bool last) {
  v1::QueryResultChunk c;
  c.set_shape(shape);
  c.set_rows(std::move(rows_bytes));
  c.set_last(last);
  return Step::message(c);
}

// The datoms are encoded before this returns, so the span and the interner need to live only for
// the call.
Step datom_chunk(std::span<const Datom> datoms, const KeywordInterner* names, bool last) {
  return datom_chunk_raw(encode_datoms(datoms, names), last);
}

Step datom_chunk_raw(std::string datoms_bytes, bool last) {
  v1::DatomChunk c;
  c.set_datoms(std::move(datoms_bytes));
  c.set_last(last);
  return Step::message(c);
}

}  // namespace velmor::testing::link
