/*
 * Follows a storage description from its mapping to a configuration through to an opened store
 * that is read from. direct_storage_config is tested by itself as a plain mapping, and
 * open_direct_store is run to its end for each kind of backend. A failed open carries either a
 * Refusal, for a kind that is not opened, or a StoreError, for one that was tried and failed. The
 * filesystem cases build their directories below a fresh temporary one, while the PostgreSQL case
 * needs a shared server and sets environment variables for the whole process.
 */
#include "store/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "runtime/async_runtime.h"
#include "store/postgres_store.h"
#include "store/store_layers.h"
#include "tests/support/store/pg_server.h"
#include "tests/support/store/snapshot_writer.h"

namespace velmor::store::discovery {
namespace {

namespace fs = std::filesystem;
using store::FilesystemStorage;
using store::MemoryStorage;
using store::PostgreSqlStorage;
using store::S3Storage;
using store::StorageConnection;
using store::TursoStorage;
using runtime::block_on;
using velmor::testing::PgServer;
using velmor::testing::ScopedEnv;

std::expected<std::shared_ptr<Store>, OpenDirectStoreError> open(StorageConnection description) {
  return block_on(open_direct_store(std::move(description)));
}

// Gives text for a failed assertion to print. The success branch is needed because error() must
// not be called on a result that holds a value.
std::string failure_text(const std::expected<std::shared_ptr<Store>, OpenDirectStoreError>& r) {
  return r ? std::string("opened") : message_of(r.error());
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/velmor-discovery-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_F(DiscoveryTest, kinds_this_build_does_not_open_are_refused_with_their_messages) {
  S3Storage s3{"bucket", "prefix", "AKIDEXAMPLE", "secret-key", "token", "eu-west-1", "https://s3.example", 1700000000};
  struct Case {
    StorageConnection::Backend backend;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::monostate{}, "transactor returned no direct-storage backend"},
      {MemoryStorage{}, "memory storage is confined to the transactor process"},
      {TursoStorage{"/var/lib/velmor/db.turso"}, "this build lacks Turso direct-storage support"},
      {s3, "this build lacks S3 direct-storage support"},
  };
  // Each kind goes through both entry points, which have to agree on the message. The open must
  // also report a Refusal and not a StoreError, so that a caller can tell an unsupported kind from
  // a broken store.
  for (const Case& c : cases) {
    auto config = direct_storage_config(c.backend);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.message);
    auto opened = open(StorageConnection{c.backend});
    ASSERT_FALSE(opened);
    ASSERT_TRUE(std::holds_alternative<Refusal>(opened.error()));
    EXPECT_EQ(message_of(opened.error()), c.message);
  }
}

TEST_F(DiscoveryTest, filesystem_and_postgres_descriptions_map_to_what_is_opened) {
  auto fs_config = direct_storage_config(FilesystemStorage{"/srv/velmor/data"});
  ASSERT_TRUE(fs_config);
  // The store root is the data directory with "store" appended: "/srv/velmor/data" becomes
  // "/srv/velmor/data/store".
  EXPECT_EQ(fs_config->kind, decltype(fs_config->kind)(DirectStorageConfig::Filesystem{"/srv/velmor/data/store"}));
  auto empty = direct_storage_config(FilesystemStorage{""});
  ASSERT_TRUE(empty);
  // Appending to an empty path adds no separator, so the result is the relative path "store" and
  // not "/store".
  EXPECT_EQ(std::get<DirectStorageConfig::Filesystem>(empty->kind).store_root, fs::path("store"));
  const std::string conninfo = "postgresql://u:p@db.example/velmor?sslmode=require";
  auto pg_config = direct_storage_config(PostgreSqlStorage{conninfo});
  ASSERT_TRUE(pg_config);
  // The connection string comes through byte for byte, with its credentials and its query part.
  EXPECT_EQ(std::get<DirectStorageConfig::Postgres>(pg_config->kind).connection_string, conninfo);
}

TEST_F(DiscoveryTest, a_filesystem_store_opens_when_both_directories_are_there) {
  velmor::testing::FilesystemStoreWriter writer(dir_ / "store");
  writer.put_root("db:x", "root bytes");
  BlobId id = writer.put_blob("blob bytes");
  // A link to a directory counts as a directory.
  fs::rename(dir_ / "store" / "blobs", dir_ / "real-blobs");
  // The real directory now lies outside the store root, so the blob read below succeeds only if
  // the link is followed for reading as well as for the check at open.
  fs::create_directory_symlink(dir_ / "real-blobs", dir_ / "store" / "blobs");

  auto opened = open(StorageConnection{FilesystemStorage{dir_.string()}});
  ASSERT_TRUE(opened) << failure_text(opened);
  auto root = block_on((*opened)->get_root("db:x"));
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->str(), "root bytes");
  auto blob = block_on((*opened)->get_blob(id));
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((*blob)->str(), "blob bytes");
}

