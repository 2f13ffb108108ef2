// PeerError is the one error type of the peer link: every peer operation
// (channels, peer start, the subscription, local transact, key loading)
// fails with it, and the clients and the API layer map it by its code.
// SnapshotError is the failure of loading a published snapshot, carried
// inside PeerError::Snapshot.
//
// Both are variants of small records, each with its message template. The
// one-byte code of a PeerError is what ClientError carries for the peer
// range and what the error mapping reads:
//   0-25   Snapshot: the SnapshotError's own code (below)
//   26     Transport      27  Status    28  Wire
//   (29 is never used)    30  Protocol  31  Closed
//   32     TxForm         33  CannotSeal  34  Protect
// SnapshotError codes: 0-20 Store (the StoreError's own code), 21 Wire,
// 22 Sortable, 23 MalformedRoot, 24 FormatTooNew, 25 NoMetadataRoot.
//
// Plain values: copy or move them freely; any number of threads may read one
// that nobody changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/sortable.h"
#include "core/wire_error.h"
#include "db/protect.h"
#include "db/tx_form.h"
#include "protocol/status.h"
#include "store/store_error.h"

namespace velmor::peer {

class SnapshotError {
 public:
  struct Store {
    static constexpr std::string_view kMessage = "{}";  // the StoreError's text
    store::StoreError error;
  };
  struct Wire {
    static constexpr std::string_view kMessage = "{}";  // the WireError's text
    WireError error;
  };
  struct Sortable {
    static constexpr std::string_view kMessage = "{}";  // the SortableError's text
    SortableError error;
  };
  struct MalformedRoot {
    static constexpr std::string_view kMessage = "malformed published root for database {}";
    std::string database;
  };
  struct FormatTooNew {
    static constexpr std::string_view kMessage = "storage format {} is newer than supported format {}";
    uint32_t found = 0;
    uint32_t supported = 0;
  };
  struct NoMetadataRoot {
    static constexpr std::string_view kMessage = "published snapshot for database {} has no metadata root";
    std::string database;
  };

  // In variant order.
  using Variant = std::variant<Store, Wire, Sortable, MalformedRoot, FormatTooNew, NoMetadataRoot>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  SnapshotError(T&& payload) : v_(std::forward<T>(payload)) {}
  SnapshotError(store::StoreError e) : v_(Store{std::move(e)}) {}
  SnapshotError(WireError e) : v_(Wire{e}) {}
  SnapshotError(SortableError e) : v_(Sortable{e}) {}

  // 0-25, as in the table at the top of this file.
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

  std::string message() const;

  // Same variant code and same text. (StoreError has no equality of its
  // own; the text shows every field it carries.)
  friend bool operator==(const SnapshotError& a, const SnapshotError& b) {
    return a.code() == b.code() && a.message() == b.message();
  }

 private:
  Variant v_;
};

class PeerError {
 public:
  // The kinds of transport failure of the gRPC framework; the text shown is
  // the kind's alone, never the cause.
  enum class TransportKind : uint8_t {
    Transport,         // "transport error": the channel failed to connect or to carry a call
    InvalidUri,        // "invalid URI"
    InvalidUserAgent,  // "user agent is not a valid header value"
    UnixSocketTls,     // "cannot apply TLS config for unix domain socket"
  };

  struct Transport {
    static constexpr std::string_view kMessage = "{}";  // the kind's text
    TransportKind kind = TransportKind::Transport;
    // What went wrong, for diagnostics and tests only: never part of
    // message(), and never holds a token or storage coordinates.
    std::string detail;
  };
  struct Status {
    // "code: '{}'" [", message: {}" quoted] [", source: {}"]; see status_text.
    static constexpr std::string_view kMessage = "code: '{}'";
    protocol::Status status;
  };
  struct Wire {
    static constexpr std::string_view kMessage = "{}";  // the WireError's text
    WireError error;
  };
  struct Snapshot {
    static constexpr std::string_view kMessage = "{}";  // the SnapshotError's text
    SnapshotError error;
  };
  struct Protocol {
    static constexpr std::string_view kMessage = "protocol error: {}";
    std::string text;
  };
  struct Closed {
    static constexpr std::string_view kMessage = "connection closed";
  };
  struct TxForm {
    static constexpr std::string_view kMessage = "{}";  // the TxFormError's text
    TxFormError error;
  };
  struct CannotSeal {
    static constexpr std::string_view kMessage =
        "cannot seal for protection class {}: this peer holds no key for it";
    uint64_t klass = 0;  // the protection class's entity id, in decimal
  };
  struct Protect {
    static constexpr std::string_view kMessage = "{}";  // the ProtectError's text
    ProtectError error;
  };

  // In variant order.
  using Variant = std::variant<Transport, Status, Wire, Snapshot, Protocol, Closed, TxForm, CannotSeal, Protect>;

  // The codes of the variants other than Snapshot.
  static constexpr uint8_t kTransportCode = 26;
  static constexpr uint8_t kStatusCode = 27;
  static constexpr uint8_t kWireCode = 28;
  static constexpr uint8_t kProtocolCode = 30;
  static constexpr uint8_t kClosedCode = 31;
  static constexpr uint8_t kTxFormCode = 32;
  static constexpr uint8_t kCannotSealCode = 33;
  static constexpr uint8_t kProtectCode = 34;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  PeerError(T&& payload) : v_(std::forward<T>(payload)) {}

  // Shorthands.
  static PeerError transport(std::string detail) { return Transport{TransportKind::Transport, std::move(detail)}; }
  static PeerError status(protocol::Status s) { return Status{std::move(s)}; }
  static PeerError wire(WireError e) { return Wire{e}; }
  static PeerError snapshot(SnapshotError e) { return Snapshot{std::move(e)}; }
  static PeerError protocol(std::string text) { return Protocol{std::move(text)}; }
  static PeerError closed() { return Closed{}; }
  static PeerError tx_form(TxFormError e) { return TxForm{std::move(e)}; }
  static PeerError cannot_seal(uint64_t klass) { return CannotSeal{klass}; }
  static PeerError protect(ProtectError e) { return Protect{std::move(e)}; }

  // 0-34 (29 unused), as in the table at the top of this file.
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

  std::string message() const;

  // Same code and same text (a Transport's detail is not compared).
  friend bool operator==(const PeerError& a, const PeerError& b) {
    return a.code() == b.code() && a.message() == b.message();
  }

 private:
  Variant v_;
};

// The text of a transport failure kind: "transport error", "invalid URI", ...
std::string_view transport_kind_text(PeerError::TransportKind kind) noexcept;

// The standard description of a gRPC status code, "The service is currently
// unavailable" for 14; codes outside 0-16 read as "Unknown error".
std::string_view status_code_description(int32_t code) noexcept;

// The display text of a gRPC status:
//   code: '{description}'[, message: "{escaped message}"][, source: {source}]
// The message part only when the message is not empty; it is double-quoted
// with backslash, quote, NUL, tab, CR and LF as two-character escapes and
// other control, non-printable and combining characters as \u{hex}. The
// source part only when the status carries an underlying error.
std::string status_text(const protocol::Status& status);

}  // namespace velmor::peer
