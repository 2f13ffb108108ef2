// FilesystemStore is the read-only backend over a local directory, the
// transactor's `store` folder:
//
//   <root>/blobs/<BlobId>   one file per blob, its bytes exactly as stored
//   <root>/roots/<name>     one file per root, its content
//
// All file access runs on the AsyncRuntime's blocking pool, one pool thread
// per read; no worker thread waits on the disk. Blob bytes are checked
// against their id before they are given. Nothing is cached or held open:
// each read sees the directory as it is at that moment.
//
// A FilesystemStore never changes after open(); any number of reads may run
// at once from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/store.h"

namespace velmor::store {

class FilesystemStore final : public Store {
 public:
  // Creates <root>/blobs and <root>/roots (with missing parents) when absent.
  static std::expected<FilesystemStore, StoreError> open(std::filesystem::path root);

  // Absent when the blob file's metadata cannot be read (missing, no access,
  // broken link); StoreError::Io when its content cannot be read;
  // StoreError::DigestMismatch when the bytes do not hash to `id` exactly
  // (an upper-case id never matches). Can stop at the wait for the pool.
  asio::awaitable<StoreResult> get_blob(const BlobId& id) override;
  // Absent when the root file does not exist; an empty file is an empty
  // root. StoreError::InvalidRootName for a name root_path refuses. Can
  // stop at the wait for the pool.
  asio::awaitable<StoreResult> get_root(std::string_view name) override;

  // The file of root `name`. Refused (StoreError::InvalidRootName) when the
  // name is empty, "." or "..", or holds a slash, a backslash or a NUL
  // character: such a name could leave the roots directory, or be cut short
  // at the NUL into the name of another file.
  std::expected<std::filesystem::path, StoreError> root_path(std::string_view name) const;

  const std::filesystem::path& root() const noexcept { return root_; }

  // The file work of the two reads, run on the blocking pool. They own
  // copies of the root path and of the id or name.
  static StoreResult read_blob_blocking(const std::filesystem::path& root, const BlobId& id);
  static StoreResult read_root_blocking(const std::filesystem::path& root, const std::string& name);

 private:
  explicit FilesystemStore(std::filesystem::path root) : root_(std::move(root)) {}
  static std::expected<std::filesystem::path, StoreError> root_path_under(const std::filesystem::path& root,
                                                                          std::string_view name);

  std::filesystem::path root_;
};

}  // namespace velmor::store
