// QueryError is the one error type of the query engine: parsing, binding
// inputs, evaluating clauses, calling builtins, aggregating, pulling and
// projecting all return either their result or a QueryError. Nothing in the
// engine throws.
//
// The variant numbers are part of the interface: callers map variant 8
// (FuelExhausted) to the fuel-exhausted error kind and every other variant
// to the query error kind. A QueryError is a plain value; copies are
// independent and may move between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/keyword.h"

namespace velmor {

class QueryError {
 public:
  // Variant numbers, in their fixed order. The message template of each is
  // in the comment; {} is the payload.
  enum class Kind : uint8_t {
    Parse = 0,                // "query parse error: {}"
    EdnParse = 1,             // "EDN parse error at offset {}: {}"
    UnknownIdent = 2,         // "unknown ident {}"        (keyword in EDN form)
    UnknownSource = 3,        // "unknown database source {}"
    UnboundVariable = 4,      // "unbound variable {}"
    Arity = 5,                // "arity error: {}"
    Type = 6,                 // "type error: {}"
    Unsupported = 7,          // "unsupported: {}"
    FuelExhausted = 8,        // "query fuel exhausted"
    ProtectedUnreadable = 9,  // "protection class {} is not readable without its key"
  };

  static QueryError parse(std::string message) { return QueryError(Kind::Parse, std::move(message)); }
  static QueryError edn_parse(uint64_t offset, std::string message) {
    QueryError e(Kind::EdnParse, std::move(message));
    e.number_ = offset;
    return e;
  }
  static QueryError unknown_ident(Keyword k) {
    QueryError e(Kind::UnknownIdent, {});
    e.keyword_ = std::move(k);
    return e;
  }
  static QueryError unknown_source(std::string name) { return QueryError(Kind::UnknownSource, std::move(name)); }
  static QueryError unbound_variable(std::string text) { return QueryError(Kind::UnboundVariable, std::move(text)); }
  static QueryError arity(std::string message) { return QueryError(Kind::Arity, std::move(message)); }
  static QueryError type(std::string message) { return QueryError(Kind::Type, std::move(message)); }
  static QueryError unsupported(std::string message) { return QueryError(Kind::Unsupported, std::move(message)); }
  static QueryError fuel_exhausted() { return QueryError(Kind::FuelExhausted, {}); }
  static QueryError protected_unreadable(uint64_t klass) {
    QueryError e(Kind::ProtectedUnreadable, {});
    e.number_ = klass;
    return e;
  }

  Kind kind() const { return kind_; }
  // The variant number, 0..9.
  int variant() const { return static_cast<int>(kind_); }
  // The text payload of the variants that carry one (the message of
  // EdnParse; the name of UnknownSource and UnboundVariable).
  const std::string& text() const { return text_; }
  // The offset of EdnParse or the class of ProtectedUnreadable.
  uint64_t number() const { return number_; }
  const Keyword& keyword() const { return keyword_; }

  // The message text of the variant with its payload filled in.
  std::string message() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;

 private:
  QueryError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint64_t number_ = 0;
  Keyword keyword_;
};

template <typename T>
using QueryResult = std::expected<T, QueryError>;

}  // namespace velmor
