// StoreError is the one error type of storage: 21 variants in a fixed order
// (the position is the variant's code, 0 to 20), each a small struct that
// carries its payload and its message template. Errors of the peer and of
// the API layer show message() unchanged, so these texts are what a user
// sees. In the templates, {} is replaced by the payload in the order of the
// struct's fields; texts marked "quoted" are shown between double quotes
// with the EDN string escapes.
//
// IoError is the I/O failure inside StoreError::Io: an operating-system
// error, or an error of kind "other" with a message (malformed records).
//
// Both are plain values owned by whoever holds them; they are moved along
// the chain of store layers unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/blob_envelope.h"
#include "store/blob_id.h"

namespace velmor::store {

struct IoError {
  enum class Kind : uint8_t { Os, Other };

  Kind kind = Kind::Other;
  int os_code = 0;      // errno value, for Kind::Os
  std::string detail;  // for Kind::Other

  static IoError os(int errno_value) { return IoError{Kind::Os, errno_value, {}}; }
  static IoError os(const std::error_code& ec) { return os(ec.value()); }
  static IoError other(std::string detail) { return IoError{Kind::Other, 0, std::move(detail)}; }

  // The operating system's text with the error number, "No such file or
  // directory (os error 2)"; for kind "other" just the detail.
  std::string message() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

class StoreError {
 public:
  struct Io {
    static constexpr std::string_view kMessage = "store I/O failed: {}";
    IoError error;
  };
  struct RootCas {
    static constexpr std::string_view kMessage = "root CAS failed: expected {}, actual {}";
    std::optional<std::vector<uint8_t>> expected;  // shown as None or Some([1, 2])
    std::optional<std::vector<uint8_t>> actual;
  };
  struct DigestMismatch {
    static constexpr std::string_view kMessage = "blob content did not match digest {}";
    BlobId id;  // the requested id
  };
  struct MissingBlob {
    static constexpr std::string_view kMessage = "reachable blob is missing: {}";
    BlobId id;
  };
  struct UnavailableEpoch {
    static constexpr std::string_view kMessage = "encrypted blob requires unavailable storage-key epoch {}";
    uint32_t epoch = 0;
  };
  struct WrongBlobId {
    static constexpr std::string_view kMessage = "blob store returned id {}, expected {}";
    BlobId expected;  // shown second
    BlobId returned;  // shown first
  };
  struct EncryptedBlob {
    static constexpr std::string_view kMessage = "encrypted blob failed: {}";
    crypto::CryptoError error;
  };
  struct StorageKeyUnavailable {
    static constexpr std::string_view kMessage = "storage key unavailable: {}";
    crypto::KeyError error;
  };
  struct NoStorageKey {
    static constexpr std::string_view kMessage =
        "database {} is encrypted under key {}; no storage key is configured";
    std::string database;  // quoted
    std::string kek_id;
  };
  struct InvalidKeyManifest {
    static constexpr std::string_view kMessage = "invalid key manifest: {}";
    std::string message;
  };
  struct KeyManifestTooNew {
    static constexpr std::string_view kMessage = "key manifest format {} is newer than supported format {}";
    uint32_t found = 0;
    uint32_t supported = 0;
  };
  struct UnsupportedAlgorithm {
    static constexpr std::string_view kMessage = "unsupported storage encryption algorithm {}";
    std::string token;  // quoted
  };
  struct EpochsExhausted {
    static constexpr std::string_view kMessage = "storage key epochs are exhausted";
  };
  struct InvalidRootName {
    static constexpr std::string_view kMessage = "invalid root name {}";
    std::string name;  // quoted
  };
  struct BlockingTask {
    static constexpr std::string_view kMessage = "store blocking task failed: {}";
    std::string description;  // the runtime's description, made when the error is made
  };
  struct UnreachableLocalStorage {
    static constexpr std::string_view kMessage =
        "the transactor's local storage at {} is not reachable from this process";
    std::filesystem::path path;  // bytes that are not UTF-8 shown as U+FFFD
  };
  struct Postgres {
    static constexpr std::string_view kMessage = "PostgreSQL store failed: {}";
    std::string message;  // the client error's text
  };
  struct PostgresPool {
    static constexpr std::string_view kMessage = "PostgreSQL connection pool failed: {}";
    std::string message;
  };
  struct PostgresPoolConfig {
    static constexpr std::string_view kMessage = "PostgreSQL connection pool configuration failed: {}";
    std::string message;
  };
  struct NativeRoots {
    static constexpr std::string_view kMessage = "cannot load native certificate roots for PostgreSQL TLS: {}";
    std::string message;
  };
  struct PostgresInvalidData {
    static constexpr std::string_view kMessage = "PostgreSQL store contains invalid data: {}";
    std::string message;
  };

  // In code order.
  using Variant = std::variant<Io, RootCas, DigestMismatch, MissingBlob, UnavailableEpoch, WrongBlobId,
                               EncryptedBlob, StorageKeyUnavailable, NoStorageKey, InvalidKeyManifest,
                               KeyManifestTooNew, UnsupportedAlgorithm, EpochsExhausted, InvalidRootName,
                               BlockingTask, UnreachableLocalStorage, Postgres, PostgresPool,
                               PostgresPoolConfig, NativeRoots, PostgresInvalidData>;
  static constexpr size_t kVariantCount = std::variant_size_v<Variant>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  StoreError(T&& payload) : v_(std::forward<T>(payload)) {}

  // Shorthands for the variants made most often.
  static StoreError io(IoError e) { return Io{std::move(e)}; }
  static StoreError io_other(std::string message) { return Io{IoError::other(std::move(message))}; }

  // The variant's position, 0 to 20.
  size_t code() const noexcept { return v_.index(); }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }

  // The display text.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace velmor::store
