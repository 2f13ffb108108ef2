/*
 * Tests reading regular files, writing them and replacing them atomically, on real files in a
 * temporary directory. Conditions that are hard to produce on a real disk, such as a file growing
 * during a read, short or interrupted writes and a failing sync, come from a copy of the system
 * call table with one entry replaced. That table is installed for the whole process through a
 * pointer, so each test installs it just around the call under test and removes it before
 * asserting.
 */
#include "store/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace velmor::store::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "fileio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A test that ended with its table still installed would pass its faults on to the next one.
    set_syscalls_for_testing(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void spit(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  FileResult<std::string> read(const fs::path& p, Links links = Links::Follow, uint64_t limit = UINT64_MAX) {
    // AT_FDCWD resolves a relative path against the working directory; the paths used here are
    // absolute, so it has no effect on them.
    return read_regular(AT_FDCWD, p.c_str(), links, limit);
  }

  fs::path dir_;
};

TEST_F(FileIoTest, reads_regular_files_whole_or_up_to_the_limit) {
  spit(dir_ / "f", "abcdef");
  spit(dir_ / "empty", "");
  EXPECT_EQ(read(dir_ / "f"), "abcdef");
  // A limit below the file's size shortens the result and is not an error: 3 of the 6 bytes are
  // given.
  EXPECT_EQ(read(dir_ / "f", Links::Follow, 3), "abc");
  EXPECT_EQ(read(dir_ / "empty"), "");
  EXPECT_EQ(read(dir_ / "missing").error(), FileError::os(ENOENT));
  // A directory is reported with the system's own code, unlike a FIFO or a device, which give the
  // NotRegular kind.
  EXPECT_EQ(read(dir_).error(), FileError::os(EISDIR));
  fs::create_symlink(dir_ / "f", dir_ / "link");
  EXPECT_EQ(read(dir_ / "link"), "abcdef");
  EXPECT_EQ(read(dir_ / "link", Links::Refuse).error(), FileError::os(ELOOP));
}

// A FIFO in place of a file would block a blocking open until a writer
// comes; a link to an endless device would be read until memory runs out.
TEST_F(FileIoTest, refuses_fifos_without_blocking_and_devices_without_reading_them) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Read on another thread, so that a blocked open shows as a timeout. The future of std::async
  // waits in its destructor, which means the test could not even fail and return until the FIFO is
  // given a writer.
  auto pending = std::async(std::launch::async, [&] { return read(dir_ / "fifo"); });
  if (pending.wait_for(5s) != std::future_status::ready) {
    // Release the blocked open before failing.
    int w = ::open((dir_ / "fifo").c_str(), O_WRONLY);
    if (w >= 0) ::close(w);
    FAIL() << "opening a FIFO blocked";
  }
  auto fifo = pending.get();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, FileError::Kind::NotRegular);
  EXPECT_EQ(fifo.error().message(), "not a regular file");

  // The link is followed here, so the refusal must come from the type of what it leads to.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  auto zero = read(dir_ / "zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, FileError::Kind::NotRegular);
}

// The file grows while it is read: only the size it had when opened is read.
TEST_F(FileIoTest, never_reads_more_than_the_size_at_open) {
  // The replacement read captures nothing, so what it shares with the test is static. Statics
  // outlive one run, hence the assignments below that reset them when the test is repeated.
  static fs::path grown;
  static bool appended;
  grown = dir_ / "growing";
  appended = false;
  spit(grown, "0123456789");
  static Syscalls calls = system_calls();
  calls.read = [](int fd, void* buf, size_t n) -> ssize_t {
    if (!appended) {
      appended = true;
      // Runs inside the first read, after the open. The stream closes at the end of the statement,
      // so the real read that follows sees a file of 10 + 1048576 bytes, of which only the first
      // 10 may be returned.
      std::ofstream(grown, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
    }
    return system_calls().read(fd, buf, n);
  };
  set_syscalls_for_testing(&calls);
  auto got = read(grown);
  set_syscalls_for_testing(nullptr);
  ASSERT_TRUE(appended);
  EXPECT_EQ(got, "0123456789");
}

TEST_F(FileIoTest, writes_survive_short_and_interrupted_writes) {
  static int calls_made;
  calls_made = 0;
  static Syscalls calls = system_calls();
  calls.write = [](int fd, const void* buf, size_t n) -> ssize_t {
    // The 17 bytes of content take at least nine successful writes of two bytes or fewer. As each
    // third call fails, at least four interruptions fall between them, and each must be retried
    // without losing or repeating bytes.
    if (++calls_made % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return system_calls().write(fd, buf, n < 2 ? n : 2);  // at most two bytes at a time
  };
  set_syscalls_for_testing(&calls);
  Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  auto replaced = replace_atomically(dir.get(), "target.tmp", "target", "the whole content");
  set_syscalls_for_testing(nullptr);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(slurp(dir_ / "target"), "the whole content");
  EXPECT_FALSE(fs::exists(dir_ / "target.tmp"));
}

// The fault-injection seam: a failing sync fails the replacement and leaves
// the target as it was; a link planted as the temporary file is never
// written through.
TEST_F(FileIoTest, a_failed_sync_or_a_planted_link_leaves_the_target_unchanged) {
  spit(dir_ / "target", "old");
  Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  static Syscalls calls = system_calls();
  // The content has been written to the temporary file when this fails, so the old target survives
  // only if the rename waits for a successful sync.
  calls.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  set_syscalls_for_testing(&calls);
  auto failed = replace_atomically(dir.get(), "target.tmp", "target", "new");
  set_syscalls_for_testing(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FileError::os(EIO));
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
  EXPECT_EQ(slurp(dir_ / "target"), "old");

  spit(dir_ / "elsewhere", "untouched");
  // Clears the name whether or not the failed attempt left its file there; creating the link would
  // fail on an existing name.
  fs::remove(dir_ / "target.tmp");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "target.tmp");
  auto refused = replace_atomically(dir.get(), "target.tmp", "target", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileError::os(ELOOP));
  EXPECT_EQ(slurp(dir_ / "elsewhere"), "untouched");
  EXPECT_EQ(slurp(dir_ / "target"), "old");

  // Exclusive creation refuses a name that is taken and does not truncate what is there.
  EXPECT_EQ(write_file(dir.get(), "target", "x", Create::Exclusive).error(), FileError::os(EEXIST));
}

}  // namespace
}  // namespace velmor::store::file
