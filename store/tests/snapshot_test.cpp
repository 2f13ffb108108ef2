// Published snapshots written by the test writer, read back through the
// filesystem store and parsed the way the peer loads them: key manifest,
// published root, schema blob, then the index trees down to datoms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "core/datom_key.h"
#include "core/wire_schema.h"
#include "runtime/async_runtime.h"
#include "store/filesystem_store.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/published_root.h"
#include "tests/support/store/snapshot_writer.h"

// g++ 12 warns, wrongly, that Asio's coroutine frames are freed by a delete
// that does not match their allocation when the frames of these coroutines
// are inlined into block_on; the frame's own operator new and delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::store {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;
using testing::FilesystemStoreWriter;
using testing::SnapshotObjects;
using testing::SnapshotSpec;

// The chunks of one index tree: the root blob is a manifest over segments,
// or a segment itself. An absent blob is a missing reachable blob.
asio::awaitable<std::expected<std::vector<SharedBytes>, StoreError>> read_index(Store& store, const BlobId& root_id) {
  // Folds the three outcomes of a blob read into two: a store error passes through, and an empty
  // optional becomes MissingBlob, because the ids asked for here come from a published root or a
  // manifest and so must exist. The lambda is itself a coroutine that reads `store` through its
  // closure and `id` by reference, so a call has to be awaited while both are alive.
  auto fetch = [&](const BlobId& id) -> asio::awaitable<std::expected<SharedBytes, StoreError>> {
    auto r = co_await store.get_blob(id);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) co_return std::unexpected(StoreError(StoreError::MissingBlob{id}));
    co_return std::move(**r);
  };
  auto root = co_await fetch(root_id);
  if (!root) co_return std::unexpected(std::move(root.error()));
  std::vector<SharedBytes> chunks;
  // The blob's own bytes decide which form it has. Without the manifest mark it is split as a
  // single segment and there are no children to follow.
  if (!IndexManifest::is_manifest(root->span())) {
    auto split = segment::split_chunks(root->span());
    if (!split) co_return std::unexpected(std::move(split.error()));
    co_return std::move(*split);
  }
  auto manifest = IndexManifest::parse(root->span());
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Children are read one after another and their chunks appended in manifest order, so the result
  // is in index order because the manifest lists its children that way. The first child that is
  // absent or does not split ends the read, and the chunks gathered so far are dropped.
  for (const BlobId& child : manifest->children) {
    auto segment = co_await fetch(child);
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    auto split = segment::split_chunks(segment->span());
    if (!split) co_return std::unexpected(std::move(split.error()));
    for (SharedBytes& chunk : *split) chunks.push_back(std::move(chunk));
  }
  co_return chunks;
}

// What one load gathered. `datoms` stays empty both for an index without datoms and for a database
// without index roots, so a test that must tell these apart looks at `root.index_roots`.
struct Loaded {
  std::optional<KeyManifest> keys;
  PublishedRoot root;
  wire::SchemaBlob meta;
  std::vector<Datom> datoms;  // of `kind`, in index order
};

// The load, with every failure as its display text.
asio::awaitable<std::expected<Loaded, std::string>> load(Store& store, std::string db,
                                                          IndexKind kind = IndexKind::EAVT) {
  Loaded out;
  // Root names are built before their co_await (see run_blocking).
  const std::string keys_name = key_manifest::root_name(db);
  const std::string published_name = published_root_name(db);
  const std::string meta_name = meta_root_name(db);
  // The key manifest is optional: without that root `out.keys` stays empty and the load goes on.
  // The published root and the metadata root below are required, and their absence ends the load
  // with a text of its own.
  auto keys = co_await store.get_root(keys_name);
  if (!keys) co_return std::unexpected(keys.error().message());
  if (*keys) {
    auto m = KeyManifest::parse((*keys)->span());
    if (!m) co_return std::unexpected(m.error().message());
    out.keys = std::move(*m);
  }
  auto published = co_await store.get_root(published_name);
  if (!published) co_return std::unexpected(published.error().message());
  if (!*published) co_return std::unexpected("no published root");
  auto root = PublishedRoot::parse((*published)->span());
  if (!root) co_return std::unexpected("malformed published root");
  out.root = *root;
  auto meta = co_await store.get_root(meta_name);
  if (!meta) co_return std::unexpected(meta.error().message());
  if (!*meta) co_return std::unexpected("no metadata root");
  auto schema = wire::decode_schema_blob((*meta)->view());
  if (!schema) co_return std::unexpected(schema.error().message());
  out.meta = std::move(*schema);
  // The numeric value of `kind` picks the tree, so the order of the enumerators must match the
  // order of the ids in the published root. The tests depend on it too when they take element 0
  // for EAVT.
  if (root->index_roots) {
    auto chunks = co_await read_index(store, (*root->index_roots)[static_cast<int>(kind)]);
    if (!chunks) co_return std::unexpected(chunks.error().message());
    for (const SharedBytes& chunk : *chunks) {
      // Keys lay out their parts differently from index to index, so `kind` must be the one that
      // picked the tree above. An error here is shown as the decoder's bare text, without the
      // "store I/O failed" prefix that a badly framed segment gets.
      auto d = datom::decode_key(kind, chunk.view());
      if (!d) co_return std::unexpected(d.error().message());
      out.datoms.push_back(std::move(*d));
    }
  }
  co_return out;
}

