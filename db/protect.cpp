/*
 * Turns values of protected attributes into sealed values and back, and decides what a reader gets
 * when it lacks the key. Writing goes through seal_value: schema checks, key lookup, an encoded
 * and padded plaintext, then encryption bound to associated data. Reading goes through
 * Unsealer::open, which tries its digest-keyed cache, falls back to protect::unseal_value, and
 * applies the current class's policy when no key is held. Both directions build the associated
 * data with the same function, so a change to its layout or inputs stops existing bodies from
 * opening. Failures come back as error values whose message() gives the text.
 */
#include "db/protect.h"

#include <algorithm>

#include "core/big_endian.h"

namespace velmor {

namespace {

// Part of the associated data of each seal, so bodies sealed under one text fail to authenticate
// under another.
constexpr std::string_view kSealAadPrefix = "velmor/seal-v1";
// Hashed into each redaction token; a changed text changes the tokens readers get for the same
// values.
constexpr std::string_view kRedactionPrefix = "velmor/redacted-legacy-v1";

// A view without a copy: the string behind it must outlive the span, as the local buffers of the
// callers below do.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Namespace "order" with name "state" gives "order/state", and a keyword without a namespace gives
// its bare name. parse_plaintext hands this text to Keyword::parse, so the two forms must stay in
// step.
std::string keyword_text(const Keyword& k) {
  if (!k.ns) return k.name;
  return *k.ns + "/" + k.name;
}

}  // namespace

std::string SealError::message() const {
  switch (code) {
    case Code::Nested:
      return "sealed values cannot nest";
    case Code::UnresolvableKeyword:
      return "unresolvable keyword id " + std::to_string(keyword_id);
    case Code::Malformed:
      return "malformed seal plaintext: " + sortable.message();
    case Code::TypeMismatch:
      return "seal plaintext holds a " + std::string(value_type_variant(decoded)) + " where the header declares " +
             std::string(value_type_variant(declared));
  }
  // Reached only when code holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about an unhandled new one.
  return "unknown seal error";
}

std::string ProtectError::message() const {
  switch (code) {
    case Code::NotProtected:
      return "attribute " + std::to_string(attribute) + " is not protected";
    case Code::ClassNotInstalled:
      return "protection class " + std::to_string(klass) + " is not installed";
    case Code::NoKey:
      return "no key for protection class " + std::to_string(klass) + " at epoch " + std::to_string(epoch);
    case Code::NotAuthentic:
      return "sealed value for class " + std::to_string(klass) + " epoch " + std::to_string(epoch) +
             " did not authenticate";
    case Code::EntityScope:
      return "protection class " + std::to_string(klass) +
             " uses :db.protect.scope/entity, which this build cannot seal";
    case Code::Plaintext:
      return "seal plaintext: " + seal.message();
    case Code::WrongType:
      return "attribute " + std::to_string(attribute) + " holds " + std::string(value_type_variant(value_type)) +
             " values; this one is not";
    case Code::NeverSealed:
      return "attribute " + std::to_string(attribute) + " was never sealed under class " + std::to_string(klass);
  }
  return "unknown protection error";
}

// ---- the cipher of seals -----------------------------------------------------

namespace crypto {

// The nonce bound here has to stay the one that seal_deterministic and open_deterministic pass on
// each call.
std::shared_ptr<const ClassKey> make_class_key(std::span<const uint8_t, kGcmSivKeySize> material) {
  return std::make_shared<const ClassKey>(material, kSealNonce);
}

std::expected<std::vector<uint8_t>, CryptoError> seal_deterministic(const ClassKey& key,
                                                                    std::span<const uint8_t> aad,
                                                                    std::span<const uint8_t> plaintext) {
  auto body = key.seal(kSealNonce, aad, plaintext);
  if (!body) return std::unexpected(CryptoError::of(CryptoError::Code::EncryptionFailed));
  return std::move(*body);
}

std::expected<std::vector<uint8_t>, CryptoError> open_deterministic(const ClassKey& key,
                                                                    std::span<const uint8_t> aad,
                                                                    std::span<const uint8_t> body) {
  // With a 16-byte tag, a 15-byte body cannot hold one and is refused before the key is used; a
  // body of exactly 16 bytes goes on and stands for an empty plaintext.
  if (body.size() < kGcmSivTagSize) return std::unexpected(CryptoError::of(CryptoError::Code::AuthenticationFailed));
  auto plaintext = key.open(kSealNonce, aad, body);
  if (!plaintext) return std::unexpected(CryptoError::of(CryptoError::Code::AuthenticationFailed));
  return std::move(*plaintext);
}

}  // namespace crypto

// ---- plaintexts --------------------------------------------------------------

namespace seal {

// Keywords take their own path because their id is meaningful to one interner only; other kinds go
// straight to the sortable encoding. A keyword id that the interner cannot resolve is an error, so
// no bare id ends up in a seal.
std::expected<std::string, SealError> plaintext(const Value& v, const KeywordInterner& interner) {
  if (v.is(ValueKind::Sealed)) return std::unexpected(SealError::nested());
  std::string out;
  if (v.is(ValueKind::Keyword)) {
    auto k = interner.resolve(v.as_keyword());
    if (!k) return std::unexpected(SealError::unresolvable_keyword(v.as_keyword()));
    // Tag plus escaped text is the form decode_value reads back as a Str, which parse_plaintext
    // expects where the declared type is Keyword.
    out.push_back(static_cast<char>(sortable::kTagStr));
    sortable::escape(keyword_text(*k), out);
    return out;
  }
  sortable::encode_value(v, out);
  return out;
}

std::expected<Value, SealError> parse_plaintext(std::string_view bytes, ValueType declared,
                                                const KeywordInterner& interner) {
  // Decoding stops after one value, which is what lets seal_value append zero bytes without
  // recording how many.
  auto decoded = sortable::decode_value(bytes);
  if (!decoded) return std::unexpected(SealError::malformed(decoded.error()));
  Value& v = decoded->value;
  if (v.is(ValueKind::Sealed)) return std::unexpected(SealError::nested());
  ValueType found = v.type();
  if (declared == ValueType::Keyword) {
    // Keywords travel as their text; a keyword id means nothing to another
    // interner and is refused.
    if (!v.is(ValueKind::Str)) return std::unexpected(SealError::type_mismatch(found, ValueType::Keyword));
    return Value::keyword(interner.intern(Keyword::parse(v.as_bytes_view())));
  }
  // A declared Keyword has returned above, so a decoded keyword id is a mismatch here like any
  // other wrong type.
  if (found != declared || v.is(ValueKind::Keyword)) {
    return std::unexpected(SealError::type_mismatch(found, declared));
  }
  return std::move(v);
}

}  // namespace seal

// ---- sealing and opening -----------------------------------------------------

namespace protect {

// The 13 reserved bytes are 4 for the epoch, 8 for the attribute and 1 for the type code. Sealing
// passes the class's current epoch and the declared type, opening passes those in the sealed
// header, so an altered header yields different bytes and fails authentication.
std::string seal_associated_data(std::string_view key_id, uint32_t epoch, uint64_t attr, ValueType declared) {
  std::string out;
  out.reserve(kSealAadPrefix.size() + key_id.size() + 13);
  out.append(kSealAadPrefix);
  out.append(key_id);
  put_u32_be(epoch, out);
  put_u64_be(attr, out);
  out.push_back(static_cast<char>(declared));
  return out;
}

// The fields before the identity have fixed widths (8 + 8 + 4 + 1 bytes) and the body comes last,
// so it needs no length of its own. It is fed to the hasher separately, which gives the same
// digest as one joined buffer without copying the body.
blake3::Digest cache_digest(uint64_t attr, const Sealed& sealed, std::string_view key_id) {
  std::string head;
  put_u64_be(attr, head);
  put_u64_be(sealed.klass, head);
  put_u32_be(sealed.epoch, head);
  head.push_back(static_cast<char>(sealed.vtype));
  // The identity is length-prefixed so that it cannot run into the body.
  put_u64_be(key_id.size(), head);
  head.append(key_id);
  blake3::Hasher h;
  h.update(head);
  h.update(sealed.body.span());
  return h.finalize();
}

// The attribute is hashed along with the value, so the same value under two attributes gives two
// different tokens. The body is a digest and not ciphertext, so there is nothing in it to decrypt.
// An unknown class falls back to epoch 0 and an unknown attribute to Str.
Value redaction_token(const Schema& schema, uint64_t attr, uint64_t klass, const Value& v) {
  const ProtectionClass* cls = schema.protection_class(klass);
  const Attribute* a = schema.attribute(attr);
  std::string input(kRedactionPrefix);
  put_u64_be(attr, input);
  sortable::encode_value(v, input);  // a Keyword as its id
  auto digest = blake3::digest(input);
  return Value::sealed(Sealed{klass, cls ? cls->current_epoch : 0, a ? a->value_type : ValueType::Str,
                              SharedBytes::from(digest)});
}

std::expected<Value, ProtectError> unseal_value(const Schema& schema, const ClassKeys& keys, uint64_t attr,
                                                const Sealed& sealed, const KeywordInterner& interner) {
  // Any entry of the attribute's timeline will do, not just the current class, so values sealed
  // before a change of class still open. A class that never applied to the attribute is refused
  // before a key is looked up.
  auto timeline = schema.protection_timeline(attr);
  bool named = std::any_of(timeline.begin(), timeline.end(),
                           [&](const TimelineEntry& e) { return e.klass == sealed.klass; });
  if (!named) return std::unexpected(ProtectError::never_sealed(attr, sealed.klass));
  const ProtectionClass* cls = schema.protection_class(sealed.klass);
  if (!cls) return std::unexpected(ProtectError::class_not_installed(sealed.klass));
  if (cls->scope != ProtectionScope::Attribute) return std::unexpected(ProtectError::entity_scope(sealed.klass));
  // The lookup uses the epoch in the value's header, not the class's current one: a value sealed
  // at epoch 2 needs the key of epoch 2 even after the class has moved to epoch 3. A null key
  // pointer counts as no key.
  auto key = keys.find({sealed.klass, sealed.epoch});
  if (key == keys.end() || !key->second) return std::unexpected(ProtectError::no_key(sealed.klass, sealed.epoch));
  std::string aad = seal_associated_data(cls->key_id, sealed.epoch, attr, sealed.vtype);
  auto plaintext = crypto::open_deterministic(*key->second, as_bytes(aad), sealed.body.span());
  if (!plaintext) return std::unexpected(ProtectError::not_authentic(sealed.klass, sealed.epoch));
  auto value = seal::parse_plaintext(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()), sealed.vtype, interner);
  if (!value) return std::unexpected(ProtectError::plaintext(value.error()));
  return std::move(*value);
}

}  // namespace protect

