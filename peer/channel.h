// Opening gRPC channels to transactors and peer servers.
//
// An endpoint text is used unchanged (no trimming, no scheme added) and must
// name its transport: http:// for plain HTTP/2, https:// for TLS. Opening a
// channel runs four steps, each of which can fail:
//   1. parse the text as a URI ("bad endpoint: invalid URI" when it is not
//      one; a bare "host:port" parses and fails in step 4);
//   2. the connect timeout (kConnectTimeout, 10 s, in production);
//   3. the TLS settings: only with https; the trusted roots are exactly the
//      PEM certificate blocks of the settings' certificate texts (a damaged
//      block fails here, before any connection attempt), the server name is
//      the settings' or else the endpoint's host;
//   4. connect, waiting asynchronously until the channel is ready. TLS with
//      no trusted root fails here without opening a socket: no other roots
//      (the system's, a file named by the environment) are ever used.
//
// Every channel is new: it shares no connection with any other channel
// (a local subchannel pool), uses no HTTP proxy, sets no receive limit of
// its own, and after losing its connection reconnects on its next call; a
// failed reconnect fails that call with UNAVAILABLE.
//
// The functions keep no state of their own between calls and may be called
// from any task at once. The readiness wait never blocks a runtime worker:
// one thread of this file's own polls gRPC's completion queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "peer/config.h"
#include "peer/peer_error.h"

namespace velmor::peer {

inline constexpr std::string_view kBadEndpointMessage = "bad endpoint: invalid URI";

// An endpoint text as parsed in step 1.
struct Endpoint {
  std::string scheme;  // as written; empty when the text has none
  std::string host;    // without brackets for IPv6; empty when the text has none
  std::optional<uint16_t> port;
  bool ipv6 = false;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Step 1. nullopt when the text is not a URI.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Why a channel could not be opened, by step: Endpoint (step 1) or
// Transport (steps 3 and 4). Openers map it to their own error kinds.
struct ConnectError {
  enum class Step : uint8_t { Endpoint, Transport };
  Step step = Step::Transport;
  // The cause, for diagnostics and tests only: never part of a shown
  // message. It names no endpoint text, certificate or token.
  std::string detail;

  // kBadEndpointMessage for Endpoint, "transport error" for Transport.
  std::string message() const;
  // Endpoint: PeerError::Protocol "bad endpoint: invalid URI";
  // Transport: PeerError::Transport with the detail.
  PeerError to_peer_error() const;
};

// Steps 1 to 5 with the given settings. `endpoint` and `tls` are read before
// the first suspension. Can stop while waiting for the channel to become
// ready; a cancelled wait fails with Transport.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, ConnectError>> open_channel(
    std::string endpoint, std::optional<TlsClientSettings> tls, std::chrono::nanoseconds connect_timeout);

// open_channel with the configuration's `tls` and `connect_timeout`, failures
// as PeerError. The configuration must outlive the first resumption.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> connect_endpoint(const PeerConfig& config,
                                                                                           std::string endpoint);

}  // namespace velmor::peer
