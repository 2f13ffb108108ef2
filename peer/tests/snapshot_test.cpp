// Loading published snapshots written by the test writer into the first Db
// of a peer: every outcome of the key layer, the published root, the
// metadata root and the EAVT tree, checked against the datoms read one
// segment after the other.
#include "peer/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/async_runtime.h"
#include "store/filesystem_store.h"
#include "store/key_manifest.h"
#include "tests/support/store/snapshot_writer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;
using store::BlobId;
using store::StoreError;
using store::StoreResult;
using testing::SnapshotObjects;
using testing::SnapshotSpec;

constexpr EntityId kNameAttr = 100;
constexpr EntityId kColorAttr = 101;

// Reads through a store, remembering what was read; a blob listed in
// `failing` gives a read error instead.
class RecordingStore final : public store::Store {
 public:
  explicit RecordingStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}

  // The id is recorded before the failure check, so a refused read still counts as read. The inner
  // block releases the mutex before co_await; holding it across a suspension could block other
  // reads, or unlock it on a different thread from the one that locked it.
  asio::awaitable<StoreResult> get_blob(const BlobId& id) override {
    {
      std::lock_guard lock(mu_);
      blobs_.insert(id.str());
      if (failing_.contains(id.str())) co_return std::unexpected(StoreError::io_other("disk on fire"));
    }
    co_return co_await inner_->get_blob(id);
  }
  // Records the name even if the inner store turns out to have no such root, so read_root tells
  // whether the loader asked, not whether anything was there.
  asio::awaitable<StoreResult> get_root(std::string_view name) override {
    {
      std::lock_guard lock(mu_);
      roots_.insert(std::string(name));
    }
    co_return co_await inner_->get_root(name);
  }

  // Takes effect for reads that start afterwards, so call it before load(). The mark stays for the
  // life of this store object.
  void fail(const BlobId& id) {
    std::lock_guard lock(mu_);
    failing_.insert(id.str());
  }
  bool read_root(const std::string& name) {
    std::lock_guard lock(mu_);
    return roots_.contains(name);
  }
  bool read_blob(const BlobId& id) {
    std::lock_guard lock(mu_);
    return blobs_.contains(id.str());
  }

 private:
  std::shared_ptr<store::Store> inner_;
  // Guards the three sets below, since one load may have many segment reads in flight at once.
  std::mutex mu_;
  std::set<std::string> roots_, blobs_, failing_;
};

// A key source that unwraps every storage key to the same bytes, or fails.
class FixedKeySource final : public StorageKeySource {
 public:
  explicit FixedKeySource(bool fail) : fail_(fail) {}
  // Not affected by fail_ and not counted in unwraps; those concern storage keys alone.
  asio::awaitable<std::expected<KeyMaterial, crypto::KeyError>> resolve(std::string_view, uint32_t) override {
    co_return KeyMaterial{};
  }
  asio::awaitable<std::expected<KeyMaterial, StoreError>> unwrap_storage_key(std::string_view, uint32_t,
                                                                            std::span<const uint8_t>) override {
    // Counted before the failure check, so a failed unwrap shows up in the count too.
    ++unwraps;
    if (fail_) co_return std::unexpected(StoreError::io_other("key service down"));
    co_return KeyMaterial{};
  }
  int unwraps = 0;

 private:
  bool fail_;
};

// Builds a snapshot of datom_count item datoms plus one transaction instant, so the total is
// datom_count + 1. Passing 0 for chunks_per_segment asks for a plain segment as the index root
// instead of a manifest over several segments.
SnapshotSpec spec_with(size_t datom_count, size_t chunks_per_segment) {
  SnapshotSpec desc;
  desc.database = "orders";
  desc.basis_t = 1005;
  desc.keywords = {Keyword::make("color", "red"), Keyword::make("color", "blue")};
  desc.schema.version = 2;
  desc.schema.attrs = {
      Attribute{kNameAttr, ValueType::Str, Cardinality::One, Unique::Identity, false, false, false},
      Attribute{kColorAttr, ValueType::Keyword, Cardinality::One, std::nullopt, false, true, false},
  };
  desc.schema.idents = {{Keyword::make("item", "name"), kNameAttr}, {Keyword::make("item", "color"), kColorAttr}};
  const EntityId tx = tx_entity(1005);
  for (size_t i = 0; i < datom_count; ++i) {
    // Ids jump around and wrap: i = 1 gives 8919, i = 12 gives 96028 and i = 13 falls back to
    // 3944. As 100003 is prime, ids do not repeat for any i below it.
    EntityId e = 1000 + (i * 7919) % 100003;  // not in key order
    if (i % 2 == 0) {
      desc.datoms.push_back({e, kNameAttr, Value::str("item " + std::to_string(i)), tx, true});
    } else {
      // Odd i alternates between the two keywords: i = 1 takes index 0, red, and i = 3 takes index
      // 1, blue.
      desc.datoms.push_back({e, kColorAttr, Value::keyword(i % 4 == 1 ? 0 : 1), tx, true});
    }
  }
  // Ties the instant 1700000000000 to transaction 1005, which the lookup by instant in the first
  // test depends on.
  desc.datoms.push_back({tx, kTxInstantAttr, Value::instant(1700000000000), tx, true});
  desc.chunks_per_segment = chunks_per_segment;
  return desc;
}