// Used in the sample schema, in its datoms and in the lookups of the tests, so the three agree.
constexpr EntityId kNameAttr = 100;
constexpr EntityId kFriendAttr = 101;
constexpr EntityId kColorAttr = 102;
constexpr EntityId kTagsAttr = 103;

// The common starting point, which tests copy and then alter: ten datoms with one changed value,
// and values that are easy to mangle, namely an embedded NUL, an empty string, bytes of 0 and 255,
// and an instant before 1970.
SnapshotSpec sample_spec() {
  SnapshotSpec desc;
  desc.database = "orders";
  desc.basis_t = 1005;
  desc.number = 77;
  // The position in this list, from 0, is the keyword's id: `Value::keyword(2)` below is color/red
  // and `Value::keyword(3)` is blue, which has no namespace. An entry inserted before them would
  // change what the datoms mean.
  desc.keywords = {Keyword::make("db", "ident"), Keyword::make("person", "name"), Keyword::make("color", "red"),
                   Keyword::make(std::nullopt, "blue")};
  desc.schema.version = 2;
  desc.schema.attrs = {
      Attribute{kNameAttr, ValueType::Str, Cardinality::One, Unique::Identity, false, false, false},
      Attribute{kFriendAttr, ValueType::Ref, Cardinality::Many, std::nullopt, false, false, false},
      Attribute{kColorAttr, ValueType::Keyword, Cardinality::One, std::nullopt, false, true, false},
      Attribute{kTagsAttr, ValueType::Bytes, Cardinality::Many, std::nullopt, false, false, false},
  };
  desc.schema.idents = {{Keyword::make("person", "name"), kNameAttr}, {Keyword::make("person", "friend"), kFriendAttr}};
  EntityId tx1 = tx_entity(1001), tx2 = tx_entity(1005);
  // The color of entity 1 changes from red to blue in three datoms: red added in tx1, red
  // retracted in tx2, blue added in tx2. The retraction is a datom like the others and counts in
  // the index sizes. The explicit length 10 is 3 + 1 + 6; without it the string would end at the
  // NUL, after "nul".
  desc.datoms = {
      {1, kNameAttr, Value::str("Ada"), tx1, true},
      {2, kNameAttr, Value::str(std::string_view("nul\0inside", 10)), tx1, true},
      {1, kFriendAttr, Value::ref(2), tx1, true},
      {1, kColorAttr, Value::keyword(2), tx1, true},
      {1, kColorAttr, Value::keyword(2), tx2, false},
      {1, kColorAttr, Value::keyword(3), tx2, true},
      {2, kTagsAttr, Value::bytes(std::vector<uint8_t>{0, 255, 0}), tx2, true},
      {tx1, kTxInstantAttr, Value::instant(1700000000000), tx1, true},
      {tx2, kTxInstantAttr, Value::instant(-5), tx2, true},
      {3, kNameAttr, Value::str(""), tx2, true},
  };
  // Ten datoms at three to a segment give segments of 3, 3, 3 and 1, so an EAVT root is a manifest
  // with four children.
  desc.chunks_per_segment = 3;
  return desc;
}

