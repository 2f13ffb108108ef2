// Storage discovery: asks the transactors where a database is stored, so
// that a local peer can read its storage directly.
//
// discover_storage calls Catalog/GetStorageInfo on the endpoints one after
// the other, in the caller's order, each at most once, with no pause and no
// retry, and ends at the first transactor that answers:
//   - an answer with a storage description gives that description, whether
//     or not it names a backend kind (the store opening refuses one that
//     names none);
//   - an answer without one gives NoBackend; no further endpoint is tried;
//   - a failure to connect or a failed call moves on to the next endpoint;
//     after the last one, the last endpoint's failure is the result;
//   - an empty list gives NoEndpointAccepted.
// Each endpoint gets its own settings, channel and client, all dropped
// before the next endpoint is tried or the result is returned. The call has
// no deadline: a transactor that never answers holds discovery until the
// caller cancels it.
//
// Storage coordinates (a PostgreSQL connection string may carry a password,
// S3 descriptions carry credentials) never appear in an error text, and
// neither does the token.
//
// Holds no state between calls; any number of tasks may discover at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "peer/config.h"
#include "peer/peer_error.h"
#include "protocol/messages.h"
#include "store/storage_connection.h"

namespace velmor::peer {

class DiscoveryError {
 public:
  // No endpoint was given. Shown to users as a failed connection, no code.
  struct NoEndpointAccepted {
    static constexpr std::string_view kMessage = "no transactor endpoint accepted storage discovery";
  };
  // The last endpoint's failure: a bad endpoint text (Protocol), a failed
  // connection (Transport) or the call's status (Status).
  struct Peer {
    static constexpr std::string_view kMessage = "{}";  // the PeerError's text
    PeerError error;
  };
  // A transactor answered without a storage description. Shown to users as
  // a storage failure, no code.
  struct NoBackend {
    static constexpr std::string_view kMessage = "transactor returned no direct-storage backend";
  };

  using Variant = std::variant<NoEndpointAccepted, Peer, NoBackend>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DiscoveryError(T&& payload) : v_(std::forward<T>(payload)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  std::string message() const;

 private:
  Variant v_;
};

// The description as store's own record, field for field.
store::StorageConnection to_store_connection(protocol::StorageConnection connection);

// Can stop while connecting to an endpoint and while its call runs.
asio::awaitable<std::expected<store::StorageConnection, DiscoveryError>> discover_storage(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<TlsOptions> tls);

}  // namespace velmor::peer