// The datoms in EAVT key order: what reading the segments in order gives.
std::vector<Datom> eavt_order(const SnapshotSpec& desc) {
  std::vector<Datom> out = desc.datoms;
  // Compares the encoded index keys rather than the datom fields, so the expected order is the
  // byte order in which keys are stored.
  std::sort(out.begin(), out.end(), [](const Datom& a, const Datom& b) {
    return datom::index_key(a, IndexKind::EAVT) < datom::index_key(b, IndexKind::EAVT);
  });
  return out;
}

class LoadSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "peer-snapshot-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name after this
    // call and can be assigned to dir_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    writer_.emplace(dir_ / "store");
    auto opened = store::FilesystemStore::open(dir_ / "store");
    ASSERT_TRUE(opened);
    store_ = std::make_shared<RecordingStore>(std::make_shared<store::FilesystemStore>(std::move(*opened)));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Loads the "orders" database through the recording store and runs the coroutine to its end.
  // Without an argument there is no storage key source. The result has three outcomes: an error,
  // an empty optional for no snapshot, or a Db.
  std::expected<std::optional<Db>, SnapshotError> load(std::shared_ptr<StorageKeySource> keys = nullptr) {
    PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "orders");
    config.store = store_;
    config.storage_key_source = std::move(keys);
    return block_on(load_snapshot(config));
  }
  std::string load_error(std::shared_ptr<StorageKeySource> keys = nullptr) {
    auto r = load(std::move(keys));
    // Any load without an error gives this word, including one that found no snapshot; tests that
    // need a Db must use load().
    if (r) return "loaded";
    return r.error().message();
  }

  fs::path dir_;
  std::optional<testing::FilesystemStoreWriter> writer_;
  std::shared_ptr<RecordingStore> store_;
};

void expect_datoms(const Db& db, const std::vector<Datom>& expected) {
  // Stops this helper on a size mismatch, which keeps expected[i] in range below. It returns just
  // from here, and the calling test goes on.
  ASSERT_EQ(db.recorded().size(), expected.size());
  size_t i = 0;
  for (const Datom& d : db.recorded()) {
    EXPECT_EQ(d, expected[i]) << "datom " << i;
    ++i;
  }
}

TEST_F(LoadSnapshotTest, SegmentsUnderAManifestLoadInKeyOrder) {
  // 2001 keys in segments of 7: hundreds of segments fetched at once.
  SnapshotSpec desc = spec_with(2000, 7);
  SnapshotObjects objects = testing::build_snapshot(desc);
  writer_->put(objects);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  const Db& db = **loaded;
  EXPECT_EQ(db.basis_t(), 1005u);
  expect_datoms(db, eavt_order(desc));
  EXPECT_EQ(db.idents().id_of(Keyword::make("item", "color")), kColorAttr);
  // Keyword ids follow the order of desc.keywords, so id 1 is the second entry, blue.
  EXPECT_EQ(db.interner().resolve(1), Keyword::make("color", "blue"));
  EXPECT_EQ(db.instants().t_at_or_before(1700000000000), 1005u);
  // Only the EAVT tree is read.
  for (int k = 1; k < 4; ++k) EXPECT_FALSE(store_->read_blob((*objects.index_roots)[k]));
}

TEST_F(LoadSnapshotTest, PlainSegmentRootAndEmptySnapshots) {
  SnapshotSpec plain = spec_with(50, 0);
  writer_->put(testing::build_snapshot(plain));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  expect_datoms(**loaded, eavt_order(plain));

  // No datoms at all: a Db at the record's basis.
  for (size_t per_segment : {size_t{0}, size_t{4}}) {
    SnapshotSpec empty = spec_with(0, per_segment);
    // spec_with(0, ...) still adds the transaction instant, so the list has to be cleared to be
    // truly empty. The basis of 77 can then come just from the published record.
    empty.datoms.clear();
    empty.basis_t = 77;
    writer_->put(testing::build_snapshot(empty));
    auto e = load();
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->basis_t(), 77u);
    EXPECT_EQ((*e)->recorded().size(), 0u);
  }
}

