// PeerError: the error type of the peer link. This holds the variants that
// the sealing of transaction data returns; the rest of the peer link adds
// its own.
//
// A plain value; copy it freely between threads.
#pragma once

#include <cstdint>
#include <string>

#include "db/protect.h"
#include "db/tx_form.h"

namespace velmor {

// Messages:
//   TxForm      the TxFormError's text
//   CannotSeal  "cannot seal for protection class {}: this peer holds no key for it"  (class id)
//   Protect     the ProtectError's message
struct PeerError {
  enum class Code : uint8_t { TxForm, CannotSeal, Protect };
  Code code = Code::TxForm;
  TxFormError tx_form;   // TxForm
  uint64_t klass = 0;    // CannotSeal
  ProtectError protect;  // Protect

  static PeerError from_tx_form(TxFormError e) {
    PeerError p;
    p.code = Code::TxForm;
    p.tx_form = std::move(e);
    return p;
  }
  static PeerError cannot_seal(uint64_t klass) {
    PeerError p;
    p.code = Code::CannotSeal;
    p.klass = klass;
    return p;
  }
  static PeerError from_protect(ProtectError e) {
    PeerError p;
    p.code = Code::Protect;
    p.protect = std::move(e);
    return p;
  }

  std::string message() const {
    switch (code) {
      case Code::TxForm:
        return tx_form.message();
      case Code::CannotSeal:
        return "cannot seal for protection class " + std::to_string(klass) + ": this peer holds no key for it";
      case Code::Protect:
        return protect.message();
    }
    return "peer error";
  }
  friend bool operator==(const PeerError&, const PeerError&) = default;
};

}  // namespace velmor
