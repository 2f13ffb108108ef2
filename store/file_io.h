// The one file layer of storage: every file the store backends, the segment
// cache and the certificate loader open, read or write goes through here.
// Blocking: callers on the AsyncRuntime run it on the blocking pool. Safe
// from any thread.
//
// Reads take regular files only, open them without blocking (a FIFO planted
// in place of a file cannot stall a thread) and never read more than the
// size the file had when it was opened (a file that grows, or a link to an
// endless device, cannot exhaust memory). Writes write everything, sync to
// disk and replace their target atomically by renaming a finished file over
// it. Each open says whether a symbolic link at the last path component is
// followed or refused (ELOOP).
//
// The system calls go through a table (Syscalls) that tests replace to
// inject faults: a failing sync, short writes, a full disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "store/store_error.h"

namespace velmor::store::file {

struct FileError {
  enum class Kind : uint8_t { Os, NotRegular };
  Kind kind = Kind::Os;
  int os_code = 0;  // errno, for Kind::Os

  static FileError os(int errno_value) { return {Kind::Os, errno_value}; }
  static FileError not_regular() { return {Kind::NotRegular, 0}; }
  // "not a regular file", or the system's text with the error number.
  std::string message() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

// The error as the store's IoError: the system error, or kind "other" with
// the message.
IoError as_io_error(const FileError& e);

template <class T>
using FileResult = std::expected<T, FileError>;

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;
  // Closes now, reporting the failure of close itself.
  FileResult<void> close();

 private:
  int fd_ = -1;
};

enum class Links : uint8_t { Follow, Refuse };

// Reads the regular file `path` (relative to the directory `dir_fd`, or
// AT_FDCWD) whole: at most the size it had when opened and at most `limit`
// bytes. A directory fails with EISDIR, anything else that is not a
// regular file with Kind::NotRegular.
FileResult<std::string> read_regular(int dir_fd, const char* path, Links links,
                                     uint64_t limit = std::numeric_limits<uint64_t>::max());

// Writes all of `data` to `fd`, retrying short and interrupted writes.
FileResult<void> write_all(int fd, std::string_view data);
// Syncs the file's data and metadata to disk.
FileResult<void> sync(int fd);

enum class Create : uint8_t {
  Exclusive,  // the file must not exist
  Truncate,   // an existing file is truncated (a link in its place is refused)
};
// Creates `name` below `dir_fd` with `mode` (never through a symbolic
// link), writes `data`, syncs and closes it.
FileResult<void> write_file(int dir_fd, const char* name, std::string_view data, Create create, mode_t mode = 0644);

// Renames `from` below `from_dir` to `to` below `to_dir`, replacing any file
// there.
FileResult<void> rename_at(int from_dir, const char* from, int to_dir, const char* to);

// Replaces `name` below `dir_fd` with `data`: written whole and synced as
// `tmp_name` first, then renamed over `name`, so a reader sees the old
// content or the new, never a part. A failure leaves `tmp_name` as far as it
// was written.
FileResult<void> replace_atomically(int dir_fd, const char* tmp_name, const char* name, std::string_view data);

// The system calls of the layer. Tests swap the table to inject faults.
struct Syscalls {
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*close)(int fd);
};
// The table of the real system calls.
const Syscalls& system_calls() noexcept;
// Installs `calls` (which must outlive its use) and returns the table it
// replaces. For tests: install before the I/O under test starts and restore
// after it ends.
const Syscalls* set_syscalls_for_testing(const Syscalls* calls) noexcept;

}  // namespace velmor::store::file