TEST_F(LoadSnapshotTest, NoSnapshotCases) {
  // No store at all.
  PeerConfig bare = PeerConfig::make({"http://127.0.0.1:1"}, "orders");
  // Each case here must succeed with an empty optional: having no snapshot is not an error. The
  // load without a "db:" root has to run before put_root writes one.
  auto none = block_on(load_snapshot(bare));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // No "db:" root.
  auto nothing = load();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // Index roots all "-": no snapshot whatever the basis, and "meta:" unread.
  testing::PublishedRootSpec root;
  root.basis_t = 55;
  writer_->put_root("db:orders", testing::published_root_text(root));
  auto dashes = load();
  ASSERT_TRUE(dashes);
  EXPECT_FALSE(*dashes);
  // The same recording store served the load without a "db:" root, so this covers both loads.
  EXPECT_FALSE(store_->read_root("meta:orders"));
}

TEST_F(LoadSnapshotTest, KeyManifestDecidesTheReadingLayer) {
  SnapshotSpec desc = spec_with(20, 3);
  // Class entries only: blobs are read as stored.
  desc.key_manifest = testing::key_manifest_text(store::KeyManifest{"kek-1", {}, {{"class key", 9, 1}}});
  writer_->put(testing::build_snapshot(desc));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  expect_datoms(**loaded, eavt_order(desc));

  // Storage keys listed: without a key source the load fails naming the
  // database and the key-encryption key.
  store::StorageKeyEntry entry;
  entry.epoch = 1;
  entry.kek_epoch = 3;
  // The bytes are filler: FixedKeySource never looks at the wrapped key.
  entry.wrapped_key = std::vector<uint8_t>(40, 0xab);
  desc.key_manifest = testing::key_manifest_text(store::KeyManifest{"kek-main", {entry}, {}});
  writer_->put(testing::build_snapshot(desc));
  EXPECT_EQ(load_error(), "database \"orders\" is encrypted under key kek-main; no storage key is configured");

  // A failing unwrap fails the load with its error.
  auto failing = std::make_shared<FixedKeySource>(true);
  EXPECT_EQ(load_error(failing), "store I/O failed: key service down");
  // One storage key is listed, so one unwrap is expected, with no retry after the failure.
  EXPECT_EQ(failing->unwraps, 1);

  // An unwrapped key puts the decrypting layer in front: the plain blobs
  // written here are then refused as envelopes.
  auto working = std::make_shared<FixedKeySource>(false);
  EXPECT_TRUE(load_error(working).starts_with("encrypted blob failed")) << load_error(working);
}

TEST_F(LoadSnapshotTest, RootAndMetadataErrors) {
  SnapshotSpec desc = spec_with(10, 3);
  SnapshotObjects objects = testing::build_snapshot(desc);
  // Starts from a complete snapshot; each step below then replaces or removes a single root, so
  // the order of the steps matters.
  writer_->put(objects);

  writer_->put_root("db:orders", "not a root");
  EXPECT_EQ(load_error(), "malformed published root for database orders");

  testing::PublishedRootSpec root;
  root.basis_t = 1005;
  root.index_roots = objects.index_roots;
  root.header_version = 5;
  writer_->put_root("db:orders", testing::published_root_text(root));
  EXPECT_EQ(load_error(), "storage format 5 is newer than supported format 4");
  // Same record with just the version lowered: 4 loads and 5 does not, so the supported limit is
  // inclusive. It also leaves a good "db:" root in place for the metadata cases.
  root.header_version = 4;
  writer_->put_root("db:orders", testing::published_root_text(root));
  EXPECT_EQ(load_error(), "loaded");

  writer_->put_root("meta:orders", "\x01\x02");
  auto bad_meta = load();
  ASSERT_FALSE(bad_meta);
  EXPECT_TRUE(bad_meta.error().is<SnapshotError::Wire>());

  // Goes from an unreadable metadata root to none at all, which has to give its own error rather
  // than count as no snapshot.
  fs::remove(writer_->root_path("meta:orders"));
  EXPECT_EQ(load_error(), "published snapshot for database orders has no metadata root");
}

