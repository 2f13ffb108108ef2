/*
 * Turns the variant inside a ClientError into a one-byte code and a readable text, passing wrapped
 * errors through to their own code or message.
 */
#include "client/client_error.h"

#include <type_traits>

namespace velmor::client {

uint8_t ClientError::code() const noexcept {
  if (const auto* p = std::get_if<Peer>(&v_)) return p->error.code();
  // The code follows the position in the variant: index 1 gives kFirstOwnCode, index 2 gives
  // kFirstOwnCode + 1. Reordering the alternatives would therefore change the codes callers see.
  return static_cast<uint8_t>(kFirstOwnCode + v_.index() - 1);
}

std::string ClientError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Peer>) {
          // A protocol failure shows its text without the peer's prefix.
          if (const auto* p = e.error.template get<peer::PeerError::Protocol>()) return p->text;
          return e.error.message();
        } else if constexpr (std::is_same_v<T, Query> || std::is_same_v<T, Wire>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<T, Status>) {
          return peer::status_text(e.status);
        } else if constexpr (std::is_same_v<T, Transport>) {
          return std::string(peer::transport_kind_text(e.kind));
        } else {
          return e.message;
        }
      },
      v_);
}

}  // namespace velmor::client
