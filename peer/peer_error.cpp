/*
 * Turns the two error variants into a one-byte code and a display text. A PeerError that holds a
 * Snapshot passes both questions on to the SnapshotError inside it, which in turn asks its Store,
 * Wire or Sortable payload or fills its own template. A gRPC status is rendered by status_text,
 * which takes its description from a table indexed by status code. Equality on both classes
 * compares code and text, so changing a message here also changes which errors count as equal.
 */
#include "peer/peer_error.h"

#include <array>

#include "core/edn.h"
#include "core/message_template.h"

namespace velmor::peer {
namespace {

// Inherits from a set of lambdas and merges their call operators into one overload set for
// std::visit. A variant alternative that no lambda accepts fails to compile, so a new error kind
// can't be forgotten.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas in the braces, whose types can't be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The position is the gRPC status code, so the order must not change: entry 5 answers code 5.
// Entry 2 also serves as the fallback for codes outside the table.
constexpr std::array<std::string_view, 17> kCodeDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

}  // namespace

uint8_t SnapshotError::code() const noexcept {
  if (const Store* s = get<Store>()) return static_cast<uint8_t>(s->error.code());
  // Codes after the store range follow the variant order: Wire has index 1, so it gets
  // kVariantCount itself, and NoMetadataRoot, index 5, gets kVariantCount + 4. Reordering the
  // variant, or adding a store error, shifts these codes.
  return static_cast<uint8_t>(store::StoreError::kVariantCount + v_.index() - 1);
}

std::string SnapshotError::message() const {
  return std::visit(Overloaded{
                        [](const Store& e) { return e.error.message(); },
                        [](const Wire& e) { return e.error.message(); },
                        [](const Sortable& e) { return e.error.message(); },
                        [](const MalformedRoot& e) { return fill_template(MalformedRoot::kMessage, {e.database}); },
                        [](const FormatTooNew& e) {
                          // Arguments fill the placeholders from left to right, so found must
                          // precede supported.
                          return fill_template(FormatTooNew::kMessage,
                                               {std::to_string(e.found), std::to_string(e.supported)});
                        },
                        [](const NoMetadataRoot& e) { return fill_template(NoMetadataRoot::kMessage, {e.database}); },
                    },
                    v_);
}

uint8_t PeerError::code() const noexcept {
  // Codes are named constants, not variant positions: Protocol has index 4 but code 30. Every
  // lambda must return uint8_t, as std::visit needs one common type.
  return std::visit(Overloaded{
                        [](const Transport&) { return kTransportCode; },
                        [](const Status&) { return kStatusCode; },
                        [](const Wire&) { return kWireCode; },
                        [](const Snapshot& e) { return e.error.code(); },
                        [](const Protocol&) { return kProtocolCode; },
                        [](const Closed&) { return kClosedCode; },
                        [](const TxForm&) { return kTxFormCode; },
                        [](const CannotSeal&) { return kCannotSealCode; },
                        [](const Protect&) { return kProtectCode; },
                    },
                    v_);
}

std::string PeerError::message() const {
  // The explicit std::string conversions give all branches the same return type where the source
  // is a string_view.
  return std::visit(Overloaded{
                        [](const Transport& e) { return std::string(transport_kind_text(e.kind)); },
                        [](const Status& e) { return status_text(e.status); },
                        [](const Wire& e) { return e.error.message(); },
                        [](const Snapshot& e) { return e.error.message(); },
                        [](const Protocol& e) { return fill_template(Protocol::kMessage, {e.text}); },
                        [](const Closed&) { return std::string(Closed::kMessage); },
                        [](const TxForm& e) { return e.error.message(); },
                        [](const CannotSeal& e) { return fill_template(CannotSeal::kMessage, {std::to_string(e.klass)}); },
                        [](const Protect& e) { return e.error.message(); },
                    },
                    v_);
}

std::string_view transport_kind_text(PeerError::TransportKind kind) noexcept {
  switch (kind) {
    case PeerError::TransportKind::Transport:
      return "transport error";
    case PeerError::TransportKind::InvalidUri:
      return "invalid URI";
    case PeerError::TransportKind::InvalidUserAgent:
      return "user agent is not a valid header value";
    case PeerError::TransportKind::UnixSocketTls:
      return "cannot apply TLS config for unix domain socket";
  }
  // Reached only by a value outside the enumerators.
  return "transport error";
}

std::string_view status_code_description(int32_t code) noexcept {
  // Negative codes must be caught before the cast to size_t, which would make them huge indices.
  // Both -1 and 17 yield entry 2.
  if (code < 0 || code >= static_cast<int32_t>(kCodeDescriptions.size())) return kCodeDescriptions[2];
  return kCodeDescriptions[static_cast<size_t>(code)];
}

std::string status_text(const protocol::Status& status) {
  std::string out = "code: '";
  out.append(status_code_description(status.code));
  out.push_back('\'');
  if (!status.message.empty()) {
    out.append(", message: \"");
    // Appends to out; the surrounding quotes are added here.
    edn_escape_string(status.message, out);
    out.push_back('"');
  }
  if (status.source) {
    out.append(", source: ");
    out.append(*status.source);
  }
  return out;
}

}  // namespace velmor::peer
