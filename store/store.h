// Store is the read interface of shared storage, offered by every storage
// backend and by every layer placed in front of one. Storage holds immutable
// blobs, named by the BLAKE3 digest of their bytes (BlobId), and roots,
// small mutable objects named by text. The system only reads it.
//
// A read gives a StoreResult: the owned bytes of the object, absent (no such
// object; not an error), or a StoreError that ends the read. The bytes of a
// blob result always hash to the requested id: each layer that reads blob
// bytes checks the digest before giving them.
//
// Stores are held in shared ownership and used by many tasks at once: an
// implementation must allow any number of concurrent reads from any worker
// thread of the AsyncRuntime. A read borrows the store and the id or name
// until its coroutine completes; abandoning it has no effect on storage.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/shared_bytes.h"
#include "store/blob_id.h"
#include "store/store_error.h"

namespace velmor::store {

using StoreResult = std::expected<std::optional<SharedBytes>, StoreError>;

class Store {
 public:
  virtual ~Store() = default;

  // Slot order: get_blob, then get_root.
  virtual asio::awaitable<StoreResult> get_blob(const BlobId& id) = 0;
  virtual asio::awaitable<StoreResult> get_root(std::string_view name) = 0;
};

// The roots of a database named `database`, which is inserted unchanged (no
// escaping, no case change; a backend may refuse the resulting name).
std::string published_root_name(std::string_view database);  // "db:{}"
std::string meta_root_name(std::string_view database);       // "meta:{}"

}  // namespace velmor::store
