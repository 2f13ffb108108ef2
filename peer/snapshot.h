// Loading a database's published snapshot from storage, the first step of a
// local peer's start: the key layer ("keys:{}"), the published root
// ("db:{}"), the schema blob ("meta:{}") and the stored keys of the EAVT
// index, turned into the initial Db. Only the EAVT root is read; the other
// three indexes are rebuilt in memory when first needed.
//
// The segments under an index manifest are fetched and decoded by several
// tasks at once (at most kSnapshotFetchConcurrency reads in flight); the
// outcome is the one of reading and decoding them one after the other in
// manifest order: the same datoms in the same order, and on failure the
// error that the first failing read, or (when every read succeeded) the
// first undecodable key, gives. Each key is decoded straight from the bytes
// of its segment, and a segment's bytes are released once it is decoded.
//
// Stateless functions; the store is shared with the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "db/db.h"
#include "peer/config.h"
#include "peer/peer_error.h"
#include "store/store.h"

namespace velmor::peer {

// The newest published root format this peer reads.
inline constexpr uint32_t kSupportedStorageFormat = 4;
// Segment reads in flight at once while a snapshot loads.
inline constexpr size_t kSnapshotFetchConcurrency = 16;

// The store to read the database's blobs through: `store` itself, or a
// DecryptingStore over it holding the storage keys that `key_source`
// unwraps for the key manifest's storage-key entries. Can stop at each read
// and at each unwrap.
asio::awaitable<std::expected<std::shared_ptr<store::Store>, store::StoreError>> open_key_layer(
    std::shared_ptr<store::Store> store, std::string_view database, std::shared_ptr<StorageKeySource> key_source);

// The published snapshot of config.database read through config.store (none
// without a store, without a published root, or when the root names no
// index roots). Can stop at each read; abandoning it stops the segment
// fetches at their next read.
asio::awaitable<std::expected<std::optional<Db>, SnapshotError>> load_snapshot(const PeerConfig& config);

}  // namespace velmor::peer
