// The sealing of transaction data: before the local client's transaction
// leaves for the transactor, every value of a protected attribute is
// converted to a native value of the attribute's type, sealed under the
// class's current key and written back as a `#velmor/sealed` form, so
// protected values never reach the transactor in plaintext.
//
// Forms looked into:
//   [:db/add e a v], [:db/retract e a v]   value at index 3
//   [:db/cas e a old new]                  values at indices 3 and 4
//   {attr v, attr [v1 v2 ...], ...}        the values of protected attributes
// where the attribute `a` of a list form is an ident keyword, an entity id
// (a non-negative Long) or `#eid n`. Every other form passes unchanged.
//
// Stateless: reads the database value and the class keys, and enters the
// keywords it meets into a working copy of the interner, never into the
// database value's own.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "core/edn.h"
#include "core/keyword.h"
#include "db/db.h"
#include "db/protect.h"
#include "peer/peer_error.h"

namespace velmor::seal {

// The state of one walk over transaction data.
struct TxSealContext {
  const Db& db;
  const ClassKeys& keys;
  KeywordInterner interner;  // the working interner
};

// The forms with protected values sealed, in the same order, or the first
// failure: TxForm, CannotSeal (no key for the class's current epoch) or
// Protect (any other ProtectError).
std::expected<std::vector<Edn>, peer::PeerError> seal_tx_data(const Db& db, const ClassKeys& keys, std::vector<Edn> forms);

std::expected<Edn, peer::PeerError> seal_tx_item(TxSealContext& cx, const Edn& form);
// `form` is a Vector; returned unchanged unless it is a list form of a
// protected attribute.
std::expected<Edn, peer::PeerError> seal_list_op(TxSealContext& cx, const Edn& form);
// `form` is a Map.
std::expected<Edn, peer::PeerError> seal_entity_map(TxSealContext& cx, const Edn& form);
std::expected<Edn, peer::PeerError> seal_value_form(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                              EntityId attr, const Edn& x);

}  // namespace velmor::seal