// The datoms in the order of their keys in `kind`.
std::vector<Datom> in_index_order(const SnapshotSpec& desc, IndexKind kind) {
  std::vector<Datom> out = desc.datoms;
  // Compares encoded keys and not fields, so the expected order is the byte order of the index
  // itself. No datom is left out, whatever `kind` is, so the result can be compared whole with
  // EAVT and AEVT but not with AVET or VAET, which hold a part of the datoms.
  std::sort(out.begin(), out.end(),
            [&](const Datom& a, const Datom& b) { return datom::index_key(a, kind) < datom::index_key(b, kind); });
  return out;
}

// Gives each test a fresh directory with one store in it, opened twice: `writer_` puts files
// there, and `store_` reads them back through the production interface.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "snapshot-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so `tmpl` must be writable and
    // holds the real path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    writer_.emplace(dir_ / "store");
    auto opened = FilesystemStore::open(dir_ / "store");
    ASSERT_TRUE(opened);
    store_ = std::make_shared<FilesystemStore>(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for the whole load on the test thread. `load` takes the name by value, so its coroutine
  // keeps its own copy.
  std::expected<Loaded, std::string> load_back(const std::string& db, IndexKind kind = IndexKind::EAVT) {
    return block_on(load(*store_, db, kind));
  }

  fs::path dir_;
  std::optional<FilesystemStoreWriter> writer_;
  std::shared_ptr<Store> store_;
};

TEST_F(SnapshotTest, WrittenSnapshotReadsBackIntoTheSameDatoms) {
  SnapshotSpec desc = sample_spec();
  // No storage keys and one class key, whose name contains spaces, so the comparison below also
  // covers a name that cannot be split at blanks.
  store::KeyManifest keys{"kek-1", {}, {ClassKeyEntry{"class key 9", 9, 2}}};
  desc.key_manifest = testing::key_manifest_text(keys);
  SnapshotObjects objects = testing::build_snapshot(desc);
  writer_->put(objects);

  auto loaded = load_back("orders");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->keys);
  EXPECT_EQ(*loaded->keys, keys);
  // The sample leaves the header version at its default, which reads back as 4. The unpublished
  // case further down clears it and reads back 1.
  EXPECT_EQ(loaded->root.version, 4u);
  EXPECT_EQ(loaded->root.basis_t, 1005u);
  ASSERT_TRUE(loaded->root.index_roots);
  EXPECT_EQ(*loaded->root.index_roots, *objects.index_roots);
  EXPECT_EQ(objects.segments[0].size(), 4u);  // ten keys, three per segment

  const wire::SchemaBlob& meta = loaded->meta;
  // Must be fatal: the next line dereferences the pointer.
  ASSERT_NE(meta.schema.attribute(kNameAttr), nullptr);
  EXPECT_EQ(*meta.schema.attribute(kNameAttr), desc.schema.attrs[0]);
  EXPECT_EQ(meta.idents.id_of(Keyword::make("person", "friend")), kFriendAttr);
  EXPECT_EQ(meta.interner.resolve(3), Keyword::make(std::nullopt, "blue"));

  // The chunks come from four segments, so equality also shows that no datom is lost or moved at a
  // segment boundary.
  EXPECT_EQ(loaded->datoms, in_index_order(desc, IndexKind::EAVT));
}

// AEVT holds the same datoms as EAVT and is compared whole. The other two are partial: AVET has
// six entries, three for the name attribute and three for the color attribute, with the retraction
// among them.
TEST_F(SnapshotTest, EveryIndexTreeHoldsItsDatoms) {
  SnapshotSpec desc = sample_spec();
  writer_->put(testing::build_snapshot(desc));
  // Returns the datoms themselves, not a number. A failed load is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and the empty vector then makes the
  // caller's comparison fail as well.
  auto count = [&](IndexKind kind) {
    auto loaded = load_back("orders", kind);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->datoms : std::vector<Datom>{};
  };
  EXPECT_EQ(count(IndexKind::AEVT), in_index_order(desc, IndexKind::AEVT));
  // AVET: the unique name attribute and the indexed color attribute.
  EXPECT_EQ(count(IndexKind::AVET).size(), 6u);
  // VAET: the one Ref.
  auto vaet = count(IndexKind::VAET);
  ASSERT_EQ(vaet.size(), 1u);
  EXPECT_EQ(vaet[0].v, Value::ref(2));
}