std::expected<Value, ProtectError> seal_value(const Schema& schema, const ClassKeys& keys, uint64_t attr,
                                              const Value& v, const KeywordInterner& interner) {
  auto klass = schema.current_class(attr);
  if (!klass) return std::unexpected(ProtectError::not_protected(attr));
  const ProtectionClass* cls = schema.protection_class(*klass);
  if (!cls) return std::unexpected(ProtectError::class_not_installed(*klass));
  if (cls->scope != ProtectionScope::Attribute) return std::unexpected(ProtectError::entity_scope(*klass));
  const Attribute* a = schema.attribute(attr);
  // An attribute the schema does not describe is treated as holding strings, the same fallback
  // redaction_token uses.
  ValueType declared = a ? a->value_type : ValueType::Str;
  // A Sealed value of the declared type passes here and is refused as a
  // nested seal when its plaintext is built.
  if (v.is_absent() || v.type() != declared) return std::unexpected(ProtectError::wrong_type(attr, declared));
  // One epoch serves the key lookup, the associated data and the header. They must agree, because
  // opening rebuilds the first two from the header.
  uint32_t epoch = cls->current_epoch;
  auto key = keys.find({*klass, epoch});
  if (key == keys.end() || !key->second) return std::unexpected(ProtectError::no_key(*klass, epoch));
  auto plaintext = seal::plaintext(v, interner);
  if (!plaintext) return std::unexpected(ProtectError::plaintext(plaintext.error()));
  // Pads with zero bytes up to a multiple of the class's padding, to hide the exact length. With
  // padding 16, a 13-byte plaintext gets 3 bytes and a 32-byte one gets none. The zero test guards
  // the modulo. Equal values seal to equal bodies only while the padding stays the same.
  if (cls->padding && *cls->padding != 0) {
    size_t p = *cls->padding;
    if (size_t rest = plaintext->size() % p) plaintext->append(p - rest, '\0');
  }
  std::string aad = protect::seal_associated_data(cls->key_id, epoch, attr, declared);
  auto body = crypto::seal_deterministic(*key->second, as_bytes(aad), as_bytes(*plaintext));
  if (!body) return std::unexpected(ProtectError::not_authentic(*klass, epoch));
  return Value::sealed(Sealed{*klass, epoch, declared, SharedBytes::from(*body)});
}

