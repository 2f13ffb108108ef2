// The coroutine bodies behind the binding's awaitables, on native values
// only: each takes what its entry function prepared, calls the connection
// machinery or one slot of the Connection or Database interface, and ends
// with one native result or an ApiError. The binding turns that into its
// own result objects afterwards, holding its interpreter lock only then.
//
// Every body keeps what it needs alive for its whole run (state, DbBackend,
// the connection or handle it took) and holds no lock across an await.
// Dropping a body at an await point drops the operation in flight with it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/client.h"
#include "core/datom_key.h"
#include "core/edn.h"
#include "ffi/api_error.h"
#include "ffi/backend_state.h"
#include "peer/config.h"

namespace velmor::ffi {

template <class T>
using ApiResult = std::expected<T, ApiError>;

struct ConnectLocalOptions {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<peer::TlsOptions> tls;
  bool direct_storage = false;
  std::optional<peer::SegmentCacheOptions> segment_cache;  // only with direct_storage
};

struct ConnectRemoteOptions {
  std::string endpoint;  // as given, untrimmed
  std::string database;
  std::optional<std::string> token;
  std::optional<peer::TlsOptions> tls;
};

struct DiscoverOptions {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<peer::TlsOptions> tls;
};

// The transaction report with its db_after already registered.
struct TxReport {
  client::TxReportData data;
  DbBackend db_after;
};

asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_local(ConnectLocalOptions options);
asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_remote(ConnectRemoteOptions options);
asio::awaitable<ApiResult<std::string_view>> discover_storage_backend(DiscoverOptions options);

asio::awaitable<ApiResult<DbBackend>> db(std::shared_ptr<PeerBackendState> state);
asio::awaitable<ApiResult<DbBackend>> sync(std::shared_ptr<PeerBackendState> state);
asio::awaitable<ApiResult<TxReport>> transact(std::shared_ptr<PeerBackendState> state, Edn tx_data);
// Closes the state; never fails, awaits nothing.
asio::awaitable<ApiResult<std::monostate>> close(std::shared_ptr<PeerBackendState> state);

asio::awaitable<ApiResult<client::QueryOutput>> query(DbBackend db, Edn query, std::vector<Edn> args,
                                                      std::optional<uint64_t> fuel);
asio::awaitable<ApiResult<Edn>> pull(DbBackend db, Edn pattern, Edn entity);
asio::awaitable<ApiResult<std::vector<client::DatomRow>>> datoms(DbBackend db, IndexKind index,
                                                                 std::vector<Edn> components, uint64_t limit);
asio::awaitable<ApiResult<client::DbStats>> stats(DbBackend db);

}  // namespace velmor::ffi
