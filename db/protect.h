// Sealing and opening protected values.
//
// A value of a protected attribute travels and rests sealed: encrypted with
// AES-256-GCM-SIV under the key of its protection class at a key epoch, with
// one fixed nonce, so equal plaintexts seal to equal bytes and the indexes
// compare sealed values like any other. The associated data binds the class
// key's identity, the epoch, the attribute and the declared value type, so a
// body moved to another attribute, epoch, class or type does not open.
//
// Readers go through Unsealer::open, which decides what a reader sees for
// any value of a protected attribute: the opened value, the value unchanged,
// the sealed value (shown redacted), a redaction token, nothing, or an error,
// following the current class's on_missing_key and legacy_plaintext
// policies.
//
// Thread safety: the free functions are stateless. One Unsealer is shared by
// every reader of a connection; its keys never change after construction
// and its cache of opened values is guarded by a mutex that is never held
// while decrypting.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/aes_gcm_siv.h"
#include "core/blake3.h"
#include "core/blob_envelope.h"
#include "core/keyword.h"
#include "core/schema.h"
#include "core/sortable.h"
#include "core/value.h"

namespace velmor {

// Failures of the seal plaintext. Messages:
//   Nested               "sealed values cannot nest"
//   UnresolvableKeyword  "unresolvable keyword id {}"                          (keyword id)
//   Malformed            "malformed seal plaintext: {}"                        (the SortableError)
//   TypeMismatch         "seal plaintext holds a {} where the header declares {}" (decoded, declared;
//                        ValueType variant names)
struct SealError {
  enum class Code : uint8_t { Nested = 0, UnresolvableKeyword = 1, Malformed = 2, TypeMismatch = 3 };
  Code code = Code::Nested;
  uint64_t keyword_id = 0;                  // UnresolvableKeyword
  SortableError sortable;                   // Malformed
  ValueType decoded = ValueType::Bool;      // TypeMismatch
  ValueType declared = ValueType::Bool;     // TypeMismatch

  static SealError nested() { return SealError{}; }
  static SealError unresolvable_keyword(uint64_t id) {
    SealError e;
    e.code = Code::UnresolvableKeyword;
    e.keyword_id = id;
    return e;
  }
  static SealError malformed(SortableError inner) {
    SealError e;
    e.code = Code::Malformed;
    e.sortable = inner;
    return e;
  }
  static SealError type_mismatch(ValueType decoded, ValueType declared) {
    SealError e;
    e.code = Code::TypeMismatch;
    e.decoded = decoded;
    e.declared = declared;
    return e;
  }

  std::string message() const;
  friend bool operator==(const SealError&, const SealError&) = default;
};

// Failures of sealing and opening. Messages:
//   NotProtected       "attribute {} is not protected"                                (attribute)
//   ClassNotInstalled  "protection class {} is not installed"                         (class)
//   NoKey              "no key for protection class {} at epoch {}"                   (class, epoch)
//   NotAuthentic       "sealed value for class {} epoch {} did not authenticate"      (class, epoch)
//   EntityScope        "protection class {} uses :db.protect.scope/entity, which this build cannot seal" (class)
//   Plaintext          "seal plaintext: {}"                                           (the SealError)
//   WrongType          "attribute {} holds {} values; this one is not"                (attribute, ValueType
//                      variant name)
//   NeverSealed        "attribute {} was never sealed under class {}"                 (attribute, class)
struct ProtectError {
  enum class Code : uint8_t {
    NotProtected = 0,
    ClassNotInstalled = 1,
    NoKey = 2,
    NotAuthentic = 3,
    EntityScope = 4,
    Plaintext = 5,
    WrongType = 6,
    NeverSealed = 7,
  };
  Code code = Code::NotProtected;
  uint64_t attribute = 0;                  // NotProtected, WrongType, NeverSealed
  uint64_t klass = 0;                      // ClassNotInstalled, NoKey, NotAuthentic, EntityScope, NeverSealed
  uint32_t epoch = 0;                      // NoKey, NotAuthentic
  ValueType value_type = ValueType::Bool;  // WrongType
  SealError seal;                          // Plaintext

  static ProtectError not_protected(uint64_t attr) { return with(Code::NotProtected, attr, 0, 0); }
  static ProtectError class_not_installed(uint64_t klass) { return with(Code::ClassNotInstalled, 0, klass, 0); }
  static ProtectError no_key(uint64_t klass, uint32_t epoch) { return with(Code::NoKey, 0, klass, epoch); }
  static ProtectError not_authentic(uint64_t klass, uint32_t epoch) {
    return with(Code::NotAuthentic, 0, klass, epoch);
  }
  static ProtectError entity_scope(uint64_t klass) { return with(Code::EntityScope, 0, klass, 0); }
  static ProtectError plaintext(SealError inner) {
    ProtectError e = with(Code::Plaintext, 0, 0, 0);
    e.seal = inner;
    return e;
  }
  static ProtectError wrong_type(uint64_t attr, ValueType declared) {
    ProtectError e = with(Code::WrongType, attr, 0, 0);
    e.value_type = declared;
    return e;
  }
  static ProtectError never_sealed(uint64_t attr, uint64_t klass) { return with(Code::NeverSealed, attr, klass, 0); }

  std::string message() const;
  friend bool operator==(const ProtectError&, const ProtectError&) = default;