TEST_F(DiscoveryTest, a_store_root_without_both_directories_is_unreachable) {
  auto unreachable = [](const fs::path& root) {
    return "the transactor's local storage at " + root.string() + " is not reachable from this process";
  };
  struct Case {
    std::string label;
    std::function<void(const fs::path& store)> make;
  };
  // The cases remove one condition at a time: the store directory itself, its contents, either
  // subdirectory, and last the requirement that "blobs" leads to a directory.
  const std::vector<Case> cases = {
      {"nothing at all", [](const fs::path&) {}},
      {"no store directory contents", [](const fs::path& s) { fs::create_directories(s); }},
      {"blobs without roots", [](const fs::path& s) { fs::create_directories(s / "blobs"); }},
      {"roots without blobs", [](const fs::path& s) { fs::create_directories(s / "roots"); }},
      {"blobs is a plain file",
       [](const fs::path& s) {
         fs::create_directories(s / "roots");
         // The temporary stream is destroyed at the end of the statement, so the file is complete
         // before the store is opened.
         std::ofstream(s / "blobs") << "x";
       }},
      {"blobs is a broken link",
       [](const fs::path& s) {
         fs::create_directories(s / "roots");
         // Creating a link does not require its target, so "gone" stays missing and the link
         // dangles.
         fs::create_directory_symlink(s / "gone", s / "blobs");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A directory for each case, "data0", "data1" and so on, keeps what one case creates from
    // completing the layout of the next.
    fs::path data_dir = dir_ / ("data" + std::to_string(n++));
    c.make(data_dir / "store");
    auto opened = open(StorageConnection{FilesystemStorage{data_dir.string()}});
    ASSERT_FALSE(opened);
    ASSERT_TRUE(std::holds_alternative<StoreError>(opened.error()));
    EXPECT_TRUE(std::get<StoreError>(opened.error()).is<StoreError::UnreachableLocalStorage>());
    // The store root is named, not data_dir; nothing was created.
    EXPECT_EQ(message_of(opened.error()), unreachable(data_dir / "store"));
    // Would turn true if the open had created what was missing. The is_directory term is for the
    // plain file case, where both names exist; fs::exists follows links, so the broken link
    // already counts as missing.
    EXPECT_FALSE(fs::exists(data_dir / "store" / "roots") && fs::exists(data_dir / "store" / "blobs") &&
                 fs::is_directory(data_dir / "store" / "blobs"));
  }
}

TEST_F(DiscoveryTest, an_empty_data_dir_means_store_under_the_working_directory) {
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // since an assertion that returned early would leave later tests inside a directory that
  // TearDown removes.
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto missing = open(StorageConnection{FilesystemStorage{""}});
  fs::create_directories(dir_ / "store" / "blobs");
  fs::create_directories(dir_ / "store" / "roots");
  auto opened = open(StorageConnection{FilesystemStorage{""}});
  fs::current_path(old);
  ASSERT_FALSE(missing);
  // The message shows the path as it was derived, the relative "store", and does not resolve it
  // against the working directory.
  EXPECT_EQ(message_of(missing.error()), "the transactor's local storage at store is not reachable from this process");
  EXPECT_TRUE(opened) << failure_text(opened);
}

TEST_F(DiscoveryTest, a_postgres_description_opens_a_pooled_store_or_fails_with_its_error) {
  // Absent server binaries skip the test, but a server that is installed and does not start fails
  // it below with its reason.
  if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed in " << PgServer::bin_dir();
  std::string why;
  PgServer* server = velmor::testing::shared_pg_server(&why);
  ASSERT_NE(server, nullptr) << why;
  // The trust roots for the connection are taken from this variable: with the server's own CA file
  // the open succeeds, and with a missing file at the end of the test it fails.
  ScopedEnv roots("SSL_CERT_FILE", server->ca_file().string());
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  auto made = server->create_store_database("discovery");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(server->exec("discovery", "INSERT INTO velmor_roots VALUES ('db:x', 'pg root')"));

  auto opened = open(StorageConnection{PostgreSqlStorage{server->conninfo("discovery")}});
  ASSERT_TRUE(opened) << failure_text(opened);
  // Opening gives the bare backend layer. Neither a cache nor decryption is wrapped around it at
  // this point.
  ASSERT_NE(dynamic_cast<DirectStore*>(opened->get()), nullptr);
  auto root = block_on((*opened)->get_root("db:x"));
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->str(), "pg root");

  // Nothing listens on a port just released: the first connection fails
  // the open.
  PgServer::Rows unused;
  auto no_server = open(StorageConnection{PostgreSqlStorage{"host=127.0.0.1 port=1 dbname=x"}});
  ASSERT_FALSE(no_server);
  EXPECT_TRUE(std::get<StoreError>(no_server.error()).is<StoreError::PostgresPool>());
  // Only the beginning is compared, because the rest describes the connection failure in words
  // that come from below the pool.
  EXPECT_TRUE(message_of(no_server.error())
                  .starts_with("PostgreSQL connection pool failed: Error occurred while creating a new object: "))
      << message_of(no_server.error());

  // A description without a database name is a configuration error, with a different message from
  // the failed connection above. Its text does not depend on the system, so it is compared whole.
  auto no_db = open(StorageConnection{PostgreSqlStorage{"host=127.0.0.1"}});
  ASSERT_FALSE(no_db);
  EXPECT_EQ(message_of(no_db.error()),
            "PostgreSQL connection pool configuration failed: Config: configuration property \"dbname\" not found");

  // Declared last and so destroyed first, ahead of `roots`, which set the same variable.
  ScopedEnv no_roots("SSL_CERT_FILE", (server->dir() / "no-such.pem").string());
  // Server and database are those of the successful open, so the missing certificate file is the
  // one thing that can cause this error.
  auto roots_missing = open(StorageConnection{PostgreSqlStorage{server->conninfo("discovery")}});
  ASSERT_FALSE(roots_missing);
  EXPECT_TRUE(std::get<StoreError>(roots_missing.error()).is<StoreError::NativeRoots>());
}

}  // namespace
}  // namespace velmor::store::discovery