// Three databases share one store here; their roots do not collide because root names are built
// from the database name.
TEST_F(SnapshotTest, SingleSegmentRootsAndEmptyOrUnpublishedIndexes) {
  SnapshotSpec single = sample_spec();
  single.database = "single";
  // Zero turns splitting off: the ten keys go into one segment, and the index root names it
  // directly, so the read takes the branch without a manifest.
  single.chunks_per_segment = 0;
  SnapshotObjects objects = testing::build_snapshot(single);
  EXPECT_EQ(objects.segments[0], std::vector<BlobId>{(*objects.index_roots)[0]});
  writer_->put(objects);
  auto loaded = load_back("single");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->datoms, in_index_order(single, IndexKind::EAVT));

  SnapshotSpec empty = sample_spec();
  empty.database = "empty";
  empty.datoms.clear();
  writer_->put(testing::build_snapshot(empty));
  auto empty_loaded = load_back("empty");
  ASSERT_TRUE(empty_loaded) << empty_loaded.error();
  // An index without datoms still has a root id, and the blob it names must exist, or the load
  // would end with a missing blob.
  EXPECT_TRUE(empty_loaded->root.index_roots);
  EXPECT_TRUE(empty_loaded->datoms.empty());

  SnapshotSpec unpublished = sample_spec();
  unpublished.database = "unpublished";
  // With no index roots there is nothing to store as a blob, and the load skips the tree walk.
  // Roots for the published state and the metadata are still written, so the load succeeds.
  unpublished.publish_indexes = false;
  unpublished.header_version = std::nullopt;
  SnapshotObjects none = testing::build_snapshot(unpublished);
  EXPECT_TRUE(none.blobs.empty());
  writer_->put(none);
  auto none_loaded = load_back("unpublished");
  ASSERT_TRUE(none_loaded) << none_loaded.error();
  EXPECT_EQ(none_loaded->root.version, 1u);
  EXPECT_FALSE(none_loaded->root.index_roots);
  EXPECT_FALSE(none_loaded->keys);
}

// Damages files after they were written under correct ids, so the failures come from fetching a
// blob and not from parsing it.
TEST_F(SnapshotTest, BrokenBlobsFailWithTheirErrors) {
  SnapshotSpec desc = sample_spec();
  SnapshotObjects objects = testing::build_snapshot(desc);
  const BlobId manifest_id = (*objects.index_roots)[0];
  // The second EAVT segment: the manifest and the first child are read well before the damage is
  // met.
  const BlobId segment_id = objects.segments[0][1];

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  std::string segment_text(segment_id.view()), manifest_text(manifest_id.view());
  // Flipping one bit keeps the length, while resizing to 10 bytes changes it; both give the digest
  // error and not a "truncated segment", which shows that the content is checked before it is
  // split. The same holds for the manifest replaced by a bare first line.
  const Case cases[] = {
      {"segment missing", [&] { fs::remove(writer_->blob_path(segment_id)); },
       "reachable blob is missing: " + segment_text},
      {"manifest missing", [&] { fs::remove(writer_->blob_path(manifest_id)); },
       "reachable blob is missing: " + manifest_text},
      {"segment corrupt",
       [&] {
         std::string bytes = *objects.blob(segment_id);
         bytes.back() ^= 1;
         writer_->put_blob_file(segment_id.view(), bytes);
       },
       "blob content did not match digest " + segment_text},
      {"segment cut short", [&] { fs::resize_file(writer_->blob_path(segment_id), 10); },
       "blob content did not match digest " + segment_text},
      {"manifest corrupt",
       [&] { writer_->put_blob_file(manifest_id.view(), "velmor-index-manifest-v1\n"); },
       "blob content did not match digest " + manifest_text},
  };
  for (const Case& c : cases) {
    // Writes the intact files again, which undoes the damage of the previous case. Otherwise the
    // manifest removed in the second case would hide the segment damage of the third.
    writer_->put(objects);
    c.damage();
    auto loaded = load_back("orders");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }
}

