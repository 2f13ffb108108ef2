/*
 * Serves blobs and roots from two subdirectories of one root path. get_blob and get_root pack
 * copies of their inputs into a job, pass it to run_blocking and await it; the job calls the
 * matching static blocking function. That function answers with bytes, with nullopt for something
 * absent, or with a StoreError.
 */
#include "store/filesystem_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/async_runtime.h"
#include "store/file_io.h"

namespace velmor::store {
namespace {

constexpr std::string_view kBlobsDir = "blobs";
constexpr std::string_view kRootsDir = "roots";

std::expected<void, StoreError> create_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error, so opening the same root again succeeds.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(IoError::os(ec)));
  return {};
}

}  // namespace

std::expected<FilesystemStore, StoreError> FilesystemStore::open(std::filesystem::path root) {
  if (auto r = create_dir(root / kBlobsDir); !r) return std::unexpected(std::move(r.error()));
  if (auto r = create_dir(root / kRootsDir); !r) return std::unexpected(std::move(r.error()));
  return FilesystemStore(std::move(root));
}

std::expected<std::filesystem::path, StoreError> FilesystemStore::root_path(std::string_view name) const {
  return root_path_under(root_, name);
}

// Static so that the blocking job can build and check the path from its own copies, without
// touching the store object.
std::expected<std::filesystem::path, StoreError> FilesystemStore::root_path_under(const std::filesystem::path& root,
                                                                                  std::string_view name) {
  // The length 3 is given because the set contains a NUL, at which a plain literal would end.
  // "a/b" and ".." are refused, while "a.b" and "..x" pass.
  bool refused = name.empty() || name == "." || name == ".." ||
                 name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (refused) return std::unexpected(StoreError(StoreError::InvalidRootName{std::string(name)}));
  return root / kRootsDir / name;
}

asio::awaitable<StoreResult> FilesystemStore::get_blob(const BlobId& id) {
  // The job is built before the co_await: see run_blocking on temporaries.
  auto job = [root = root_, id] { return read_blob_blocking(root, id); };
  auto done = co_await runtime::run_blocking(std::move(job));
  // Two results are nested: the outer one fails when the job itself did not complete and becomes
  // BlockingTask, the inner one is the read's own answer and passes through unchanged.
  if (!done) co_return std::unexpected(StoreError(StoreError::BlockingTask{std::move(done.error().description)}));
  co_return std::move(*done);
}

asio::awaitable<StoreResult> FilesystemStore::get_root(std::string_view name) {
  // The name is copied into a string because the job runs on another thread, where the caller's
  // view may no longer be valid.
  auto job = [root = root_, name = std::string(name)] { return read_root_blocking(root, name); };
  auto done = co_await runtime::run_blocking(std::move(job));
  if (!done) co_return std::unexpected(StoreError(StoreError::BlockingTask{std::move(done.error().description)}));
  co_return std::move(*done);
}

StoreResult FilesystemStore::read_blob_blocking(const std::filesystem::path& root, const BlobId& id) {
  std::filesystem::path path = root / kBlobsDir / id.view();
  // Whatever keeps the metadata from being read (no file, no access, a
  // broken link) means the blob is not there.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // From here on a failure is an error, no longer an absent blob.
  auto bytes = file::read_regular(AT_FDCWD, path.c_str(), file::Links::Follow);
  if (!bytes) return std::unexpected(StoreError::io(file::as_io_error(bytes.error())));
  // Hashes the whole content on the pool thread. A file that was cut short while being read is
  // caught here too.
  if (blob_id_of(*bytes) != id) return std::unexpected(StoreError(StoreError::DigestMismatch{id}));
  return SharedBytes(*bytes);
}

StoreResult FilesystemStore::read_root_blocking(const std::filesystem::path& root, const std::string& name) {
  auto path = root_path_under(root, name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = file::read_regular(AT_FDCWD, path->c_str(), file::Links::Follow);
  if (!bytes) {
    // Only ENOENT counts as absent. A root without read permission is an error, whereas a blob
    // whose stat fails is absent. A root's name is no digest, so its content is returned without a
    // hash check.
    if (bytes.error() == file::FileError::os(ENOENT)) return std::nullopt;
    return std::unexpected(StoreError::io(file::as_io_error(bytes.error())));
  }
  return SharedBytes(*bytes);
}

}  // namespace velmor::store
