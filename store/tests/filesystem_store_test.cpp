/*
 * Tests the filesystem store through its Store interface, on a real directory with one file per
 * blob and one per root. The tests put files in place directly, without the store, which lets them
 * plant corrupt, unreadable or special files. A read has three outcomes that the assertions keep
 * apart: bytes, absent, which is a success holding no value, and an error. Single reads run to
 * completion on block_on, and the last test starts many on the runtime's executor before waiting
 * for one.
 */
#include "store/filesystem_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "runtime/async_runtime.h"

namespace velmor::store {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

class FilesystemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "fsstore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = FilesystemStore::open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().message();
    // Held as a Store, so the tests reach it only through the virtual reads that the other layers
    // use.
    store_ = std::make_shared<FilesystemStore>(std::move(*opened));
  }
  void TearDown() override {
    std::error_code ec;
    // Restores access to dir_ itself and to nothing below it. A test that locks a lower directory
    // has to unlock it again, or remove_all cannot empty it.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The file is named by the hash of its content, so it is valid when written. Tests that need a
  // mismatch change the file afterwards and keep the id.
  BlobId put_blob(std::string_view bytes) {
    BlobId id = blob_id_of(bytes);
    write_file(blobs() / id.view(), bytes);
    return id;
  }
  fs::path blobs() const { return dir_ / "store" / "blobs"; }
  fs::path roots() const { return dir_ / "store" / "roots"; }

  // The coroutine receives the id by reference; block_on returns after it has finished, so the
  // caller's id outlives the read.
  StoreResult get_blob(const BlobId& id) { return block_on(store_->get_blob(id)); }
  StoreResult get_root(std::string_view name) { return block_on(store_->get_root(name)); }

  fs::path dir_;
  std::shared_ptr<Store> store_;
};

// Dereferences twice, first the expected and then the optional, so the caller must have checked
// both; on an error or an absent result this is undefined.
std::string bytes_of(const StoreResult& r) { return std::string((*r)->view()); }

TEST_F(FilesystemStoreTest, OpenCreatesBothDirectoriesAndReopensUnchanged) {
  EXPECT_TRUE(fs::is_directory(blobs()));
  EXPECT_TRUE(fs::is_directory(roots()));
  write_file(roots() / "db:x", "kept");
  // The first store is still open here, so a second one on the same directory must neither be
  // refused nor clear what is there.
  auto again = FilesystemStore::open(dir_ / "store");
  ASSERT_TRUE(again);
  EXPECT_EQ(bytes_of(block_on(again->get_root("db:x"))), "kept");
}

TEST_F(FilesystemStoreTest, OpenFailsWithIoWhenTheRootIsAFile) {
  // With a plain file as the root, the two directories cannot be created beneath it.
  write_file(dir_ / "plain", "x");
  auto opened = FilesystemStore::open(dir_ / "plain");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<StoreError::Io>());
}

TEST_F(FilesystemStoreTest, RootReadsTheFileOfExactlyThatName) {
  write_file(roots() / "db:orders", "published");
  write_file(roots() / "empty", "");
  auto r = get_root("db:orders");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(bytes_of(r), "published");

  auto empty = get_root("empty");
  ASSERT_TRUE(empty && *empty);  // an empty root is not absent
  EXPECT_EQ((*empty)->size(), 0u);

  auto missing = get_root("db:other");
  // A missing root is a successful read with an empty optional, so the outer check passes and the
  // inner one does not.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(FilesystemStoreTest, UnsafeRootNamesAreRefusedEvenWhenTheirPathExists) {
  // Files a refused name could reach if it were used as a path.
  write_file(dir_ / "store" / "x", "outside the roots directory");
  write_file(roots() / "db", "a prefix of the NUL name");
  fs::create_directories(roots() / "a");
  write_file(roots() / "a" / "b", "below the roots directory");
  // The names holding a NUL are given with their length, as a plain literal would end at "db". The
  // 7 counts d, b, the NUL, two dots, the slash and x. Cut at the NUL, both would reach the file
  // "db" planted above.
  const std::string names[] = {
      "", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd", std::string("db\0../x", 7), std::string("db\0", 3),
  };
  for (const std::string& name : names) {
    auto r = get_root(name);
    ASSERT_FALSE(r) << name;
    const auto* e = r.error().get<StoreError::InvalidRootName>();
    ASSERT_NE(e, nullptr) << name;
    // The error carries the whole name, including what follows a NUL.
    EXPECT_EQ(e->name, name);
  }
  // In the message the NUL is escaped as a backslash and a zero, so the text stays printable and
  // is not cut short.
  EXPECT_EQ(StoreError(StoreError::InvalidRootName{std::string("db\0", 3)}).message(), "invalid root name \"db\\0\"");
}

