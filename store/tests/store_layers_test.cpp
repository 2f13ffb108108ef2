/*
 * Checks the stores that wrap one another: direct filesystem access, a cache that merges
 * simultaneous fetches, and decryption of blob envelopes. Beneath the cache and decryption tests
 * lies a scripted FakeStore that counts calls and can park blob reads until the test releases
 * them. The tests with simultaneous requests follow one order: start a leader, wait until it is
 * parked, start the joiners, wait until the statistics count them, then release. The last test
 * stacks the real layers with decryption outermost, so the cache holds encrypted bytes.
 */
#include "store/store_layers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/aes_gcm_siv.h"
#include "core/big_endian.h"
#include "core/blob_envelope.h"
#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"

namespace velmor::store {
namespace {

namespace fs = std::filesystem;
using runtime::AsyncRuntime;
using runtime::block_on;

std::string text(const SharedBytes& b) { return b.str(); }

BlobId id_of(const std::string& bytes) { return blob_id_of(bytes); }

// Waits (on the test thread) until `done` holds. The bound only matters
// when a test fails: a sanitizer build on a loaded machine may take seconds
// for one step, and giving up early would leave tasks behind.
bool eventually(const std::function<bool()>& done) {
  // With 60,000 rounds of at least 1 ms this gives up after a minute or more. The check after the
  // loop covers a change during the last sleep.
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A scriptable inner store. Blob answers come from `answer` (given the id
// and the number of the call, from 0); with `hold` set, each blob read first
// waits until the test lets one through with release(). A release that comes
// before the read starts waiting is kept for it, and a read cancelled while
// waiting takes none with it.
class FakeStore final : public Store {
 public:

  // Must be set before a blob read reaches it, since calling an empty std::function throws. It
  // runs on whichever thread resumes the read, so tests set it before they start requests.
  std::function<StoreResult(const BlobId&, int call)> answer;
  // A plain map without a lock: tests change it only while no root read is running.
  std::map<std::string, std::string> roots;
  // Atomic because the test thread polls and sets these while reads run on the runtime's worker
  // threads.
  std::atomic<bool> hold{false};
  std::atomic<int> blob_calls{0}, root_calls{0}, waiting{0};

  // Serves the blob `bytes` under its own id.
  void serve(const std::string& bytes) {
    // Captures the bytes by value, so the answer stays valid after the caller's string is gone.
    answer = [bytes](const BlobId& id, int) -> StoreResult {
      if (id == blob_id_of(bytes)) return SharedBytes(bytes);
      return std::nullopt;
    };
  }
  void release(int n = 1) {
    for (int i = 0; i < n; ++i) gate_.release();
  }

  asio::awaitable<StoreResult> get_blob(const BlobId& id) override {
    // The number is taken on arrival, before any waiting, so call 0 is the read that came first,
    // whatever the order of release.
    int call = blob_calls.fetch_add(1);
    if (hold) {
      waiting.fetch_add(1);
      bool go = co_await gate_.acquire();
      waiting.fetch_sub(1);
      // A false result from the gate means the wait was cancelled. It becomes an ordinary store
      // error, and `waiting` has already been lowered, so tests can see that this read has left
      // the gate.
      if (!go) co_return std::unexpected(StoreError::io_other("fake fetch cancelled"));
    }
    co_return answer(id, call);
  }
  asio::awaitable<StoreResult> get_root(std::string_view name) override {
    root_calls.fetch_add(1);
    auto it = roots.find(std::string(name));
    if (it == roots.end()) co_return std::nullopt;
    co_return SharedBytes(it->second);
  }

 private:
  // Starts with no permits, so a held read waits unless release() was called beforehand.
  runtime::AsyncSemaphore gate_{0};
};

// Starts the read on the runtime and returns at once. The id is taken by reference and used later
// on another thread, so both the store and the id must outlive the request; callers keep them in
// locals or in the fixture until the future is ready.
std::future<StoreResult> spawn_get(Store& store, const BlobId& id) {
  return asio::co_spawn(AsyncRuntime::instance().executor(), store.get_blob(id), asio::use_future);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "layers-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------
// DirectStore

TEST(DirectStore, hands_filesystem_reads_through_unchanged) {
  TempDir dir;
  // Opening has to come before the files are written: the temporary directory starts out empty,
  // and an ofstream does not create the "blobs" and "roots" directories it writes into.
  auto fs_store = FilesystemStore::open(dir.path());
  ASSERT_TRUE(fs_store.has_value());
  std::string blob = "segment bytes";
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before the store reads it.
  std::ofstream(dir.path() / "blobs" / id_of(blob).str(), std::ios::binary) << blob;
  std::ofstream(dir.path() / "roots" / "db:test", std::ios::binary) << "root text";
  DirectStore store(std::move(*fs_store));

  auto got = block_on(store.get_blob(id_of(blob)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(text(**got), blob);
  // An absent blob is a successful read with an empty optional, not an error. The root name with a
  // slash further down is refused as a name instead of being reported absent.
  auto absent = block_on(store.get_blob(id_of("nothing")));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto root = block_on(store.get_root("db:test"));
  ASSERT_TRUE(root.has_value() && root->has_value());
  EXPECT_EQ(text(**root), "root text");
  auto bad_root = block_on(store.get_root("a/b"));
  ASSERT_FALSE(bad_root.has_value());
  EXPECT_TRUE(bad_root.error().is<StoreError::InvalidRootName>());
}

// ---------------------------------------------------------------------------
// DecryptingStore

std::array<uint8_t, 32> test_key(uint8_t seed) {
  std::array<uint8_t, 32> k;
  // Byte i is seed * 17 + i modulo 256: seed 1 starts at 17, seed 2 at 34 and seed 99 at 147, so
  // the seeds used here give different keys.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 17 + i);
  return k;
}

// An envelope as the transactor writes it (this system only reads them).
std::string envelope(const std::array<uint8_t, 32>& key, uint32_t epoch, std::string_view plaintext) {
  // The header is the magic, one algorithm byte, the epoch in 4 bytes, the plaintext length in 8
  // bytes and the nonce. It must be complete before sealing, because the cipher authenticates it
  // along with the text.
  std::string out(crypto::kBlobMagic);
  out.push_back(static_cast<char>(crypto::kBlobAlgorithmAes256GcmSiv));
  put_u32_be(epoch, out);
  put_u64_be(plaintext.size(), out);
  crypto::GcmSivNonce nonce;
  // Derived from the epoch, for epoch 7 the bytes 7, 8, 9 and so on. With no randomness the same
  // arguments give the same envelope and therefore the same blob id.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(epoch + i);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  auto body = crypto::GcmSivKey(key).seal(
      nonce, std::span(reinterpret_cast<const uint8_t*>(out.data()), crypto::kBlobHeaderSize),
      std::span(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
  EXPECT_TRUE(body.has_value());
  // Appended only after sealing, since the header was passed as a view into `out` and an append
  // may move its buffer.
  out.append(reinterpret_cast<const char*>(body->data()), body->size());
  return out;
}

TEST(DecryptingStore, checks_the_id_then_opens_the_envelope_with_the_key_of_its_epoch) {
  const std::string plain = "plain segment";
  const std::string sealed1 = envelope(test_key(1), 1, "secret segment");
  const std::string sealed7 = envelope(test_key(7), 7, "needs epoch 7");
  // Names epoch 2 in its header but is sealed with a key other than the one the store holds for
  // epoch 2, so a key is found and authentication fails.
  const std::string sealed2 = envelope(test_key(99), 2, "sealed under another key");
  // The same digest in capital letters. The fake returns the matching bytes for it, yet the read
  // must fail, because the computed id is lower-case and the two are compared as text.
  const std::string upper_id = [&] {
    std::string s = id_of(sealed1).str();
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();

  auto inner = std::make_shared<FakeStore>();
  inner->answer = [&](const BlobId& id, int) -> StoreResult {
    for (const auto* b : {&plain, &sealed1, &sealed7, &sealed2})
      if (id == blob_id_of(*b)) return SharedBytes(*b);
    if (id.view() == upper_id) return SharedBytes(sealed1);
    // Returns an intact envelope under an id that is not its digest. It would open with the key of
    // epoch 1, so only the id check can refuse it.
    if (id == id_of("substituted")) return SharedBytes(sealed1);
    if (id == id_of("failing")) return std::unexpected(StoreError::io_other("inner failure"));
    return std::nullopt;
  };
  inner->roots["keys:test"] = std::string("\x00\x01 raw", 6);
  // Has keys for epochs 1 and 2; epoch 7 is left out on purpose for the case that needs it.
  DecryptingStore store(inner, {{1, test_key(1)}, {2, test_key(2)}});

  struct Case {
    const char* name;
    BlobId id;
    std::optional<std::string> plaintext;  // expected bytes, when the read succeeds
    std::string error;                     // expected error text, otherwise ("" for absent)
  } cases[] = {
      {"opens with the epoch's key", id_of(sealed1), "secret segment", ""},
      {"plaintext blob", id_of(plain), std::nullopt, "encrypted blob failed: invalid encrypted blob header"},
      {"no key for the epoch", id_of(sealed7), std::nullopt, "encrypted blob requires unavailable storage-key epoch 7"},
      {"wrong key for the epoch", id_of(sealed2), std::nullopt, "encrypted blob failed: authentication failed"},
      {"bytes of another id", id_of("substituted"), std::nullopt,
       "blob content did not match digest " + id_of("substituted").str()},
      {"upper-case id", *parse_blob_id(upper_id), std::nullopt, "blob content did not match digest " + upper_id},
      {"inner error unchanged", id_of("failing"), std::nullopt, "store I/O failed: inner failure"},
      {"absent", id_of("nowhere"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = block_on(store.get_blob(c.id));
    // A row encodes three outcomes: a plaintext means success, no plaintext with an empty error
    // means absent, and otherwise the error text must match.
    if (c.plaintext) {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(text(**got), *c.plaintext);
    } else if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Reads again to check the error's type and its epoch field, which the texts above do not cover.
  auto epoch = block_on(store.get_blob(id_of(sealed7)));
  ASSERT_TRUE(epoch.error().is<StoreError::UnavailableEpoch>());
  EXPECT_EQ(epoch.error().get<StoreError::UnavailableEpoch>()->epoch, 7u);

  auto root = block_on(store.get_root("keys:test"));
  ASSERT_TRUE(root.has_value() && root->has_value());
  EXPECT_EQ(text(**root), std::string("\x00\x01 raw", 6)) << "roots are never decrypted";
}

// ---------------------------------------------------------------------------
// CachedStore

class CachedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Closes the old cache before opening the same directory again. Files on disk survive, while the
  // memory tier and the counters start from zero, which is how the tests imitate a restart. The
  // defaults are 1 MiB on disk and 64 KiB in memory.
  void reopen(uint64_t capacity = 1 << 20, uint64_t memory = 1 << 16) {
    store_.reset();
    auto cache = SegmentCache::open({dir_.path() / "cache", capacity, memory});
    ASSERT_TRUE(cache.has_value()) << cache.error().message();
    store_ = std::make_unique<CachedStore>(std::move(*cache), inner_);
  }
  // Looked up anew on each call, because reopen() replaces the cache and its counters.
  SegmentCacheStats& stats() { return *store_->cache().stats(); }

  // Declared first and so destroyed last, after the store that uses the directory.
  TempDir dir_;
  std::shared_ptr<FakeStore> inner_ = std::make_shared<FakeStore>();
  std::unique_ptr<CachedStore> store_;
};

TEST_F(CachedStoreTest, miss_fetches_once_then_serves_from_memory_and_disk) {
  // 3000 bytes fit within both default limits, so a single admission serves the memory tier and
  // the disk tier.
  std::string blob(3000, 'x');
  inner_->serve(blob);
  BlobId id = id_of(blob);

  auto first = block_on(store_->get_blob(id));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(text(**first), blob);
  EXPECT_EQ(stats().fetch_found.load(), 1u);
  EXPECT_EQ(stats().fetched_bytes.load(), blob.size());
  EXPECT_EQ(stats().admissions.load(), 1u);
  EXPECT_EQ(stats().memory_entries.load(), 1u);

  auto second = block_on(store_->get_blob(id));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(text(**second), blob);
  EXPECT_EQ(stats().memory_hits.load(), 1u);
  EXPECT_EQ(inner_->blob_calls.load(), 1);

  // After a restart the memory tier is empty: a disk hit is promoted to
  // memory, and the request after it is a memory hit.
  reopen();
  auto from_disk = block_on(store_->get_blob(id));
  ASSERT_TRUE(from_disk.has_value() && from_disk->has_value());
  EXPECT_EQ(stats().disk_hits.load(), 1u);
  EXPECT_EQ(stats().memory_entries.load(), 1u);
  auto from_memory = block_on(store_->get_blob(id));
  ASSERT_TRUE(from_memory.has_value() && from_memory->has_value());
  EXPECT_EQ(stats().memory_hits.load(), 1u);
  EXPECT_EQ(inner_->blob_calls.load(), 1) << "nothing fetched after the restart";
}

TEST_F(CachedStoreTest, concurrent_requests_for_one_blob_fetch_it_once) {
  std::string blob(5000, 'y');
  inner_->serve(blob);
  inner_->hold = true;
  BlobId id = id_of(blob);

  auto leader = spawn_get(*store_, id);
  // The leader must be parked inside the fake before the second request starts; otherwise it would
  // not be settled which of the two fetches.
  ASSERT_TRUE(eventually([&] { return inner_->waiting.load() == 1; }));
  auto joiner = spawn_get(*store_, id);
  // Releasing before the second request has joined could let the first one finish, and the second
  // would then be a memory hit.
  ASSERT_TRUE(eventually([&] { return stats().fetch_joined.load() == 1; }));
  inner_->release();

  for (auto* f : {&leader, &joiner}) {
    auto got = f->get();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(text(**got), blob);
  }
  EXPECT_EQ(inner_->blob_calls.load(), 1);
  EXPECT_EQ(stats().fetch_found.load(), 1u);
  EXPECT_EQ(stats().fetch_joined.load(), 1u);
  // Counts the bytes handed to each request and not those read from the inner store: one fetch of
  // 5000 bytes for two requests makes 10,000.
  EXPECT_EQ(stats().fetched_bytes.load(), 2 * blob.size());
}

TEST_F(CachedStoreTest, many_waiters_block_no_thread) {
  // More waiters than worker threads: if a waiter held its thread, the
  // fetch could never complete.
  std::string blob(100, 'z');
  inner_->serve(blob);
  inner_->hold = true;
  BlobId id = id_of(blob);
  // Grows with the number of workers: 4 workers give 24 requests, one leader and 23 that join.
  const int n = static_cast<int>(AsyncRuntime::instance().worker_count()) * 4 + 8;

  std::vector<std::future<StoreResult>> requests;
  requests.push_back(spawn_get(*store_, id));
  ASSERT_TRUE(eventually([&] { return inner_->waiting.load() == 1; }));
  for (int i = 1; i < n; ++i) requests.push_back(spawn_get(*store_, id));
  ASSERT_TRUE(eventually([&] { return stats().fetch_joined.load() == static_cast<uint64_t>(n - 1); }));
  // One permit is enough for all the requests, since the joined ones do not reach the inner store.
  inner_->release();
  for (auto& r : requests) {
    auto got = r.get();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(text(**got), blob);
  }
  EXPECT_EQ(inner_->blob_calls.load(), 1);
  EXPECT_EQ(stats().fetched_bytes.load(), static_cast<uint64_t>(n) * blob.size());
}

// Absence is a valid answer, so the joined request takes it over without asking again. Nothing is
// admitted to the cache.
TEST_F(CachedStoreTest, absent_result_is_shared_with_joined_requests) {
  inner_->answer = [](const BlobId&, int) -> StoreResult { return std::nullopt; };
  inner_->hold = true;
  BlobId id = id_of("missing");
  auto leader = spawn_get(*store_, id);
  ASSERT_TRUE(eventually([&] { return inner_->waiting.load() == 1; }));
  auto joiner = spawn_get(*store_, id);
  ASSERT_TRUE(eventually([&] { return stats().fetch_joined.load() == 1; }));
  inner_->release();
  for (auto* f : {&leader, &joiner}) {
    auto got = f->get();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_EQ(inner_->blob_calls.load(), 1);
  EXPECT_EQ(stats().fetch_absent.load(), 1u);
  EXPECT_EQ(stats().admissions.load(), 0u);
}

TEST_F(CachedStoreTest, failed_fetch_is_not_shared_and_the_joined_request_fetches_itself) {
  const std::string good = "good bytes";
  // `found` and `errors` are what the first fetch adds to the counters. Forged bytes count as
  // found, because the inner store did return a blob and the digest check refuses it afterwards;
  // an inner error counts as an error.
  struct Case {
    const char* name;
    std::function<StoreResult(const BlobId&)> first_answer;
    std::string error;
    uint64_t found, errors;
  } cases[] = {
      {"digest mismatch", [](const BlobId&) -> StoreResult { return SharedBytes(std::string("forged bytes")); },
       "blob content did not match digest " + id_of(good).str(), 1, 0},
      {"inner error", [](const BlobId&) -> StoreResult { return std::unexpected(StoreError::io_other("flaky")); },
       "store I/O failed: flaky", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the new fake must be in place before reopen() hands it to the store, and
    // the old store must be gone before its directory is deleted. Each case then starts with an
    // empty cache and zero counters.
    inner_ = std::make_shared<FakeStore>();
    store_.reset();
    fs::remove_all(dir_.path() / "cache");
    reopen();
    inner_->answer = [&](const BlobId& id, int call) -> StoreResult {
      // Call 0 belongs to the leader, which is parked before the other request starts. The later
      // call is the joined request's own fetch and gets the good bytes.
      if (call == 0) return c.first_answer(id);
      return SharedBytes(good);
    };
    inner_->hold = true;
    BlobId id = id_of(good);
    auto leader = spawn_get(*store_, id);
    ASSERT_TRUE(eventually([&] { return inner_->waiting.load() == 1; }));
    auto joiner = spawn_get(*store_, id);
    ASSERT_TRUE(eventually([&] { return stats().fetch_joined.load() == 1; }));
    // One permit for the leader and one for the fetch that follows. The second is kept until that
    // read arrives at the gate.
    inner_->release(2);

    auto first = leader.get();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), c.error);
    auto second = joiner.get();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(text(**second), good);
    EXPECT_EQ(inner_->blob_calls.load(), 2);
    // The second fetch adds one found blob, so the totals are 2 found and 0 errors after forged
    // bytes, and 1 and 1 after an inner error.
    EXPECT_EQ(stats().fetch_found.load(), c.found + 1);
    EXPECT_EQ(stats().fetch_errors.load(), c.errors);
    EXPECT_EQ(stats().admissions.load(), 1u) << "only the verified bytes are admitted";
    // The refused bytes are not counted, since no request received them.
    EXPECT_EQ(stats().fetched_bytes.load(), good.size());
  }
}

TEST_F(CachedStoreTest, cancelled_leader_hands_the_fetch_to_the_next_waiter) {
  std::string blob(700, 'c');
  inner_->serve(blob);
  inner_->hold = true;
  BlobId id = id_of(blob);

  // The leader runs on a strand and the cancellation is emitted on it, as
  // Asio requires: so the signal reaches the leader while it is suspended in
  // its fetch, never while one of its steps runs on another thread.
  auto strand = asio::make_strand(AsyncRuntime::instance().executor());
  asio::cancellation_signal cancel;
  auto leader =
      asio::co_spawn(strand, store_->get_blob(id), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return inner_->waiting.load() == 1; }));
  auto joiner = spawn_get(*store_, id);
  ASSERT_TRUE(eventually([&] { return stats().fetch_joined.load() == 1; }));
  // Waiting for this promise keeps the signal and the captured locals in place until the strand
  // has run the handler.
  std::promise<void> emitted;
  asio::post(strand, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().get();
  // Both conditions are needed: `waiting` is also 1 while the leader still holds its place, and
  // the second call shows that the joined request has begun its own fetch.
  ASSERT_TRUE(eventually([&] { return inner_->waiting.load() == 1 && inner_->blob_calls.load() == 2; }));
  inner_->release();

  auto dropped = leader.get();
  // The cancelled request ends with an error in its future. Its fetch is the one error counted
  // below, and the successor's fetch is the one found.
  EXPECT_FALSE(dropped.has_value());
  auto got = joiner.get();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(text(**got), blob);
  EXPECT_EQ(stats().fetch_errors.load(), 1u);
  EXPECT_EQ(stats().fetch_found.load(), 1u);
}

TEST_F(CachedStoreTest, blob_the_cache_cannot_hold_is_still_given) {
  // The blob of 1000 bytes exceeds the whole disk limit of 500, and the memory tier is off, so
  // neither can take it.
  reopen(/*capacity=*/500, /*memory=*/0);
  std::string blob(1000, 'b');
  inner_->serve(blob);
  auto got = block_on(store_->get_blob(id_of(blob)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(text(**got), blob);
  EXPECT_EQ(stats().admissions_too_large.load(), 1u);
  EXPECT_EQ(stats().memory_entries.load(), 0u);
}

TEST_F(CachedStoreTest, roots_reach_the_inner_store_every_time) {
  inner_->roots["db:test"] = "v1";
  for (int i = 0; i < 3; ++i) {
    auto root = block_on(store_->get_root("db:test"));
    ASSERT_TRUE(root.has_value() && root->has_value());
    EXPECT_EQ(text(**root), i == 0 ? "v1" : "v2");
    // Changed after the first read: a cached root would still show "v1" in the second round. Blobs
    // can be cached because their id fixes their content, whereas a root keeps its name when its
    // content changes.
    inner_->roots["db:test"] = "v2";
  }
  // Checked before the lookup of the absent root, which would make it four.
  EXPECT_EQ(inner_->root_calls.load(), 3);
  auto absent = block_on(store_->get_root("db:other"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(StoreLayers, encrypted_database_is_cached_as_stored_and_read_as_plaintext) {
  TempDir dir;
  auto fs_store = FilesystemStore::open(dir.path() / "store");
  ASSERT_TRUE(fs_store.has_value());
  const std::string sealed = envelope(test_key(3), 3, "index segment");
  BlobId id = id_of(sealed);
  std::ofstream(dir.path() / "store" / "blobs" / id.str(), std::ios::binary) << sealed;

  auto cache = SegmentCache::open({dir.path() / "cache", 1 << 20, 1 << 16});
  ASSERT_TRUE(cache.has_value());
  auto cached = std::make_shared<CachedStore>(std::move(*cache),
                                              std::make_shared<DirectStore>(std::move(*fs_store)));
  DecryptingStore store(cached, {{3, test_key(3)}});
  // The first round fetches from the filesystem and the second is served from memory. Both return
  // plaintext, so decryption runs again on a cache hit.
  for (int i = 0; i < 2; ++i) {
    auto got = block_on(store.get_blob(id));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(text(**got), "index segment");
  }
  EXPECT_EQ(cached->cache().stats()->fetch_found.load(), 1u);
  EXPECT_EQ(cached->cache().stats()->memory_hits.load(), 1u);
  // The cache files an object under a directory named by the first two characters of its id, with
  // the rest as the file name.
  fs::path object = dir.path() / "cache" / "objects" / id.str().substr(0, 2) / id.str().substr(2);
  std::ifstream in(object, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, sealed) << "the cache holds the envelope, not the plaintext";
}

}  // namespace
}  // namespace velmor::store