TEST_F(LoadSnapshotTest, IndexTreeErrorsAreThoseOfReadingInOrder) {
  SnapshotSpec desc = spec_with(40, 3);
  SnapshotObjects objects = testing::build_snapshot(desc);
  const BlobId eavt_root = (*objects.index_roots)[0];
  const std::vector<BlobId>& segments = objects.segments[0];
  // The cases index segments 4 and 6. With 41 keys in segments of 3 there should be 14, the last
  // holding 2 keys.
  ASSERT_GE(segments.size(), 10u);

  struct Case {
    const char* name;
    // Runs after the store has been rebuilt. The lambdas reach store_ and writer_ through the
    // fixture, so they act on the current objects and not on those present when the table was
    // made.
    std::function<void()> damage;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"missing root blob", [&] { fs::remove(writer_->blob_path(eavt_root)); },
       "reachable blob is missing: " + eavt_root.str()},
      {"missing child", [&] { fs::remove(writer_->blob_path(segments[6])); },
       "reachable blob is missing: " + segments[6].str()},
      {"read error of a child", [&] { store_->fail(segments[4]); }, "store I/O failed: disk on fire"},
      {"bad manifest", [&] { writer_->put_blob_file(eavt_root.str(), "velmor-index-manifest-v1\nnot an id"); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh directory and a new RecordingStore, which also forgets blobs
    // marked as failing. Damage must come after put, or the good objects would be written over it.
    fs::remove_all(dir_ / "store");
    store_ = std::make_shared<RecordingStore>(
        std::make_shared<store::FilesystemStore>(*store::FilesystemStore::open(dir_ / "store")));
    writer_.emplace(dir_ / "store");
    writer_->put(objects);
    c.damage();
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SnapshotError::Store>());
    // An empty string means the message is not compared; the check on the error type above still
    // applies.
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
}

TEST_F(LoadSnapshotTest, FramingAndKeyErrorsInSegments) {
  SnapshotSpec desc = spec_with(40, 3);
  SnapshotObjects objects = testing::build_snapshot(desc);
  // Build a manifest by hand over good segments and one broken one.
  std::vector<std::string> good_chunks = {datom::index_key(desc.datoms[0], IndexKind::EAVT)};
  std::string good = testing::segment_bytes(good_chunks);
  // The length is given explicitly because the first byte is zero; a plain C string would end
  // there and leave the key empty.
  std::vector<std::string> bad_key_chunks = {std::string("\x00\x01", 2)};
  std::string bad_key = testing::segment_bytes(bad_key_chunks);
  std::string truncated = good.substr(0, good.size() - 1);

  // Publishes a handmade index over the given segments, listed in the order passed.
  auto publish = [&](std::vector<std::string> segment_blobs) {
    std::vector<BlobId> ids;
    for (const std::string& s : segment_blobs) ids.push_back(writer_->put_blob(s));
    BlobId root = writer_->put_blob(testing::index_manifest_text(ids));
    testing::PublishedRootSpec spec;
    spec.basis_t = 1005;
    spec.index_roots = std::array<BlobId, 4>{root, root, root, root};
    // Supplies the metadata root, but also writes the intact "db:" root, so the handmade root has
    // to be put after it. Using one blob for all four indexes is enough because loading reads just
    // the EAVT tree.
    writer_->put(objects);
    writer_->put_root("db:orders", testing::published_root_text(spec));
  };

  publish({good, bad_key, good});
  // All three segments are framed correctly, so the failure comes from decoding a key and has a
  // different error type from a framing failure.
  auto key_error = load();
  ASSERT_FALSE(key_error);
  EXPECT_TRUE(key_error.error().is<SnapshotError::Sortable>());

  publish({good, truncated, good});
  EXPECT_EQ(load_error(), "store I/O failed: truncated segment");

  // A key that fails early and a framing failure later: reading every
  // segment comes before decoding any key, so the framing failure wins.
  publish({good, bad_key, good, good, truncated});
  EXPECT_EQ(load_error(), "store I/O failed: truncated segment");

  // Segments of one key each, many of them: all in order.
  std::vector<std::string> singles;
  // Serves as both the publishing order and the expected result: each of the 41 datoms gets a
  // segment of its own, so any mix-up between segments fetched together would show as a datom out
  // of place.
  std::vector<Datom> sorted = eavt_order(desc);
  for (const Datom& d : sorted) {
    std::vector<std::string> one = {datom::index_key(d, IndexKind::EAVT)};
    singles.push_back(testing::segment_bytes(one));
  }
  publish(singles);
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  expect_datoms(**loaded, sorted);
}

}  // namespace
}  // namespace velmor::peer