// These blobs are stored under the digest of their own bad bytes, so they pass the content check
// and fail in the parsers behind it. The upper-case id is the exception and is refused by the
// digest check.
TEST_F(SnapshotTest, MalformedIndexBlobsWithValidIdsFailToParse) {
  SnapshotSpec desc = sample_spec();
  SnapshotObjects objects = testing::build_snapshot(desc);
  std::vector<std::string> keys =
      testing::index_keys(IndexKind::EAVT, desc.datoms, Schema{});  // only EAVT keys are needed

  struct Case {
    std::string name;
    std::string root_blob;       // what the first index root names
    std::vector<std::string> extra_blobs;
    std::string error;
  };
  std::string whole = testing::segment_bytes(keys);
  // One byte short, so the last chunk ends before the length written in front of it.
  std::string cut = whole.substr(0, whole.size() - 1);
  std::string upper_child(blob_id_of(whole).view());
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper_child) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // "v10" begins with the text of the v1 mark, and the expected error comes from the manifest
  // parser, so such a blob is taken for a manifest and refused there instead of being split as a
  // segment. The "xyz" segment is framed correctly and fails only when its chunk is decoded as a
  // key.
  const Case cases[] = {
      {"truncated segment root", cut, {}, "store I/O failed: truncated segment"},
      {"truncated child segment", "velmor-index-manifest-v1\n" + std::string(blob_id_of(cut).view()) + "\n", {cut},
       "store I/O failed: truncated segment"},
      {"manifest with an empty line", "velmor-index-manifest-v1\n\n", {},
       "store I/O failed: malformed index manifest: invalid child id"},
      {"manifest magic with a suffix", "velmor-index-manifest-v10\n", {},
       "store I/O failed: malformed index manifest: missing magic"},
      {"upper-case child id", "velmor-index-manifest-v1\n" + upper_child + "\n", {whole},
       "blob content did not match digest " + upper_child},
      {"chunk that is not a key", testing::segment_bytes(std::vector<std::string>{"xyz"}), {},
       "truncated sortable value"},
  };
  for (const Case& c : cases) {
    SnapshotObjects broken = objects;
    BlobId root_id = blob_id_of(c.root_blob);
    broken.blobs.emplace_back(root_id, c.root_blob);
    for (const std::string& b : c.extra_blobs) broken.blobs.emplace_back(blob_id_of(b), b);
    std::array<BlobId, 4> roots = *objects.index_roots;
    roots[0] = root_id;
    // Points the published root at the broken EAVT blob and leaves the other three ids as they
    // were, so the load reaches the blob by the normal path.
    for (auto& [name, bytes] : broken.roots) {
      if (name == "db:orders") bytes = testing::published_root_text({4, 0, 1005, roots});
    }
    writer_->put(broken);
    // `put` stored these bytes under their lower-case id. They are needed under the upper-case
    // name too, or the load would report a missing blob and not the digest mismatch.
    if (c.name == "upper-case child id") writer_->put_blob_file(upper_child, whole);
    auto loaded = load_back("orders");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }
}

// Compares the writer's output with literal texts, so an error shared by writer and reader cannot
// cancel out in the round trips above.
TEST(SnapshotWriter, RecordTextsFollowTheirFormats) {
  BlobId a = blob_id_of(std::string_view("a"));
  EXPECT_EQ(testing::published_root_text({std::nullopt, 5, 7, std::nullopt}), "5\n7\n-\n-\n-\n-\n");
  EXPECT_EQ(testing::published_root_text({3, 5, 7, std::array<BlobId, 4>{a, a, a, a}}),
            "velmor-root-v3\n5\n7\n" + std::string(a.view()) + "\n" + std::string(a.view()) + "\n" +
                std::string(a.view()) + "\n" + std::string(a.view()) + "\n");
  EXPECT_EQ(testing::index_manifest_text(std::vector<BlobId>{a}),
            "velmor-index-manifest-v1\n" + std::string(a.view()) + "\n");
  // A chunk is an 8-byte big-endian length followed by its bytes: 8 + 2 for "ab" and 8 + 0 for the
  // empty chunk make 18. The literal is broken before "ab" because a hex escape would take those
  // letters as further digits, and the length is passed because of the NULs.
  EXPECT_EQ(testing::segment_bytes(std::vector<std::string>{"ab", ""}),
            std::string("\0\0\0\0\0\0\0\x02" "ab" "\0\0\0\0\0\0\0\0", 18));
  // Each list is preceded by its count. The class key is written with its numbers first and its
  // name last, so the space in "k 1" stays part of the name.
  store::KeyManifest m{"kek", {StorageKeyEntry{1, 2, StorageKeyState::Active, -3, 4, 5, {0xAB}}}, {{"k 1", 6, 7}}};
  EXPECT_EQ(testing::key_manifest_text(m), "velmor-keys-v1\nkek\n1\n1 2 aes-256 active -3 4 5 ab\n1\n6 7 k 1\n");
}

}  // namespace
}  // namespace velmor::store
