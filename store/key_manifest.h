// KeyManifest is the record in the root "keys:{}" of an encrypted database:
// the key-encryption key under which the storage keys are wrapped, every
// storage-key epoch with its state and wrapped key, and one key entry per
// protection class. Text lines:
//
//   velmor-keys-v<version>      versions 0 and 1 are read
//   <key-encryption key id>     the whole line, not empty
//   <N>                         then N storage-key lines of eight fields:
//   <epoch> <KEK epoch> aes-256 <state> <timestamp> <basis> <live objects> <wrapped key hex>
//   <M>                         then M class lines:
//   <class id> <class epoch> <key identity: the rest of the line>
//
// Nothing may follow the last class line. parse() ends with validate(),
// which checks the ordering rules. A parsed manifest is a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_error.h"

namespace velmor::store {

inline constexpr std::string_view kKeyManifestHeader = "velmor-keys-v";
inline constexpr uint32_t kKeyManifestFormat = 1;  // the newest format read
inline constexpr std::string_view kStorageKeyAlgorithm = "aes-256";

enum class StorageKeyState : uint8_t { Active = 0, Retiring = 1, Retired = 2 };

struct StorageKeyEntry {
  uint32_t epoch = 0;
  uint32_t kek_epoch = 0;  // epoch of the key-encryption key that wrapped this key
  StorageKeyState state = StorageKeyState::Active;
  int64_t timestamp = 0;
  uint64_t basis = 0;  // the basis t from which the epoch applies
  uint64_t live_objects = 0;
  std::vector<uint8_t> wrapped_key;
  friend bool operator==(const StorageKeyEntry&, const StorageKeyEntry&) = default;
};

struct ClassKeyEntry {
  std::string key_id;
  uint64_t class_id = 0;
  uint32_t epoch = 0;
  friend bool operator==(const ClassKeyEntry&, const ClassKeyEntry&) = default;
};

struct KeyManifest {
  std::string kek_id;
  std::vector<StorageKeyEntry> storage_keys;  // in file order
  std::vector<ClassKeyEntry> classes;         // in file order

  // The first failure ends the parse: StoreError::InvalidKeyManifest,
  // KeyManifestTooNew, UnsupportedAlgorithm or StorageKeyUnavailable.
  static std::expected<KeyManifest, StoreError> parse(std::span<const uint8_t> bytes);
  // Storage-key epochs strictly ascending with bases never decreasing, class
  // ids strictly ascending, exactly one active storage key when there is any.
  std::expected<void, StoreError> validate() const;

  friend bool operator==(const KeyManifest&, const KeyManifest&) = default;
};

namespace key_manifest {

// "keys:{}" with the database name inserted unchanged.
std::string root_name(std::string_view database);
// Even-length hex (either case) to bytes; the empty text gives no bytes.
std::optional<std::vector<uint8_t>> decode_wrapped_key(std::string_view text);

}  // namespace key_manifest
}  // namespace velmor::store
