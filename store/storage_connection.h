// StorageConnection is the storage description of a database as a
// transactor reports it through storage discovery: where the transactor
// keeps its storage, so that a local peer may read it directly. Its one
// field, `backend`, is unset or holds one of five kinds.
//
// The S3 fields include credentials; nothing in this process reads them.
// A plain value: copy or move it freely; any number of threads may read one
// that nobody changes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace velmor::store {

// Storage that lives inside the transactor process.
struct MemoryStorage {
  friend bool operator==(const MemoryStorage&, const MemoryStorage&) = default;
};

struct FilesystemStorage {
  std::string data_dir;  // the transactor's data directory
  friend bool operator==(const FilesystemStorage&, const FilesystemStorage&) = default;
};

struct PostgreSqlStorage {
  std::string connection_string;  // may carry a password: never show it
  friend bool operator==(const PostgreSqlStorage&, const PostgreSqlStorage&) = default;
};

struct TursoStorage {
  std::string path;
  friend bool operator==(const TursoStorage&, const TursoStorage&) = default;
};

struct S3Storage {
  std::string bucket;
  std::string prefix;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  std::string endpoint_url;
  int64_t expires_unix_seconds = 0;
  friend bool operator==(const S3Storage&, const S3Storage&) = default;
};

struct StorageConnection {
  // std::monostate: the transactor named no backend kind.
  using Backend =
      std::variant<std::monostate, MemoryStorage, FilesystemStorage, PostgreSqlStorage, TursoStorage, S3Storage>;

  Backend backend;
  friend bool operator==(const StorageConnection&, const StorageConnection&) = default;
};

}  // namespace velmor::store
