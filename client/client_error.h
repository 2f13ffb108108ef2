// ClientError is the one error type of every Connection and Database
// operation, local or remote. Its variants come in a fixed order, and one
// code byte identifies a failure: a Peer failure keeps the code of the
// PeerError it carries (0 to 34), the other variants take 35 to 40 in their
// order. The API layer maps the code to the kind of exception it raises.
//
// A plain value; copy it freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/wire_error.h"
#include "peer/peer_error.h"
#include "protocol/status.h"
#include "query/error.h"

namespace velmor::client {

class ClientError {
 public:
  // A failure of the local peer link or of the transactor (sync, transact,
  // sealing, protection keys, waiting for the basis).
  struct Peer {
    static constexpr std::string_view kMessage = "{}";  // the PeerError's message; a Protocol one's text
    peer::PeerError error;
  };
  // A local query, pull or datoms read (binding of inputs and protected
  // values that cannot be opened included).
  struct Query {
    static constexpr std::string_view kMessage = "{}";  // the QueryError's message
    QueryError error;
  };
  // The gRPC status a peer-server call failed with.
  struct Status {
    static constexpr std::string_view kMessage = "{}";  // the status text
    protocol::Status status;
  };
  // The transport error of the gRPC channel when a remote client connects.
  // The text is the kind's alone ("transport error", "invalid URI", ...).
  struct Transport {
    static constexpr std::string_view kMessage = "{}";  // transport_kind_text(kind)
    peer::PeerError::TransportKind kind = peer::PeerError::TransportKind::Transport;
    // For diagnostics and tests only: never part of message().
    std::string detail;
  };
  // Decoding a peer-server reply (values, datoms, tempids).
  struct Wire {
    static constexpr std::string_view kMessage = "{}";  // the WireError's message
    WireError error;
  };
  // Bad entity positions, lookup refs and datoms components; query results
  // that cannot be assembled.
  struct Invalid {
    static constexpr std::string_view kMessage = "{}";
    std::string message;
  };
  // Malformed peer-server replies; an endpoint the gRPC framework refuses.
  struct Protocol {
    static constexpr std::string_view kMessage = "{}";
    std::string message;
  };

  // In order; Query is code 35, Protocol code 40.
  using Variant = std::variant<Peer, Query, Status, Transport, Wire, Invalid, Protocol>;
  static constexpr uint8_t kFirstOwnCode = 35;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ClientError(T&& payload) : v_(std::forward<T>(payload)) {}

  static ClientError peer(peer::PeerError e) { return Peer{std::move(e)}; }
  static ClientError query(QueryError e) { return Query{std::move(e)}; }
  static ClientError status(protocol::Status s) { return Status{std::move(s)}; }
  static ClientError transport(peer::PeerError::TransportKind kind, std::string detail) {
    return Transport{kind, std::move(detail)};
  }
  static ClientError wire(WireError e) { return Wire{std::move(e)}; }
  static ClientError invalid(std::string message) { return Invalid{std::move(message)}; }
  static ClientError protocol(std::string message) { return Protocol{std::move(message)}; }

  // The code byte: the carried PeerError's code (0-34) for Peer, else 35 to
  // 40 in variant order.
  uint8_t code() const noexcept;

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

  // The display text: the carried error's own message (for Status the
  // status text of peer::status_text; for a Peer protocol failure its text
  // alone, without the "protocol error: " the PeerError shows), or the
  // carried text.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace velmor::client