// ---- Unsealer ------------------------------------------------------------------

std::expected<UnsealOutcome, ProtectError> Unsealer::open(const Schema& schema, const KeywordInterner& interner,
                                                          uint64_t attr, const Value& v) const {
  // The policy is always the one of the attribute's current class, also for
  // a value sealed under an older class.
  auto current = schema.current_class(attr);
  // For an attribute without a current class the value is passed on as it is, even when it is
  // sealed.
  if (!current || v.is_absent()) return UnsealOutcome::visible(v);
  const ProtectionClass* cls = schema.protection_class(*current);
  if (!cls) return std::unexpected(ProtectError::class_not_installed(*current));

  if (v.is(ValueKind::Sealed)) {
    const Sealed& s = v.as_sealed();
    // Looks for the key the value was sealed with, which may belong to an older class or epoch
    // than the current one. An entry with a null key counts as found here, and unseal_value then
    // reports NoKey.
    auto key = keys_.find({s.klass, s.epoch});
    if (key != keys_.end()) {
      // Values read without their key never enter the cache, and a failed
      // open leaves it unchanged.
      const ProtectionClass* sealing = schema.protection_class(s.klass);
      std::optional<blake3::Digest> digest;
      // Without the sealing class there is no key identity to hash, so the cache is skipped and
      // unseal_value reports the reason.
      if (sealing) {
        digest = protect::cache_digest(attr, s, sealing->key_id);
        if (auto hit = lookup(*digest, interner)) return UnsealOutcome::visible(std::move(*hit));
      }
      auto opened = protect::unseal_value(schema, keys_, attr, s, interner);
      if (!opened) return std::unexpected(opened.error());
      if (digest) remember(*digest, *opened, interner);
      return UnsealOutcome::visible(std::move(*opened));
    }
    // No key for this value is a matter of policy, not a ProtectError: the outcome is a normal
    // result, whereas a failed open above is returned as an error.
    switch (cls->on_missing_key) {
      case OnMissingKey::Redact:
        return UnsealOutcome::visible(v);  // shown as a redacted placeholder by the readers
      case OnMissingKey::Hide:
        return UnsealOutcome::hidden();
      case OnMissingKey::Error:
        return UnsealOutcome::unreadable(*current);
    }
  }

  // A plaintext value of a protected attribute, written before it was
  // protected.
  if (keys_.contains({*current, cls->current_epoch}) || cls->legacy_plaintext == LegacyPlaintext::PassThrough) {
    return UnsealOutcome::visible(v);
  }
  switch (cls->on_missing_key) {
    case OnMissingKey::Redact:
      return UnsealOutcome::visible(protect::redaction_token(schema, attr, *current, v));
    case OnMissingKey::Hide:
      return UnsealOutcome::hidden();
    case OnMissingKey::Error:
      return UnsealOutcome::unreadable(*current);
  }
  return UnsealOutcome::unreadable(*current);
}

