/*
 * Wraps the POSIX file calls so that a failing one comes back as a FileError. Each call loads the
 * table behind g_calls afresh, so a swapped table takes effect from the next call on. The
 * functions build on each other: write_file runs open_at, write_all, sync and close in that order
 * and stops at the first failure, and replace_atomically adds rename_at after it.
 */
#include "store/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace velmor::store::file {
namespace {

int sys_openat(int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t sys_read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t sys_write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int sys_close(int fd) { return ::close(fd); }

constexpr Syscalls kSystem{sys_openat, sys_fstat, sys_read, sys_write, sys_fsync, sys_renameat, sys_close};

// The release on exchange pairs with the acquire in calls(), so a thread that sees a new table
// pointer also sees the entries written before it was installed.
std::atomic<const Syscalls*> g_calls{&kSystem};

const Syscalls& calls() noexcept { return *g_calls.load(std::memory_order_acquire); }

// Must run before another call can change errno. In a return statement it does: the value is built
// before a local Fd is destroyed and closes its descriptor.
FileError last_error() { return FileError::os(errno); }

FileResult<Fd> open_at(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // O_CLOEXEC is added to every open here, so a program started by this process does not inherit
    // the descriptor.
    fd = calls().openat(dir_fd, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

}  // namespace

std::string FileError::message() const {
  if (kind == Kind::NotRegular) return "not a regular file";
  return IoError::os(os_code).message();
}

IoError as_io_error(const FileError& e) {
  if (e.kind == FileError::Kind::NotRegular) return IoError::other(e.message());
  return IoError::os(e.os_code);
}

void Fd::reset() noexcept {
  // A close failure is dropped here, since a destructor cannot report it; close() is the way to
  // learn of it.
  if (fd_ >= 0) calls().close(fd_);
  fd_ = -1;
}

FileResult<void> Fd::close() {
  // The member is cleared before the call, so even after a failed close the destructor does not
  // close the same number again, which another thread may own by then.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && calls().close(fd) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<std::string> read_regular(int dir_fd, const char* path, Links links, uint64_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It has no effect on reads of a regular file.
  int flags = O_RDONLY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  auto fd = open_at(dir_fd, path, flags);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  // Examines the open descriptor, not the path, so type and size belong to the very file that is
  // read even if the path is replaced meanwhile.
  if (calls().fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::not_regular());
  // The limit cuts the content without an error: a file of 10 bytes with limit 4 gives its first 4
  // bytes, and with limit 100 all 10.
  const uint64_t bound = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
  std::string out(static_cast<size_t>(bound), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = calls().read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;  // the file shrank while it was read
    got += static_cast<size_t>(n);
  }
  // Drops the zero filler left when the read ended early.
  out.resize(got);
  return out;
}

FileResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = calls().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // After a short write the rest goes in the next round: if 4 of 10 bytes were taken, 6 remain.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileResult<void> sync(int fd) {
  if (calls().fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<void> write_file(int dir_fd, const char* name, std::string_view data, Create create, mode_t mode) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (create == Create::Exclusive ? O_EXCL : O_TRUNC);
  auto fd = open_at(dir_fd, name, flags, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = write_all(fd->get(), data); !w) return w;
  if (auto s = sync(fd->get()); !s) return s;
  // Closed explicitly so that its failure reaches the caller. The early returns above leave
  // closing to the destructor.
  return fd->close();
}

FileResult<void> rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (calls().renameat(from_dir, from, to_dir, to) != 0) return std::unexpected(last_error());
  return {};
}

FileResult<void> replace_atomically(int dir_fd, const char* tmp_name, const char* name, std::string_view data) {
  // Truncate lets a temporary file left by an earlier failure be reused. The rename is reached
  // only after write and sync succeeded, so a failed write leaves the old target untouched.
  if (auto w = write_file(dir_fd, tmp_name, data, Create::Truncate); !w) return w;
  return rename_at(dir_fd, tmp_name, dir_fd, name);
}

const Syscalls& system_calls() noexcept { return kSystem; }

const Syscalls* set_syscalls_for_testing(const Syscalls* calls) noexcept {
  // Null puts the real table back.
  return g_calls.exchange(calls ? calls : &kSystem, std::memory_order_acq_rel);
}

}  // namespace velmor::store::file