TEST_F(FilesystemStoreTest, RootThatIsADirectoryFailsWithIo) {
  fs::create_directory(roots() / "db:dir");
  auto r = get_root("db:dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store I/O failed: Is a directory (os error 21)");
}

// A FIFO at a blob or root path would block a blocking-pool thread in its
// open forever; a link to an endless device would be read until memory runs
// out. Both fail with I/O errors at once.
TEST_F(FilesystemStoreTest, FifosAndDevicesAtStorePathsFailWithoutBlockingOrReading) {
  BlobId id = blob_id_of("never written");
  ASSERT_EQ(::mkfifo((blobs() / id.view()).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((roots() / "db:fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", roots() / "db:zero");
  fs::create_symlink("/dev/zero", blobs() / blob_id_of("zeros").view());
  // Both reads start before either is waited for, on threads of their own, so a blocked open shows
  // as a timeout and does not hang the test here.
  auto blob_read = std::async(std::launch::async, [&] { return get_blob(id); });
  auto root_read = std::async(std::launch::async, [&] { return get_root("db:fifo"); });
  bool blocked = false;
  for (auto* pending : {&blob_read, &root_read}) {
    if (pending->wait_for(std::chrono::seconds(5)) != std::future_status::ready) blocked = true;
  }
  if (blocked) {
    // Release the blocked opens before failing.
    for (const fs::path& fifo : {blobs() / id.view(), roots() / "db:fifo"}) {
      // Without O_NONBLOCK this open would itself block on a FIFO that has no reader, which is the
      // case when only the other read got stuck. With it the open fails at once and the loop goes
      // on.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    FAIL() << "a read blocked on a FIFO";
  }
  // FIFO and device, blob and root all give the same text, so the file type is judged before any
  // digest is computed.
  for (StoreResult r : {blob_read.get(), root_read.get(), get_root("db:zero"), get_blob(blob_id_of("zeros"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store I/O failed: not a regular file");
  }
}

TEST_F(FilesystemStoreTest, BlobReadGivesTheBytesWhenTheyMatchTheirId) {
  BlobId id = put_blob("segment bytes");
  auto r = get_blob(id);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(bytes_of(r), "segment bytes");
  // Blob content may be empty: the result then holds zero bytes, which is different from the
  // absent result of a missing blob.
  BlobId empty = put_blob("");
  auto e = get_blob(empty);
  ASSERT_TRUE(e && *e);
  EXPECT_TRUE((*e)->empty());
}

TEST_F(FilesystemStoreTest, MissingBlobIsAbsent) {
  auto r = get_blob(blob_id_of(std::string_view("never written")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(FilesystemStoreTest, CorruptOrTruncatedBlobFailsWithDigestMismatch) {
  BlobId corrupt = put_blob("original content");
  // The first letter becomes a zero and the length stays the same, so only the hash can reveal the
  // change. The other two differ in length as well: one is cut to "a lon", the other has bytes
  // added.
  write_file(blobs() / corrupt.view(), "0riginal content");
  BlobId truncated = put_blob("a longer original content");
  fs::resize_file(blobs() / truncated.view(), 5);
  BlobId grown = put_blob("short");
  write_file(blobs() / grown.view(), "short and then some");
  for (const BlobId& id : {corrupt, truncated, grown}) {
    auto r = get_blob(id);
    ASSERT_FALSE(r);
    const auto* e = r.error().get<StoreError::DigestMismatch>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, id);
  }
}

TEST_F(FilesystemStoreTest, UpperCaseIdFailsItsDigestCheckEvenWithTheRightBytes) {
  BlobId lower = blob_id_of(std::string_view("content"));
  std::string upper(lower.view());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file lies under the upper case name, so it is found and read. Its computed id is in lower
  // case, and since ids compare by text the check fails although the bytes are right.
  write_file(blobs() / upper, "content");
  auto r = get_blob(*parse_blob_id(upper));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blob content did not match digest " + upper);
}

TEST_F(FilesystemStoreTest, DirectoryAtABlobPathFailsWithIoAndBrokenLinkIsAbsent) {
  BlobId dir_id = blob_id_of(std::string_view("dir"));
  // Something exists at this path, so the read reports an error and does not treat the blob as
  // absent.
  fs::create_directory(blobs() / dir_id.view());
  auto dir = get_blob(dir_id);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is<StoreError::Io>());

  BlobId link_id = blob_id_of(std::string_view("link"));
  // Looking up the path follows the link and finds nothing, which gives the same answer as a
  // missing file.
  fs::create_symlink(dir_ / "nowhere", blobs() / link_id.view());
  auto link = get_blob(link_id);
  ASSERT_TRUE(link);
  EXPECT_FALSE(*link);
}

TEST_F(FilesystemStoreTest, UnreadableFilesFollowTheirMetadata) {
  // The superuser reads files whatever their mode bits say, so the expected failures would not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  BlobId unreadable = put_blob("no read permission");
  // Reading a file's metadata needs search permission on its directory, not read permission on the
  // file. The blob is therefore found, and the failure comes from opening it.
  fs::permissions(blobs() / unreadable.view(), fs::perms::none);
  auto r = get_blob(unreadable);
  ASSERT_FALSE(r);  // metadata readable, content not
  EXPECT_TRUE(r.error().is<StoreError::Io>());

  // The file is made readable again, so that the locked directory is the only obstacle in the next
  // read.
  fs::permissions(blobs() / unreadable.view(), fs::perms::owner_read);
  fs::permissions(blobs(), fs::perms::none);  // now the metadata cannot be read either
  auto hidden = get_blob(unreadable);
  // Put back before the assertions, since one that returned early would leave TearDown a directory
  // it cannot empty.
  fs::permissions(blobs(), fs::perms::owner_all);
  ASSERT_TRUE(hidden);
  // A blob whose metadata cannot be read counts as absent, so a caller cannot tell a locked
  // directory from a missing blob.
  EXPECT_FALSE(*hidden);

  write_file(roots() / "db:locked", "x");
  fs::permissions(roots() / "db:locked", fs::perms::none);
  auto root = get_root("db:locked");
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().is<StoreError::Io>());
}

TEST_F(FilesystemStoreTest, ManyReadsRunAtOnce) {
  std::vector<BlobId> ids;
  // All ids are in place before the first read starts. The reads hold references into this vector,
  // which would dangle if it grew later.
  for (int i = 0; i < 64; ++i) ids.push_back(put_blob("blob " + std::to_string(i)));
  std::vector<std::future<StoreResult>> reads;
  for (const BlobId& id : ids) {
    // Starts the read without waiting, so all 64 are under way before the first result is
    // collected.
    reads.push_back(asio::co_spawn(runtime::AsyncRuntime::instance().executor(), store_->get_blob(id),
                                   asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    // Futures are taken in the order they were started, so entry i belongs to blob i whichever
    // read finished first.
    StoreResult r = reads[i].get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(bytes_of(r), "blob " + std::to_string(i));
  }
}

}  // namespace
}  // namespace velmor::store
