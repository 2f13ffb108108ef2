// Opening a direct store from the storage description a transactor reports.
//
// A local peer with direct storage reads the published snapshot straight
// from the storage its transactor writes. This build opens two kinds of
// storage itself, a filesystem directory and a PostgreSQL database; memory,
// Turso and S3 storage are recognised and refused with their own messages,
// as is a description that names no kind at all.
//
// The functions hold no state: each open makes a new, independent store.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "store/storage_connection.h"
#include "store/store.h"
#include "store/store_error.h"

namespace velmor::store::discovery {

// What this process may open itself.
struct DirectStorageConfig {
  struct Filesystem {
    std::filesystem::path store_root;  // data_dir joined with "store"
    friend bool operator==(const Filesystem&, const Filesystem&) = default;
  };
  struct Postgres {
    std::string connection_string;  // unchanged; may carry a password
    friend bool operator==(const Postgres&, const Postgres&) = default;
  };

  std::variant<Filesystem, Postgres> kind;
  friend bool operator==(const DirectStorageConfig&, const DirectStorageConfig&) = default;
};

// A storage kind this process does not open, with the reason shown to the
// user.
struct Refusal {
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

inline constexpr std::string_view kNoBackendMessage = "transactor returned no direct-storage backend";
inline constexpr std::string_view kMemoryMessage = "memory storage is confined to the transactor process";
inline constexpr std::string_view kTursoMessage = "this build lacks Turso direct-storage support";
inline constexpr std::string_view kS3Message = "this build lacks S3 direct-storage support";

// The failure of open_direct_store: a refusal, or the StoreError of the
// backend's open.
using OpenDirectStoreError = std::variant<Refusal, StoreError>;

// The refusal's message or the StoreError's display text.
std::string message_of(const OpenDirectStoreError& error);

// Maps the description's backend to what this process may open; reads only
// the kind, data_dir and connection_string.
std::expected<DirectStorageConfig, Refusal> direct_storage_config(store::StorageConnection::Backend backend);

// Opens the described storage as a DirectStore, offered as a shared Store.
// A filesystem store root must already hold the directories "blobs" and
// "roots" (a store root this process cannot see belongs to another
// machine): otherwise StoreError::UnreachableLocalStorage naming the store
// root. A PostgreSQL open takes its first connection before it returns, so
// an unreachable server fails here. Can stop while the PostgreSQL open waits
// for its pool and its first connection.
asio::awaitable<std::expected<std::shared_ptr<Store>, OpenDirectStoreError>> open_direct_store(
    store::StorageConnection description);

}  // namespace velmor::store::discovery