 private:
  static ProtectError with(Code c, uint64_t attr, uint64_t klass, uint32_t epoch) {
    ProtectError e;
    e.code = c;
    e.attribute = attr;
    e.klass = klass;
    e.epoch = epoch;
    return e;
  }
};

namespace crypto {

// The one nonce of every seal and every open. Sealing is deterministic on
// purpose (equal plaintexts give equal bodies, so indexes can compare them);
// GCM-SIV stays safe under a repeated nonce, revealing only equality. Every
// process that seals or opens the same values must use the same bytes.
inline constexpr GcmSivNonce kSealNonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The 32-byte key of one protection class at one epoch. Built with the seal
// nonce as its fixed nonce, so its subkeys are derived once per key.
using ClassKey = GcmSivKey;
std::shared_ptr<const ClassKey> make_class_key(std::span<const uint8_t, kGcmSivKeySize> material);

// Ciphertext followed by the 16-byte tag, or EncryptionFailed.
std::expected<std::vector<uint8_t>, CryptoError> seal_deterministic(const ClassKey& key,
                                                                    std::span<const uint8_t> aad,
                                                                    std::span<const uint8_t> plaintext);
// The plaintext, or AuthenticationFailed (also for a body shorter than a tag).
std::expected<std::vector<uint8_t>, CryptoError> open_deterministic(const ClassKey& key,
                                                                    std::span<const uint8_t> aad,
                                                                    std::span<const uint8_t> body);

}  // namespace crypto

// (class id, epoch) -> class key, ordered by class, then epoch.
using ClassKeyId = std::pair<uint64_t, uint32_t>;
using ClassKeys = std::map<ClassKeyId, std::shared_ptr<const crypto::ClassKey>>;

namespace seal {

// The plaintext of a seal before padding: the sortable encoding of the
// value, except that a Keyword is written as a Str of its text (namespace,
// slash, name; or the bare name), so it opens under any interner.
std::expected<std::string, SealError> plaintext(const Value& v, const KeywordInterner& interner);

// Reads one sortable value from the front (padding after it is ignored) and
// checks it against the declared type; keyword text is interned.
std::expected<Value, SealError> parse_plaintext(std::string_view bytes, ValueType declared,
                                                const KeywordInterner& interner);

}  // namespace seal

namespace protect {

// "velmor/seal-v1" | key_id | epoch (4, BE) | attribute (8, BE) | value type code (1)
std::string seal_associated_data(std::string_view key_id, uint32_t epoch, uint64_t attr, ValueType declared);

// Opens a sealed value of attribute `attr`.
std::expected<Value, ProtectError> unseal_value(const Schema& schema, const ClassKeys& keys, uint64_t attr,
                                                const Sealed& sealed, const KeywordInterner& interner);

// What a reader without the key sees for a plaintext value of a protected
// attribute under Redact: a Sealed value of the current class and epoch
// whose body is a digest of the attribute and the value, so equal plaintexts
// of one attribute give equal tokens.
Value redaction_token(const Schema& schema, uint64_t attr, uint64_t klass, const Value& v);

// The key of the cache of opened values. It covers everything that decides
// whether and to what a body opens: attribute, class, the class key's
// identity, epoch, declared value type and body.
blake3::Digest cache_digest(uint64_t attr, const Sealed& sealed, std::string_view key_id);

}  // namespace protect

// Seals `v` for attribute `attr` under its current class and epoch.
std::expected<Value, ProtectError> seal_value(const Schema& schema, const ClassKeys& keys, uint64_t attr,
                                              const Value& v, const KeywordInterner& interner);

// What a reader sees for one value of a protected attribute.
struct UnsealOutcome {
  enum class Kind : uint8_t { Visible, Hidden, Unreadable };
  Kind kind = Kind::Hidden;
  Value value;         // Visible: the value to show
  uint64_t klass = 0;  // Unreadable: the class whose key is missing

  static UnsealOutcome visible(Value v) { return UnsealOutcome{Kind::Visible, std::move(v), 0}; }
  static UnsealOutcome hidden() { return UnsealOutcome{Kind::Hidden, Value(), 0}; }
  static UnsealOutcome unreadable(uint64_t klass) { return UnsealOutcome{Kind::Unreadable, Value(), klass}; }
  friend bool operator==(const UnsealOutcome&, const UnsealOutcome&) = default;
};

class Unsealer {
 public:
  // The cache is emptied as a whole when an insertion finds this many
  // entries: a bound without the bookkeeping of an eviction order.
  static constexpr size_t kCacheLimit = 10000;

  explicit Unsealer(ClassKeys keys) : keys_(std::move(keys)) {}

  // Follows the policy of the attribute's current class; see protect.cpp.
  std::expected<UnsealOutcome, ProtectError> open(const Schema& schema, const KeywordInterner& interner,
                                                  uint64_t attr, const Value& v) const;

  // Caches an opened value under its digest. A Keyword is kept as its text
  // (resolved through `interner`) and interned again on every hit, since its
  // id belongs to one interner and another reader may use another.
  void remember(const blake3::Digest& digest, const Value& opened, const KeywordInterner& interner) const;

  const ClassKeys& keys() const { return keys_; }
  size_t cache_size() const;

 private:
  struct Cached {
    Value value;                      // the opened value, unless it is a Keyword
    std::shared_ptr<const Keyword> keyword;  // an opened Keyword, by its text
  };
  struct DigestHash {
    // The digest is already uniformly distributed.
    size_t operator()(const blake3::Digest& d) const {
      size_t h;
      static_assert(sizeof h <= sizeof d);
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  std::optional<Value> lookup(const blake3::Digest& digest, const KeywordInterner& interner) const;

  const ClassKeys keys_;
  mutable std::mutex mu_;
  mutable absl::flat_hash_map<blake3::Digest, Cached, DigestHash> cache_;  // guarded by mu_
};

}  // namespace velmor
