// The velmor.v1 messages as plain records: one member per field, in field
// number order. Integers keep their declared width and signedness, text is an
// owned std::string, bytes fields are owned std::string buffers (raw bytes,
// never interpreted as text), an embedded message is a std::optional record,
// a repeated field a std::vector and a oneof a std::variant whose
// std::monostate alternative means "no member".
//
// Requests are only encoded and responses only decoded by this process
// (protocol/codec.h). Plain values: copy or move them freely; any number of
// threads may read one that nobody changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmor::protocol {

// The protocol version every SubscribeRequest and TransactRequest carries.
inline constexpr uint32_t kProtocolVersion = 3;

// ---- Requests (encoded only) ----

struct SubscribeRequest {
  std::string database;                          // 1
  uint32_t protocol_version = kProtocolVersion;  // 2
  uint64_t basis_t = 0;                          // 3: the basis the peer already holds
  friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

struct SyncRequest {
  std::string database;  // 1 (field 2 is always 0, so never written)
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct TransactRequest {
  std::string database;                          // 1
  uint32_t protocol_version = kProtocolVersion;  // 2
  std::string tx_data;                           // 3: one wire-encoded Edn vector
  // Field 4 (optional uint64) is never set by this system.
  friend bool operator==(const TransactRequest&, const TransactRequest&) = default;
};

struct GetStorageInfoRequest {
  std::string database;  // 1
  friend bool operator==(const GetStorageInfoRequest&, const GetStorageInfoRequest&) = default;
};

// DatabaseSelector.view: no member means the current database.
struct AsOf {
  uint64_t t = 0;  // 2
  friend bool operator==(const AsOf&, const AsOf&) = default;
};
struct Since {
  uint64_t t = 0;  // 3
  friend bool operator==(const Since&, const Since&) = default;
};
struct History {  // 4, always written as true
  friend bool operator==(const History&, const History&) = default;
};
struct AsOfInstant {
  int64_t ms = 0;  // 5
  friend bool operator==(const AsOfInstant&, const AsOfInstant&) = default;
};
struct SinceInstant {
  int64_t ms = 0;  // 6
  friend bool operator==(const SinceInstant&, const SinceInstant&) = default;
};

struct DatabaseSelector {
  using View = std::variant<std::monostate, AsOf, Since, History, AsOfInstant, SinceInstant>;
  std::string database;  // 1
  View view;
  friend bool operator==(const DatabaseSelector&, const DatabaseSelector&) = default;
};

struct QueryRequest {
  std::vector<DatabaseSelector> selectors;  // 1
  std::string query;                        // 2: one wire-encoded Edn value
  std::string inputs;                       // 3: one wire-encoded Edn vector
  uint64_t fuel = 0;                        // 4: 0 when the caller gave none
  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

struct PullRequest {
  std::optional<DatabaseSelector> selector;  // 1: always present when sent
  std::string pattern;                       // 2
  std::string entity;                        // 3
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

struct DatomsRequest {
  std::optional<DatabaseSelector> selector;  // 1
  std::string index;                         // 2: "eavt", "aevt", "avet" or "vaet"
  std::string components;                    // 3: one wire-encoded Edn vector
  uint64_t limit = 0;                        // 4
  friend bool operator==(const DatomsRequest&, const DatomsRequest&) = default;
};

struct DbStatsRequest {
  std::optional<DatabaseSelector> selector;  // 1
  friend bool operator==(const DbStatsRequest&, const DbStatsRequest&) = default;
};

// ---- Responses (decoded only) ----

struct Handshake {
  uint64_t basis_t = 0;                // 1
  uint64_t index_basis_t = 0;          // 2
  std::string schema;                  // 3: a wire-codec schema section
  uint64_t heartbeat_interval_ms = 0;  // 4
  friend bool operator==(const Handshake&, const Handshake&) = default;
};

struct TxReport {
  uint64_t t = 0;          // 1
  int64_t tx_instant = 0;  // 2
  std::string datoms;      // 3: a wire-codec datom list
  friend bool operator==(const TxReport&, const TxReport&) = default;
};

struct IndexBasis {
  uint64_t index_basis_t = 0;  // 1
  friend bool operator==(const IndexBasis&, const IndexBasis&) = default;
};

struct Heartbeat {
  uint64_t basis_t = 0;  // 1
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct SubscribeItem {
  using Item = std::variant<std::monostate, Handshake, TxReport, IndexBasis, Heartbeat>;
  Item item;  // oneof item: 1 handshake, 2 tx_report, 3 index_basis, 4 heartbeat
  friend bool operator==(const SubscribeItem&, const SubscribeItem&) = default;
};

struct MemoryStorage {
  friend bool operator==(const MemoryStorage&, const MemoryStorage&) = default;
};
struct FilesystemStorage {
  std::string data_dir;  // 1
  friend bool operator==(const FilesystemStorage&, const FilesystemStorage&) = default;
};
struct PostgreSqlStorage {
  std::string connection_string;  // 1: may carry a password, never shown
  friend bool operator==(const PostgreSqlStorage&, const PostgreSqlStorage&) = default;
};
struct TursoStorage {
  std::string path;  // 1
  friend bool operator==(const TursoStorage&, const TursoStorage&) = default;
};
struct S3Storage {
  std::string bucket;                // 1
  std::string prefix;                // 2
  std::string access_key_id;         // 3
  std::string secret_access_key;     // 4
  std::string session_token;         // 5
  std::string region;                // 6
  std::string endpoint_url;          // 7
  int64_t expires_unix_seconds = 0;  // 8
  friend bool operator==(const S3Storage&, const S3Storage&) = default;
};

struct StorageConnection {
  using Backend =
      std::variant<std::monostate, MemoryStorage, FilesystemStorage, PostgreSqlStorage, TursoStorage, S3Storage>;
  Backend backend;  // oneof backend: 1 memory .. 5 s3
  friend bool operator==(const StorageConnection&, const StorageConnection&) = default;
};

struct GetStorageInfoResponse {
  uint64_t basis_t = 0;                      // 1: decoded and not used
  std::optional<StorageConnection> storage;  // 2: absent = no direct storage offered
  friend bool operator==(const GetStorageInfoResponse&, const GetStorageInfoResponse&) = default;
};

struct SyncResponse {
  uint64_t basis_t = 0;  // 1
  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

struct TransactResponse {
  uint64_t basis_before = 0;  // 1
  uint64_t basis_t = 0;       // 2
  int64_t tx_instant = 0;     // 3
  std::string tempids;        // 4: one wire-encoded Edn map
  std::string tx_data;        // 5: a wire-codec datom list, not read
  friend bool operator==(const TransactResponse&, const TransactResponse&) = default;
};

struct QueryResultChunk {
  int32_t shape = 0;  // 1: read from the low 32 bits of the varint
  std::string rows;   // 2: one wire-encoded Edn value
  bool last = false;  // 3: not consulted
  friend bool operator==(const QueryResultChunk&, const QueryResultChunk&) = default;
};

struct DatomChunk {
  std::string datoms;  // 1: a wire-codec datom list
  bool last = false;   // 2: not consulted
  friend bool operator==(const DatomChunk&, const DatomChunk&) = default;
};

struct PullResponse {
  std::string result;  // 1
  friend bool operator==(const PullResponse&, const PullResponse&) = default;
};

struct DbStatsResponse {
  uint64_t basis_t = 0;          // 1
  uint64_t datom_count = 0;      // 2
  uint64_t entity_count = 0;     // 3
  uint64_t attribute_count = 0;  // 4
  friend bool operator==(const DbStatsResponse&, const DbStatsResponse&) = default;
};

}  // namespace velmor::protocol