std::optional<Value> Unsealer::lookup(const blake3::Digest& digest, const KeywordInterner& interner) const {
  // Copied out under the lock, so the result stays valid when another thread empties the cache
  // right afterwards.
  Cached hit;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(digest);
    if (it == cache_.end()) return std::nullopt;
    hit = it->second;
  }
  // Interned outside our lock: the interner takes its own.
  if (hit.keyword) return Value::keyword(interner.intern(*hit.keyword));
  return std::move(hit.value);
}

void Unsealer::remember(const blake3::Digest& digest, const Value& opened, const KeywordInterner& interner) const {
  Cached entry;
  if (opened.is(ValueKind::Keyword)) {
    auto k = interner.resolve(opened.as_keyword());
    // A keyword without text cannot be cached; open still returns the value it has just decrypted.
    if (!k) return;
    entry.keyword = std::make_shared<const Keyword>(std::move(*k));
  } else {
    entry.value = opened;
  }
  // Entries that leave the cache are destroyed after the lock is released.
  absl::flat_hash_map<blake3::Digest, Cached, DigestHash> dropped;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the time under the lock short. At 10000 entries the map is emptied and the
    // new entry makes its size 1, also when the digest was already present.
    if (cache_.size() >= kCacheLimit) dropped.swap(cache_);
    // When two threads open the same value at once, the later entry replaces the earlier one,
    // which moves into entry and is destroyed outside the lock.
    std::swap(cache_[digest], entry);
  }
}

size_t Unsealer::cache_size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace velmor
