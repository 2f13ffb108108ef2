/*
 * Turns a storage description into an open store in two steps. direct_storage_config sorts the
 * backend kind into something to open or a Refusal; open_direct_store then opens the filesystem or
 * PostgreSQL backend and wraps it in a DirectStore. A failure of either step travels as one
 * OpenDirectStoreError, which message_of turns into text.
 */
#include "store/discovery.h"

#include <system_error>
#include <type_traits>
#include <utility>

#include "store/filesystem_store.h"
#include "store/postgres_store.h"
#include "store/store_layers.h"

namespace velmor::store::discovery {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links; a path that cannot be examined is no directory.
bool is_reachable_directory(const fs::path& path) {
  // With an error_code the lookup reports failure by returning false instead of throwing. The code
  // is dropped, so a missing path and an unreadable one look the same to the caller.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string message_of(const OpenDirectStoreError& error) {
  if (const auto* refusal = std::get_if<Refusal>(&error)) return refusal->message;
  return std::get<StoreError>(error).message();
}

std::expected<DirectStorageConfig, Refusal> direct_storage_config(store::StorageConnection::Backend backend) {
  using R = std::expected<DirectStorageConfig, Refusal>;
  // The backend is visited as an rvalue, so the branches below may move its strings out instead of
  // copying them.
  return std::visit(
      [](auto&& kind) -> R {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::unexpected(Refusal{std::string(kNoBackendMessage)});
        } else if constexpr (std::is_same_v<T, store::MemoryStorage>) {
          return std::unexpected(Refusal{std::string(kMemoryMessage)});
        } else if constexpr (std::is_same_v<T, store::FilesystemStorage>) {
          // A data_dir of "/srv/data" gives the store root "/srv/data/store".
          return DirectStorageConfig{DirectStorageConfig::Filesystem{fs::path(std::move(kind.data_dir)) / "store"}};
        } else if constexpr (std::is_same_v<T, store::PostgreSqlStorage>) {
          return DirectStorageConfig{DirectStorageConfig::Postgres{std::move(kind.connection_string)}};
        } else if constexpr (std::is_same_v<T, store::TursoStorage>) {
          return std::unexpected(Refusal{std::string(kTursoMessage)});
        } else {
          // Stops the build when the variant gains a kind without a branch here, which would
          // otherwise be refused with the S3 message.
          static_assert(std::is_same_v<T, store::S3Storage>);
          return std::unexpected(Refusal{std::string(kS3Message)});
        }
      },
      std::move(backend));
}

asio::awaitable<std::expected<std::shared_ptr<Store>, OpenDirectStoreError>> open_direct_store(
    store::StorageConnection description) {
  auto config = direct_storage_config(std::move(description.backend));
  if (!config) co_return std::unexpected(OpenDirectStoreError(std::move(config.error())));

  if (auto* filesystem = std::get_if<DirectStorageConfig::Filesystem>(&config->kind)) {
    // A reference into config, which lives in the coroutine frame. The path is needed by the
    // checks and by the error, so it is moved away only at the open after the loop.
    fs::path& root = filesystem->store_root;
    // Both directories must be there already: a store root this process
    // cannot see is the transactor's own, and creating it here would only
    // make an empty store.
    for (const char* dir : {"blobs", "roots"}) {
      if (!is_reachable_directory(root / dir)) {
        co_return std::unexpected(OpenDirectStoreError(StoreError(StoreError::UnreachableLocalStorage{root})));
      }
    }
    auto opened = FilesystemStore::open(std::move(root));
    if (!opened) co_return std::unexpected(OpenDirectStoreError(std::move(opened.error())));
    co_return std::make_shared<DirectStore>(DirectStore::Backend(std::move(*opened)));
  }

  // The variant has only two kinds and the filesystem branch has returned by now, so this get
  // finds Postgres.
  auto& postgres = std::get<DirectStorageConfig::Postgres>(config->kind);
  auto opened = co_await PostgresStore::connect(std::move(postgres.connection_string));
  if (!opened) co_return std::unexpected(OpenDirectStoreError(std::move(opened.error())));
  co_return std::make_shared<DirectStore>(DirectStore::Backend(std::move(*opened)));
}

}  // namespace velmor::store::discovery
