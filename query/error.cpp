/*
 * Builds a QueryError's display text from its kind, reading only the payload member that the
 * kind's factory filled.
 */
#include "query/error.h"

namespace velmor {

// For example, edn_parse(5, "x") yields "EDN parse error at offset 5: x".
std::string QueryError::message() const {
  switch (kind_) {
    case Kind::Parse:
      return "query parse error: " + text_;
    case Kind::EdnParse:
      return "EDN parse error at offset " + std::to_string(number_) + ": " + text_;
    case Kind::UnknownIdent:
      return "unknown ident " + keyword_.display();
    case Kind::UnknownSource:
      return "unknown database source " + text_;
    case Kind::UnboundVariable:
      return "unbound variable " + text_;
    case Kind::Arity:
      return "arity error: " + text_;
    case Kind::Type:
      return "type error: " + text_;
    case Kind::Unsupported:
      return "unsupported: " + text_;
    case Kind::FuelExhausted:
      return "query fuel exhausted";
    case Kind::ProtectedUnreadable:
      return "protection class " + std::to_string(number_) + " is not readable without its key";
  }
  // Every enumerator returns above, so only a kind_ outside them gets this empty string.
  return {};
}

}  // namespace velmor
