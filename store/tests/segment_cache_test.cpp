/*
 * Exercises an on-disk blob cache through its own calls and checks the outcome both in the files
 * it leaves and in its counters. The fixture gives a test a private directory, and small helpers
 * then read the index, objects and tmp entries back without going through the cache. Tests of
 * reopening close the cache first, edit the files by hand and open it again, because a live cache
 * holds the directory lock and saves its index when destroyed. Warnings arrive through a
 * process-wide hook that fills one mutex-guarded list. Expected generations follow from a single
 * counter: an admission or a disk hit takes the next number, and the smallest number is evicted
 * first.
 */
#include "store/segment_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"
#include "store/file_io.h"

namespace velmor::store {

// Holds disk reads open, so that tests can place eviction next to them.
struct SegmentCacheTestAccess {
  // Marks the entry as being read without reading anything. A hold taken here needs a matching
  // end_read, or the entry stays barred from eviction.
  static bool begin_read(SegmentCache& cache, const BlobId& id) { return cache.begin_read(id).has_value(); }
  static void end_read(SegmentCache& cache, const BlobId& id) {
    // The private end_read is entered with mu_ held, so the lock is taken here; begin_read above
    // is called without it.
    std::lock_guard lock(cache.mu_);
    cache.end_read(id);
  }
};

namespace {

namespace fs = std::filesystem;
using Kind = CacheIoError::Kind;

// Charged against the disk capacity for an entry on top of its bytes, so a 100-byte blob costs 100
// + kOverhead. Capacities in the tests are built from this sum to hold an exact number of entries.
constexpr uint64_t kOverhead = kCacheEntryOverhead;

// Warnings seen through the hook, copied out of the event.
struct SeenWarning {
  // Owning strings, so a warning can still be examined after the hook has returned and the views
  // in the event are gone.
  std::string target, message, error;
  std::optional<std::string> segment_id;
};
// Guards g_seen. The list is global because the hook is a plain function pointer and cannot carry
// a fixture with it.
std::mutex g_seen_mu;
std::vector<SeenWarning> g_seen;

void record_warning(const SegmentCacheWarning& w) {
  std::lock_guard lock(g_seen_mu);
  g_seen.push_back({std::string(w.target), std::string(w.message), std::string(w.error),
                    w.segment_id ? std::optional<std::string>(std::string(*w.segment_id)) : std::nullopt});
}

// Empties the list as it returns it, so a second call reports just what was logged since the
// first. Tests use this to check one phase at a time.
std::vector<SeenWarning> take_warnings() {
  std::lock_guard lock(g_seen_mu);
  return std::exchange(g_seen, {});
}

// Pseudo-random content that depends only on n and seed, so a failure repeats with the same bytes
// and ids. Different seeds start the generator at different states; with one seed, a shorter blob
// is a prefix of a longer one.
std::string blob(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

BlobId id_of(const std::string& bytes) { return blob_id_of(bytes); }

// A view, not a copy: the string must stay alive and unchanged for as long as the span is in use.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A file that cannot be opened gives an empty string, the same as an empty file. Where the
// difference matters, a test has to check for existence separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content and follows symbolic links. It does not create parent directories and
// reports no failure, so callers create the directory beforehand.
void spit(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The first two characters of the id name a subdirectory and the other 62 name the file: an id
// starting "abcd" lies at objects/ab/cd and so on.
fs::path object_path(const fs::path& dir, const BlobId& id) {
  return dir / "objects" / std::string(id.view().substr(0, 2)) / std::string(id.view().substr(2));
}

// The index file as id -> (length, generation).
std::map<std::string, std::pair<uint64_t, uint64_t>> index_lines(const fs::path& dir) {
  // Stops at the first record that does not parse, and a repeated id keeps its last values. A
  // missing index gives an empty map.
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(slurp(dir / "index"));
  std::string id;
  uint64_t length, generation;
  while (in >> id >> length >> generation) out[id] = {length, generation};
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Names of index files that an open has set aside as malformed. The pattern must match the whole
// name, so the live "index" is not counted.
std::vector<std::string> quarantined(const fs::path& dir) {
  std::vector<std::string> out;
  static const std::regex name("index\\.corrupt-[0-9]+");
  for (const auto& n : names_in(dir))
    if (std::regex_match(n, name)) out.push_back(n);
  return out;
}

// Runs the asynchronous read to its end on the calling thread, so that tests can check files and
// counters right after it. An empty optional is a miss.
std::optional<SharedBytes> read(SegmentCache& cache, const BlobId& id) {
  return runtime::block_on(cache.read(id));
}

// Owns the directory and the warning hook for one test. Caches are locals of the test body, so
// they are destroyed, and have done their shutdown save, before TearDown deletes the directory.
class SegmentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "segcache-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, which is why it is given the
    // string's own mutable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // Left uncreated on purpose: open has to make it, and a test can check that a refused open did
    // not.
    dir_ = base_ / "cache";
    set_segment_cache_warning_hook(&record_warning);
    // Drops warnings left by an earlier test, for instance from a cache destroyed after that
    // test's last check.
    take_warnings();
  }
  void TearDown() override {
    set_segment_cache_warning_hook(nullptr);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Opens a cache on dir_. A failure is recorded with EXPECT, since ASSERT needs a function
  // returning void, and the caller then gets a null pointer.
  std::unique_ptr<SegmentCache> open(uint64_t capacity, uint64_t memory = 0) {
    auto cache = SegmentCache::open({dir_, capacity, memory});
    EXPECT_TRUE(cache.has_value()) << (cache ? "" : cache.error().message());
    return cache ? std::move(*cache) : nullptr;
  }

  fs::path base_, dir_;
};

TEST_F(SegmentCacheTest, open_refuses_bad_limits) {
  struct Case {
    uint64_t capacity, memory;
    const char* message;
  } cases[] = {
      {0, 0, "cache capacity must be non-zero"},
      {100, 101, "memory cache exceeds total capacity"},
  };
  for (const auto& c : cases) {
    // Calls SegmentCache::open directly, because the fixture's open would report the expected
    // refusal as a test failure.
    auto cache = SegmentCache::open({dir_, c.capacity, c.memory});
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().kind, Kind::InvalidInput);
    EXPECT_EQ(cache.error().message(), c.message);
    EXPECT_FALSE(fs::exists(dir_)) << "nothing is created before the limits are checked";
  }
  EXPECT_NE(open(100, 100), nullptr) << "a memory tier as large as the disk tier is accepted";
}

TEST_F(SegmentCacheTest, open_creates_directory_with_parents_and_empty_index) {
  dir_ = base_ / "a" / "b" / "cache";
  auto cache = open(1000);
  // Uppercase sorts before lowercase, so LOCK comes first. This list also proves that the index
  // exists, which the empty result of slurp on the next line could not.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"LOCK", "index", "objects", "tmp"}));
  EXPECT_EQ(slurp(dir_ / "index"), "");
  EXPECT_EQ(cache->stats()->disk_entries.load(), 0u);
}

TEST_F(SegmentCacheTest, second_open_of_an_owned_directory_is_refused_in_the_same_process) {
  auto first = open(1000);
  // The lock must conflict between two opens within one process. A lock that belongs to the
  // process as a whole, such as a POSIX fcntl record lock, would let this second open through.
  auto second = SegmentCache::open({dir_, 1000, 0});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Kind::WouldBlock);
  EXPECT_TRUE(second.error().message().starts_with("segment cache directory is already owned: ")) << second.error().message();
  EXPECT_NE(second.error().message().find("os error"), std::string::npos) << second.error().message();
  // The owner has to be destroyed before the directory can be opened again.
  first.reset();
  EXPECT_NE(open(1000), nullptr) << "released at destruction";
}

TEST_F(SegmentCacheTest, admission_stores_object_and_index_line_and_read_serves_it) {
  auto cache = open(10'000);
  std::string a = blob(100, 1);
  BlobId id = id_of(a);
  cache->admit(id, span_of(a));

  EXPECT_EQ(slurp(object_path(dir_, id)), a);
  // An index line is id, length and generation. The counter of a new cache hands out 1 first, and
  // the length is the blob's own size without the overhead.
  EXPECT_EQ(slurp(dir_ / "index"), std::string(id.view()) + " 100 1\n");
  EXPECT_TRUE(names_in(dir_ / "tmp").empty());
  auto& st = *cache->stats();
  EXPECT_EQ(st.admissions.load(), 1u);
  EXPECT_EQ(st.disk_entries.load(), 1u);
  EXPECT_EQ(st.disk_used_bytes.load(), 100 + kOverhead);

  auto got = read(*cache, id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), a);
  EXPECT_EQ(st.disk_hits.load(), 1u);
  EXPECT_EQ(st.disk_bytes_served.load(), 100u);
  EXPECT_EQ(slurp(dir_ / "index"), std::string(id.view()) + " 100 1\n") << "a disk hit writes nothing";

  EXPECT_FALSE(read(*cache, id_of("other")).has_value());
  EXPECT_EQ(st.disk_misses.load(), 1u);

  cache.reset();
  // The read above took generation 2 but held it in memory only, which spares a disk write for
  // every hit; destruction is what brings it to the file.
  EXPECT_EQ(slurp(dir_ / "index"), std::string(id.view()) + " 100 2\n") << "the read's generation is saved at release";
}

TEST_F(SegmentCacheTest, readmitting_a_present_id_writes_no_object_and_refreshes_its_generation) {
  auto cache = open(10'000);
  std::string a = blob(50, 1), b = blob(60, 2);
  cache->admit(id_of(a), span_of(a));
  cache->admit(id_of(b), span_of(b));
  struct stat before, after;
  ASSERT_EQ(::stat(object_path(dir_, id_of(a)).c_str(), &before), 0);
  cache->admit(id_of(a), span_of(a));
  ASSERT_EQ(::stat(object_path(dir_, id_of(a)).c_str(), &after), 0);
  // The same inode shows that the object was left in place. Writing it again through a staging
  // file and a rename would have put a different inode under the name.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // a was admitted as 1 and b as 2, so the second admission of a takes 3. It counts as an
  // admission but is not charged again: 50 + 60 bytes and two overheads.
  EXPECT_EQ(index_lines(dir_)[id_of(a).str()], std::make_pair(uint64_t{50}, uint64_t{3}));
  EXPECT_EQ(cache->stats()->admissions.load(), 3u);
  EXPECT_EQ(cache->stats()->disk_used_bytes.load(), 110 + 2 * kOverhead);
}

TEST_F(SegmentCacheTest, eviction_takes_the_oldest_generation_first_and_a_disk_hit_counts_as_use) {
  // Room for exactly three 100-byte entries, so a fourth forces one eviction. The memory tier is
  // on so that its side of an eviction can be checked.
  auto cache = open(3 * (100 + kOverhead), 500);
  std::string a = blob(100, 1), b = blob(100, 2), c = blob(100, 3), d = blob(100, 4), e = blob(100, 5);
  for (auto* s : {&a, &b, &c}) cache->admit(id_of(*s), span_of(*s));
  // Placed in the memory tier by hand, because neither an admission nor a disk read puts a blob
  // there; the count of 0 memory entries at the end depends on that.
  cache->memory().put(id_of(b), SharedBytes(b));
  ASSERT_TRUE(read(*cache, id_of(a)).has_value());  // a becomes the newest, in memory only

  // Generations are now b 2, c 3 and a 4, so b goes first although a was admitted before it. d
  // takes 5, and the next admission finds c the oldest.
  cache->admit(id_of(d), span_of(d));
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(b))));
  EXPECT_TRUE(fs::exists(object_path(dir_, id_of(a))));
  EXPECT_FALSE(cache->memory().get(id_of(b)).has_value()) << "a blob evicted from disk leaves memory too";

  cache->admit(id_of(e), span_of(e));
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(c))));
  auto lines = index_lines(dir_);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.contains(id_of(a).str()) && lines.contains(id_of(d).str()) && lines.contains(id_of(e).str()));

  auto& st = *cache->stats();
  EXPECT_EQ(st.evicted_entries.load(), 2u);
  // Two blobs of 100 bytes: evicted bytes count content without the overhead, unlike
  // disk_used_bytes.
  EXPECT_EQ(st.evicted_bytes.load(), 200u);
  EXPECT_EQ(st.disk_entries.load(), 3u);
  EXPECT_EQ(st.disk_used_bytes.load(), 3 * (100 + kOverhead));
  EXPECT_EQ(st.memory_entries.load(), 0u);
}

TEST_F(SegmentCacheTest, blob_of_capacity_minus_overhead_evicts_everything_and_one_byte_more_is_refused) {
  const uint64_t capacity = 1000;
  auto cache = open(capacity);
  std::string a = blob(100, 1), b = blob(100, 2);
  cache->admit(id_of(a), span_of(a));
  cache->admit(id_of(b), span_of(b));
  // Costs exactly the capacity once its overhead is added, so it fits only when both earlier
  // entries are gone. The blob below costs 1001 and can never fit.
  std::string big = blob(capacity - kOverhead, 3);
  cache->admit(id_of(big), span_of(big));
  EXPECT_EQ(index_lines(dir_).size(), 1u);
  EXPECT_EQ(cache->stats()->disk_used_bytes.load(), capacity);
  EXPECT_EQ(cache->stats()->evicted_entries.load(), 2u);

  std::string too_big = blob(capacity - kOverhead + 1, 4);
  cache->admit(id_of(too_big), span_of(too_big));
  EXPECT_EQ(cache->stats()->admissions_too_large.load(), 1u);
  EXPECT_EQ(cache->stats()->admissions.load(), 3u);
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(too_big))));
  // The size test has to come before any eviction; otherwise a blob that cannot be stored would
  // still empty the cache.
  EXPECT_TRUE(fs::exists(object_path(dir_, id_of(big))));
  EXPECT_TRUE(take_warnings().empty()) << "a refusal for size is not logged";
}

TEST_F(SegmentCacheTest, entries_being_read_are_never_evicted) {
  auto cache = open(2 * (100 + kOverhead));
  std::string a = blob(100, 1), b = blob(100, 2), c = blob(100, 3);
  cache->admit(id_of(a), span_of(a));
  cache->admit(id_of(b), span_of(b));
  // Both entries fill the cache and both are held, so the next admission finds no victim.
  ASSERT_TRUE(SegmentCacheTestAccess::begin_read(*cache, id_of(a)));
  ASSERT_TRUE(SegmentCacheTestAccess::begin_read(*cache, id_of(b)));
  std::string index_before = slurp(dir_ / "index");

  cache->admit(id_of(c), span_of(c));
  EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(c))));
  // A failed admission must leave the index as it was, with no line for c and none lost for a or
  // b.
  EXPECT_EQ(slurp(dir_ / "index"), index_before);
  auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "velmor_store::segment_cache");
  EXPECT_EQ(warnings[0].message, "segment cache could not make admission space");
  EXPECT_EQ(warnings[0].error, "all cache eviction candidates are being read");
  EXPECT_EQ(warnings[0].segment_id, id_of(c).str());

  // A present id needs no room, so no victim is sought.
  cache->admit(id_of(a), span_of(a));
  // Counts a, b and the repeated a; the refused c is not among them.
  EXPECT_EQ(cache->stats()->admissions.load(), 3u);

  // With b free again, b is the only candidate even though a is older.
  SegmentCacheTestAccess::end_read(*cache, id_of(b));
  cache->admit(id_of(c), span_of(c));
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(b))));
  EXPECT_TRUE(fs::exists(object_path(dir_, id_of(a))));
  // Ends the last hold before the cache is destroyed.
  SegmentCacheTestAccess::end_read(*cache, id_of(a));
}

TEST_F(SegmentCacheTest, memory_tier_keeps_recently_used_blobs_within_its_capacity) {
  auto stats = std::make_shared<SegmentCacheStats>();
  std::string a = blob(40, 1), b = blob(40, 2), c = blob(40, 3), whole = blob(100, 4), over = blob(101, 5);

  // Capacity 0 turns the tier off: put keeps nothing and get is a miss, which still counts in the
  // shared statistics.
  MemoryTier off(0, stats);
  off.put(id_of(a), SharedBytes(a));
  EXPECT_FALSE(off.get(id_of(a)).has_value());

  MemoryTier tier(100, stats);
  tier.put(id_of(over), SharedBytes(over));
  EXPECT_FALSE(tier.get(id_of(over)).has_value()) << "a blob longer than the capacity is never held";

  tier.put(id_of(a), SharedBytes(a));
  tier.put(id_of(b), SharedBytes(b));
  ASSERT_TRUE(tier.get(id_of(a)).has_value());  // b is now the least recent
  // a and b use 80 of 100 bytes, and c would make 120, so one blob must go. The get above made a
  // the more recent, which leaves b as the one dropped and 80 bytes in use.
  tier.put(id_of(c), SharedBytes(c));
  EXPECT_FALSE(tier.get(id_of(b)).has_value());
  EXPECT_TRUE(tier.get(id_of(a)).has_value());
  EXPECT_TRUE(tier.get(id_of(c)).has_value());
  EXPECT_EQ(stats->memory_used_bytes.load(), 80u);
  EXPECT_EQ(stats->memory_entries.load(), 2u);

  tier.put(id_of(whole), SharedBytes(whole));
  EXPECT_EQ(stats->memory_entries.load(), 1u) << "a blob filling the capacity drops every other";
  auto got = tier.get(id_of(whole));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), whole);

  // Puts of the same id replace rather than double-count.
  tier.put(id_of(whole), SharedBytes(whole));
  EXPECT_EQ(stats->memory_used_bytes.load(), 100u);

  // a was already dropped when the 100-byte blob came in, yet it is listed here too. The lengths
  // come from the caller, so the tier can count 100 + 40 = 140 bytes without holding a.
  std::pair<BlobId, uint64_t> evicted[] = {{id_of(whole), 100}, {id_of(a), 40}};
  tier.remove(evicted);
  EXPECT_EQ(stats->memory_entries.load(), 0u);
  EXPECT_EQ(stats->evicted_entries.load(), 2u) << "counted whether or not the blob was in memory";
  EXPECT_EQ(stats->evicted_bytes.load(), 140u);

  // The hits are a twice, c and the 100-byte blob, hence 3 * 40 + 100 bytes served. The misses are
  // the switched-off tier, the oversized blob and the displaced b.
  EXPECT_EQ(stats->memory_hits.load(), 4u);
  EXPECT_EQ(stats->memory_misses.load(), 3u);
  EXPECT_EQ(stats->memory_bytes_served.load(), 40u * 3 + 100u);
}

TEST_F(SegmentCacheTest, restart_keeps_entries_and_generations_from_the_index) {
  std::string a = blob(100, 1), b = blob(100, 2), c = blob(100, 3), d = blob(100, 4);
  {
    auto cache = open(3 * (100 + kOverhead));
    for (auto* s : {&a, &b, &c}) cache->admit(id_of(*s), span_of(*s));
    // a, b and c hold 1, 2 and 3; this hit moves a to 4, which must survive the restart for b to
    // be the next victim.
    ASSERT_TRUE(read(*cache, id_of(a)).has_value());
  }
  auto lines = index_lines(dir_);
  EXPECT_EQ(lines[id_of(a).str()].second, 4u);
  EXPECT_EQ(lines[id_of(b).str()].second, 2u);

  auto cache = open(3 * (100 + kOverhead));
  EXPECT_EQ(cache->stats()->disk_entries.load(), 3u);
  EXPECT_EQ(cache->stats()->disk_used_bytes.load(), 3 * (100 + kOverhead));
  // Opening must not hand out new generations, or the order of use would be lost at every restart.
  EXPECT_EQ(index_lines(dir_), lines) << "an open of a clean cache rewrites the same index";
  cache->admit(id_of(d), span_of(d));
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(b)))) << "b had the oldest generation";
  // The greatest saved generation is 4, so the next is 5. A counter restarted at 1 would make new
  // entries look older than those already present.
  EXPECT_EQ(index_lines(dir_)[id_of(d).str()].second, 5u) << "the counter resumes from the greatest generation";
  auto got = read(*cache, id_of(c));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), c);
}

TEST_F(SegmentCacheTest, malformed_index_is_quarantined_and_rebuilt_from_objects) {
  std::string a = blob(10, 1), b = blob(20, 2);
  const std::string ida = id_of(a).str(), idb = id_of(b).str();
  struct Case {
    const char* name;
    // One bad line condemns the whole index, even when the other lines are sound. An empty line
    // counts as bad too, and 18446744073709551616 is one above the largest 64-bit value.
    std::string index;
  } cases[] = {
      {"four fields", ida + " 10 1 9\n"},
      {"two fields", ida + " 10\n"},
      {"empty line", ida + " 10 1\n\n" + idb + " 20 2\n"},
      {"blank line of spaces", ida + " 10 1\n   \n"},
      {"63-character id", ida.substr(1) + " 10 1\n"},
      {"65-character id", ida + "0 10 1\n"},
      {"non-hex id", "g" + ida.substr(1) + " 10 1\n"},
      {"negative length", ida + " -10 1\n"},
      {"length above u64", ida + " 18446744073709551616 1\n"},
      {"generation not a number", ida + " 10 x\n"},
      {"bare plus sign", ida + " + 1\n"},
      {"not UTF-8", ida + " 10 1\n\xff\xfe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cache = open(10'000);
      cache->admit(id_of(a), span_of(a));
      cache->admit(id_of(b), span_of(b));
    }
    // Written after the cache is closed, since its shutdown save would replace the planted text.
    spit(dir_ / "index", c.index);
    {
      auto cache = open(10'000);
      auto q = quarantined(dir_);
      ASSERT_EQ(q.size(), 1u);
      // The malformed text is kept byte for byte under the quarantine name, and the rebuilt index
      // takes its place.
      EXPECT_EQ(slurp(dir_ / q[0]), c.index);
      auto lines = index_lines(dir_);
      ASSERT_EQ(lines.size(), 2u);
      // Compared as a set because directory order decides which of the two blobs gets 1 and which
      // gets 2.
      std::set<uint64_t> generations{lines[ida].second, lines[idb].second};
      EXPECT_EQ(generations, (std::set<uint64_t>{1, 2})) << "fresh generations in listing order";
      EXPECT_EQ(lines[ida].first, 10u);
      EXPECT_TRUE(read(*cache, id_of(b)).has_value());
    }
    // The next case needs an empty directory; a quarantined file left from this one would break
    // its count of one.
    fs::remove_all(dir_);
  }
}

TEST_F(SegmentCacheTest, index_reader_accepts_line_endings_signs_and_whitespace_runs) {
  std::string a = blob(10, 1), b = blob(20, 2);
  const std::string ida = id_of(a).str(), idb = id_of(b).str();
  struct Case {
    const char* name;
    // Unusual but valid forms that must be read without quarantine. Where an id appears twice the
    // later line holds, so 3 gives way to 7.
    std::string index;
    uint64_t gen_a, gen_b;
  } cases[] = {
      {"line feeds", ida + " 10 7\n" + idb + " 20 9\n", 7, 9},
      {"carriage returns", ida + " 10 7\r\n" + idb + " 20 9\r\n", 7, 9},
      {"last line without end", ida + " 10 7\n" + idb + " 20 9", 7, 9},
      {"plus signs", ida + " +10 +7\n" + idb + " 20 +9\n", 7, 9},
      {"tabs and runs of spaces", "  " + ida + "\t\t10   7 \n" + idb + " 20\t9\n", 7, 9},
      {"unicode whitespace", ida + "\u3000" + "10\u00a07\n" + idb + " 20 9\n", 7, 9},
      {"later line wins", ida + " 10 3\n" + idb + " 20 9\n" + ida + " 10 7\n", 7, 9},
      {"wrong lengths give way to the files", ida + " 999 7\n" + idb + " 0 9\n", 7, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cache = open(10'000);
      cache->admit(id_of(a), span_of(a));
      cache->admit(id_of(b), span_of(b));
    }
    spit(dir_ / "index", c.index);
    {
      auto cache = open(10'000);
      EXPECT_TRUE(quarantined(dir_).empty());
      // Opening has already rewritten the index in its plain form, so the helper, which splits on
      // ordinary whitespace, can read it back even in the Unicode case.
      auto lines = index_lines(dir_);
      EXPECT_EQ(lines[ida], std::make_pair(uint64_t{10}, c.gen_a));
      EXPECT_EQ(lines[idb], std::make_pair(uint64_t{20}, c.gen_b));
      EXPECT_EQ(cache->stats()->disk_used_bytes.load(), 30 + 2 * kOverhead);
    }
    fs::remove_all(dir_);
  }
}

TEST_F(SegmentCacheTest, missing_index_is_rebuilt_from_well_named_files_only) {
  std::string a = blob(10, 1), b = blob(20, 2), c = blob(30, 3);
  { open(10'000); }
  // Puts the objects in place by hand, so that nothing but their paths and sizes tells the cache
  // about them.
  for (auto* s : {&a, &b, &c}) {
    fs::create_directories(object_path(dir_, id_of(*s)).parent_path());
    spit(object_path(dir_, id_of(*s)), *s);
  }
  // The subdirectory that holds a's object. Planting strays beside it shows that a sound neighbour
  // survives the cleaning.
  fs::path sub = object_path(dir_, id_of(a)).parent_path();
  spit(sub / "short", "x");                          // badly named: deleted
  fs::create_directories(dir_ / "objects" / "zz");
  spit(dir_ / "objects" / "zz" / std::string(62, 'a'), "x");  // non-hex directory: deleted
  spit(dir_ / "objects" / "loose", "x");             // directly inside objects: left alone
  fs::create_directory(sub / "nested");              // directory inside a subdirectory: left alone
  // The link has a well-formed name and points to a real object. Following it would index b's
  // bytes under a second, false id and charge them twice.
  fs::create_symlink(object_path(dir_, id_of(b)), sub / std::string(62, 'b'));  // link: left alone
  fs::remove(dir_ / "index");

  auto cache = open(10'000);
  auto lines = index_lines(dir_);
  ASSERT_EQ(lines.size(), 3u);
  std::set<uint64_t> generations;
  for (const auto& [id, entry] : lines) generations.insert(entry.second);
  // The three values are fixed, but which blob gets which depends on the listing order.
  EXPECT_EQ(generations, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(lines[id_of(c).str()].first, 30u);
  EXPECT_FALSE(fs::exists(sub / "short"));
  EXPECT_FALSE(fs::exists(dir_ / "objects" / "zz" / std::string(62, 'a')));
  EXPECT_TRUE(fs::exists(dir_ / "objects" / "loose"));
  EXPECT_TRUE(fs::exists(sub / "nested"));
  EXPECT_TRUE(fs::is_symlink(sub / std::string(62, 'b')));
  EXPECT_EQ(cache->stats()->disk_used_bytes.load(), 60 + 3 * kOverhead);
}

TEST_F(SegmentCacheTest, reconcile_accepts_only_the_cache_own_path_shape) {
  // 64 hex digits split other than 2 + 62 would be indexed under a path
  // that is not the object's, and charged twice beside the proper file.
  std::string a = blob(10, 1);
  BlobId id = id_of(a);
  const std::string text = id.str();
  { open(10'000); }
  fs::create_directories(object_path(dir_, id).parent_path());
  spit(object_path(dir_, id), a);
  struct Misplaced {
    // Directory and file name joined still give the same 64 digits, split as 1 + 63, 3 + 61 and 4
    // + 60. Checking only the joined text would accept them.
    std::string dir, file;
  } misplaced[] = {
      {text.substr(0, 1), text.substr(1)}, {text.substr(0, 3), text.substr(3)}, {text.substr(0, 4), text.substr(4)}};
  for (const auto& m : misplaced) {
    fs::create_directories(dir_ / "objects" / m.dir);
    spit(dir_ / "objects" / m.dir / m.file, a);
  }

  auto cache = open(10'000);
  // The index on disk was valid but empty, so the one line found here shows that open also takes
  // in well-placed objects the index does not mention.
  EXPECT_EQ(index_lines(dir_).size(), 1u);
  EXPECT_EQ(cache->stats()->disk_used_bytes.load(), 10 + kOverhead) << "charged once";
  for (const auto& m : misplaced) EXPECT_FALSE(fs::exists(dir_ / "objects" / m.dir / m.file)) << m.dir;
  EXPECT_TRUE(read(*cache, id).has_value());
}

TEST_F(SegmentCacheTest, index_lines_without_files_vanish_and_file_sizes_win) {
  std::string a = blob(10, 1), b = blob(20, 2);
  {
    auto cache = open(10'000);
    cache->admit(id_of(a), span_of(a));
    cache->admit(id_of(b), span_of(b));
  }
  fs::remove(object_path(dir_, id_of(a)));
  // Adds 5 bytes to b's 20. Open takes the size from the file, hence 25 with generation 2 kept,
  // but does not compare the content with the id; the read does that.
  spit(object_path(dir_, id_of(b)), b + "extra");
  auto cache = open(10'000);
  auto lines = index_lines(dir_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[id_of(b).str()], std::make_pair(uint64_t{25}, uint64_t{2}));
  EXPECT_EQ(cache->stats()->disk_used_bytes.load(), 25 + kOverhead);
  EXPECT_FALSE(read(*cache, id_of(b)).has_value()) << "the grown file fails its length test";
}

TEST_F(SegmentCacheTest, smaller_capacity_at_open_evicts_the_oldest_until_it_fits) {
  std::string a = blob(100, 1), b = blob(100, 2), c = blob(100, 3);
  {
    auto cache = open(10'000);
    for (auto* s : {&a, &b, &c}) cache->admit(id_of(*s), span_of(*s));
  }
  // The 50 spare bytes are less than a third entry needs, so one must go: a, which holds
  // generation 1.
  auto cache = open(2 * (100 + kOverhead) + 50);
  auto lines = index_lines(dir_);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines.contains(id_of(a).str()));
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(a))));
  EXPECT_EQ(cache->stats()->evicted_entries.load(), 0u) << "evictions at open are not counted";
}

TEST_F(SegmentCacheTest, corrupt_object_is_served_once_as_a_miss_then_forgotten) {
  std::string a = blob(100, 1);
  struct Case {
    const char* name;
    // The altered byte keeps the length at 100, so only a check of the content against the id can
    // find it. The other three cases also change the length.
    std::string content;
  } cases[] = {
      {"altered byte", std::string(a).replace(50, 1, 1, static_cast<char>(a[50] ^ 1))},
      {"truncated", a.substr(0, 99)},
      {"extended", a + "!"},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = open(10'000);
    cache->admit(id_of(a), span_of(a));
    // Changed while the cache is open, so its entry still describes the 100 original bytes.
    spit(object_path(dir_, id_of(a)), c.content);
    EXPECT_FALSE(read(*cache, id_of(a)).has_value());
    EXPECT_FALSE(fs::exists(object_path(dir_, id_of(a))));
    // The index is saved as part of discarding the entry, not left for shutdown; otherwise a
    // restart would find a line for a damaged blob.
    EXPECT_TRUE(index_lines(dir_).empty());
    auto& st = *cache->stats();
    EXPECT_EQ(st.corrupt_entries.load(), 1u);
    EXPECT_EQ(st.disk_misses.load(), 1u);
    EXPECT_EQ(st.disk_entries.load(), 0u);
    EXPECT_EQ(st.disk_used_bytes.load(), 0u);
    EXPECT_FALSE(read(*cache, id_of(a)).has_value());
    EXPECT_EQ(st.corrupt_entries.load(), 1u) << "the second read is a plain miss";
    // Destroyed before the directory is deleted, so that the shutdown save still has a place to
    // write.
    cache.reset();
    fs::remove_all(dir_);
  }
}

TEST_F(SegmentCacheTest, object_deleted_from_outside_fails_evictions_until_a_read_discards_it) {
  auto cache = open(2 * (100 + kOverhead));
  std::string a = blob(100, 1), b = blob(100, 2), c = blob(100, 3);
  cache->admit(id_of(a), span_of(a));
  cache->admit(id_of(b), span_of(b));
  fs::remove(object_path(dir_, id_of(a)));

  // a is the oldest and is chosen as victim, but deleting its missing file fails. Its entry stays,
  // so the second attempt meets the same victim and the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    cache->admit(id_of(c), span_of(c));
    auto warnings = take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "segment cache could not make admission space");
    EXPECT_EQ(warnings[0].error, "No such file or directory (os error 2)");
    EXPECT_EQ(warnings[0].segment_id, id_of(c).str());
  }
  EXPECT_EQ(cache->stats()->admission_failures.load(), 2u);
  EXPECT_TRUE(index_lines(dir_).contains(id_of(a).str()));

  // Reading a finds the file gone and drops the entry, which frees its charge; c then fits without
  // any eviction.
  EXPECT_FALSE(read(*cache, id_of(a)).has_value());
  EXPECT_EQ(cache->stats()->corrupt_entries.load(), 1u);
  cache->admit(id_of(c), span_of(c));
  EXPECT_EQ(cache->stats()->admissions.load(), 3u);
  EXPECT_TRUE(take_warnings().empty());
}

TEST_F(SegmentCacheTest, staging_files_are_deleted_at_open_but_directories_and_links_stay) {
  { open(1000); }
  // Named like a real staging file, an id followed by a dash and a number. The stray below shows
  // that other names are cleared as well.
  spit(dir_ / "tmp" / (std::string(64, 'a') + "-7"), "partial");
  spit(dir_ / "tmp" / "stray", "x");
  fs::create_directory(dir_ / "tmp" / "subdir");
  spit(dir_ / "tmp" / "subdir" / "kept", "x");
  spit(base_ / "outside", "precious");
  // The link points outside the cache. It must neither be followed nor lead to any change in its
  // target.
  fs::create_symlink(base_ / "outside", dir_ / "tmp" / "link");
  auto cache = open(1000);
  EXPECT_EQ(names_in(dir_ / "tmp"), (std::vector<std::string>{"link", "subdir"}));
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "subdir" / "kept"));
  EXPECT_EQ(slurp(base_ / "outside"), "precious");
}

TEST_F(SegmentCacheTest, symbolic_links_planted_as_cache_directories_are_never_followed) {
  // Following tmp would delete the target's files at open; following
  // objects would index or delete files elsewhere.
  for (const char* planted : {"tmp", "objects"}) {
    SCOPED_TRACE(planted);
    fs::create_directories(dir_);
    fs::path target = base_ / "elsewhere";
    fs::create_directories(target / "ab");
    spit(target / "victim", "precious");
    // If objects were followed, this badly named file would be deleted as a stray; if tmp were
    // followed, the file above would be deleted as a leftover.
    spit(target / "ab" / "badly-named", "precious");
    fs::create_directory_symlink(target, dir_ / planted);

    auto cache = SegmentCache::open({dir_, 1000, 0});
    ASSERT_FALSE(cache.has_value());
    // A refused link can surface as ELOOP or as ENOTDIR, depending on the flags given to the
    // system call, so either kind is accepted.
    EXPECT_TRUE(cache.error().kind == Kind::FilesystemLoop || cache.error().kind == Kind::NotADirectory)
        << cache.error().message();
    EXPECT_EQ(slurp(target / "victim"), "precious");
    EXPECT_EQ(slurp(target / "ab" / "badly-named"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir_ / planted));
    fs::remove_all(dir_);
    fs::remove_all(target);
  }
}

TEST_F(SegmentCacheTest, symbolic_link_planted_as_index_tmp_is_never_written_through) {
  spit(base_ / "victim", "precious");
  fs::create_directories(dir_);
  fs::create_symlink(base_ / "victim", dir_ / "index.tmp");
  // Even a first open saves an index through index.tmp, so the planted link is met at once and the
  // open fails as a whole.
  auto refused = SegmentCache::open({dir_, 1000, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::FilesystemLoop) << refused.error().message();
  EXPECT_EQ(slurp(base_ / "victim"), "precious");

  // Planted while the cache is open: the admission fails, the target stays.
  fs::remove(dir_ / "index.tmp");
  auto cache = open(1000);
  fs::create_symlink(base_ / "victim", dir_ / "index.tmp");
  std::string a = blob(10, 1);
  cache->admit(id_of(a), span_of(a));
  EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
  EXPECT_EQ(slurp(base_ / "victim"), "precious");
  // Removed before the cache is destroyed, so that the shutdown save is not refused as well.
  fs::remove(dir_ / "index.tmp");
  take_warnings();
}

TEST_F(SegmentCacheTest, symbolic_link_planted_as_object_subdirectory_is_never_written_through) {
  std::string a = blob(10, 1);
  BlobId id = id_of(a);
  { open(1000); }
  fs::path target = base_ / "elsewhere";
  fs::create_directories(target);
  // Stands exactly where the admission would create the two-character directory for this blob.
  // Opening still succeeds with it in place; the refusal comes when the object is to be written.
  fs::create_directory_symlink(target, object_path(dir_, id).parent_path());
  auto cache = open(1000);
  cache->admit(id, span_of(a));
  EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
  EXPECT_TRUE(fs::is_empty(target));
  auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "segment cache admission failed");
}

TEST_F(SegmentCacheTest, warnings_carry_target_message_error_and_segment) {
  std::string a = blob(10, 1), b = blob(20, 2);
  auto cache = open(10'000);
  cache->admit(id_of(a), span_of(a));

  // Staging fails once tmp is gone.
  fs::remove(dir_ / "tmp");
  cache->admit(id_of(b), span_of(b));
  EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
  EXPECT_FALSE(index_lines(dir_).contains(id_of(b).str()));

  // Discarding a corrupt entry fails when the index cannot be saved.
  spit(object_path(dir_, id_of(a)), "garbage");
  // A directory under this name makes opening the file for writing fail with EISDIR, which blocks
  // each later index save, including the one at shutdown.
  fs::create_directory(dir_ / "index.tmp");
  // The read stays a miss and the corruption is counted even though the discard could not be
  // saved; the trouble shows only as a warning.
  EXPECT_FALSE(read(*cache, id_of(a)).has_value());
  EXPECT_EQ(cache->stats()->corrupt_entries.load(), 1u);

  cache.reset();  // the shutdown save fails the same way

  auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, "segment cache admission failed");
  EXPECT_EQ(warnings[0].error, "No such file or directory (os error 2)");
  EXPECT_EQ(warnings[0].segment_id, id_of(b).str());
  EXPECT_EQ(warnings[1].message, "segment cache could not discard corrupt entry");
  EXPECT_EQ(warnings[1].error, "Is a directory (os error 21)");
  EXPECT_EQ(warnings[1].segment_id, id_of(a).str());
  EXPECT_EQ(warnings[2].message, "segment cache could not flush access generations during shutdown");
  EXPECT_EQ(warnings[2].error, "Is a directory (os error 21)");
  // The shutdown save concerns the whole index, so its warning names no segment.
  EXPECT_EQ(warnings[2].segment_id, std::nullopt);
  for (const auto& w : warnings) EXPECT_EQ(w.target, "velmor_store::segment_cache");
}

// Reads every indexed entry back and checks the accounting: what a cache
// that "opens clean" means.
void expect_consistent(SegmentCache& cache, const fs::path& dir) {
  // A copy taken before the reads, so the loop and the totals use the same entries even if a read
  // were to change the index. A failed ASSERT here leaves this helper only, not the calling test.
  auto lines = index_lines(dir);
  uint64_t total = 0;
  for (const auto& [id, entry] : lines) {
    auto parsed = parse_blob_id(id);
    ASSERT_TRUE(parsed.has_value());
    auto got = read(cache, *parsed);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(got->size(), entry.first);
    total += entry.first + kOverhead;
  }
  EXPECT_EQ(cache.stats()->disk_used_bytes.load(), total);
  EXPECT_EQ(cache.stats()->disk_entries.load(), lines.size());
  // Checked after the loop because the reads are what would discover damaged objects.
  EXPECT_EQ(cache.stats()->corrupt_entries.load(), 0u);
  for (const auto& name : names_in(dir / "tmp")) ADD_FAILURE() << "left in tmp: " << name;
}

TEST_F(SegmentCacheTest, crash_between_admission_steps_leaves_a_cache_that_opens_clean) {
  std::string a = blob(100, 1), b = blob(100, 2), c = blob(100, 3);
  const BlobId ida = id_of(a), idb = id_of(b), idc = id_of(c);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> crash;  // leaves the state of an interrupted step
    // Ids that must remain after reopening. An object without an index line is taken in, a line
    // without an object is dropped, and a torn index is rebuilt from the objects, so both its
    // blobs remain.
    std::set<std::string> expected;
  } cases[] = {
      {"staging file half written",
       [&](const fs::path& d) { spit(d / "tmp" / (idc.str() + "-3"), c.substr(0, 40)); },
       {ida.str(), idb.str()}},
      {"object renamed, index not yet saved",
       [&](const fs::path& d) {
         fs::create_directories(object_path(d, idc).parent_path());
         spit(object_path(d, idc), c);
       },
       {ida.str(), idb.str(), idc.str()}},
      {"index.tmp half written",
       [&](const fs::path& d) { spit(d / "index.tmp", ida.str() + " 10"); },
       {ida.str(), idb.str()}},
      {"victim deleted, index not yet saved",
       [&](const fs::path& d) { fs::remove(object_path(d, ida)); },
       {idb.str()}},
      {"index torn mid-line",
       [&](const fs::path& d) { spit(d / "index", ida.str() + " 100 1\n" + idb.str().substr(0, 30)); },
       {ida.str(), idb.str()}},
      {"index never written",
       [&](const fs::path& d) { fs::remove(d / "index"); },
       {ida.str(), idb.str()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cache = open(10'000);
      cache->admit(ida, span_of(a));
      cache->admit(idb, span_of(b));
    }
    // Runs on a cleanly closed cache, whose last save would otherwise overwrite the planted state.
    // Inside this loop c is the case; the functions in the table captured the blob c before it was
    // hidden.
    c.crash(dir_);
    {
      auto cache = open(10'000);
      ASSERT_NE(cache, nullptr);
      std::set<std::string> ids;
      for (const auto& [id, entry] : index_lines(dir_)) ids.insert(id);
      EXPECT_EQ(ids, c.expected);
      expect_consistent(*cache, dir_);
    }
    fs::remove_all(dir_);
  }
}

TEST_F(SegmentCacheTest, process_killed_during_admissions_leaves_a_cache_that_opens_clean) {
  // Room for 40 entries of 2000 bytes. Rounds share the directory, so a later child also has to
  // open what the previous kill left behind.
  const uint64_t capacity = 40 * (2000 + kOverhead);
  for (int round = 0; round < 6; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Admits until killed; the small capacity keeps eviction busy too.
      auto cache = SegmentCache::open({dir_, capacity, 0});
      // Leaves without running the parent's exit handlers or the rest of the test program. The
      // parent then sees a normal exit instead of a signal and reports it.
      if (!cache) ::_exit(2);
      for (int i = 0;; ++i) {
        // Sizes run from 500 to 3499: i = 81 gives 500 + 2997 = 3497 and i = 82 wraps to 534. The
        // round is part of the seed so that a new child does not repeat the blobs of an earlier
        // one.
        std::string s = blob(500 + (i * 37) % 3000, round * 100000 + i);
        (*cache)->admit(blob_id_of(s), span_of(s));
      }
    }
    // Waits 20, 35, 50 and so on up to 95 ms, so the kill falls at different points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child to end ensures that its directory lock is gone before the next round
    // opens the cache.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
  }
  auto cache = open(capacity);
  ASSERT_NE(cache, nullptr);
  EXPECT_GT(cache->stats()->disk_entries.load(), 0u);
  // Eviction must hold the limit even though none of the children got to a shutdown save.
  EXPECT_LE(cache->stats()->disk_used_bytes.load(), capacity);
  expect_consistent(*cache, dir_);
}

// Each admission syncs its object and the index to disk, so the rounds cost
// real time; the sanitizer builds run half of them, still cycling 40 blobs
// through room for 20 so that threads evict under each other.
#ifdef VELMOR_SANITIZE
constexpr int kConcurrentRounds = 60;
#else
constexpr int kConcurrentRounds = 120;
#endif

TEST_F(SegmentCacheTest, concurrent_reads_and_admissions_keep_the_accounting) {
  // Room for 20 of the 40 blobs, so the threads keep displacing entries that others are about to
  // read.
  auto cache = open(20 * (300 + kOverhead), 2000);
  std::vector<std::string> blobs;
  for (int i = 0; i < 40; ++i) blobs.push_back(blob(300, i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kConcurrentRounds; ++i) {
        // 7 and 40 share no factor, so a thread meets all 40 blobs in every 40 rounds. The threads
        // start at blobs 0, 13, 26 and 39, which sets them to work on different entries at the
        // same time.
        const std::string& s = blobs[(i * 7 + t * 13) % blobs.size()];
        BlobId id = id_of(s);
        auto got = read(*cache, id);
        // A hit must give the right bytes at any moment. A miss is normal here, and several
        // threads may then admit the same blob together.
        if (got) {
          EXPECT_EQ(got->view(), s);
        } else {
          cache->admit(id, span_of(s));
        }
      }
    });
  }
  // The totals are compared with the index only after the threads have finished, since both change
  // during the run.
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache->stats()->corrupt_entries.load(), 0u);
  EXPECT_LE(cache->stats()->disk_used_bytes.load(), 20 * (300 + kOverhead));
  expect_consistent(*cache, dir_);
}

// The objects folder removed while the cache is open: admission makes it
// again, as it makes any missing parent of an object, and the cache keeps
// admitting and serving; entries whose files went with it read as misses.
TEST_F(SegmentCacheTest, admission_recreates_a_removed_objects_directory) {
  std::string a = blob(40, 1), b = blob(50, 2), c = blob(60, 3);
  auto cache = open(10'000);
  cache->admit(id_of(a), span_of(a));
  // The index and the entry for a stay behind, so the cache still believes that a is present.
  fs::remove_all(dir_ / "objects");

  cache->admit(id_of(b), span_of(b));
  cache->admit(id_of(c), span_of(c));
  auto& st = *cache->stats();
  EXPECT_EQ(st.admission_failures.load(), 0u);
  EXPECT_EQ(st.admissions.load(), 3u);
  EXPECT_TRUE(take_warnings().empty());
  EXPECT_EQ(slurp(object_path(dir_, id_of(b))), b);
  auto got = read(*cache, id_of(c));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), c);
  EXPECT_FALSE(read(*cache, id_of(a)).has_value());
  // a's entry pointed to a missing file, so the read counts it as corrupt and drops it, leaving
  // index lines for b and c.
  EXPECT_EQ(st.corrupt_entries.load(), 1u);
  EXPECT_EQ(index_lines(dir_).size(), 2u);
}

// The access-generation counter at its maximum: the entries are renumbered
// in their order instead of the counter wrapping to 0, which would make the
// newest entry the first eviction victim.
TEST_F(SegmentCacheTest, generation_counter_renumbers_entries_instead_of_wrapping) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  std::string a = blob(10, 1), b = blob(10, 2), c = blob(10, 3), d = blob(10, 4);
  { open(1000); }
  fs::create_directories(object_path(dir_, id_of(a)).parent_path());
  // The object has to exist, because open drops an index line without a file and the high
  // generation would go with it.
  spit(object_path(dir_, id_of(a)), a);
  spit(dir_ / "index", std::string(id_of(a).view()) + " 10 " + std::to_string(max - 1) + "\n");

  auto cache = open(3 * (10 + kOverhead));
  cache->admit(id_of(b), span_of(b));  // takes the last number, max
  cache->admit(id_of(c), span_of(c));  // would wrap to 0
  auto lines = index_lines(dir_);
  // a held max - 1 and b held max, so they are renumbered 1 and 2 in that order before c takes 3.
  EXPECT_EQ(lines[id_of(a).str()].second, 1u);
  EXPECT_EQ(lines[id_of(b).str()].second, 2u);
  EXPECT_EQ(lines[id_of(c).str()].second, 3u);

  cache->admit(id_of(d), span_of(d));  // evicts the oldest: a
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(a))));
  EXPECT_TRUE(fs::exists(object_path(dir_, id_of(c))));
  EXPECT_EQ(index_lines(dir_)[id_of(d).str()].second, 4u);

  // A disk hit at the maximum renumbers the same way.
  cache.reset();
  // In order of age these are c with 5, d with 7 and b with the maximum. The hit on c renumbers
  // them 1, 2 and 3, and c then moves on to 4.
  std::string text = std::string(id_of(b).view()) + " 10 " + std::to_string(max) + "\n" +
                     std::string(id_of(c).view()) + " 10 5\n" + std::string(id_of(d).view()) + " 10 7\n";
  spit(dir_ / "index", text);
  // The old cache was reset before this point. In a plain reassignment the new open would run
  // first and find the directory still locked.
  cache = open(3 * (10 + kOverhead));
  ASSERT_TRUE(read(*cache, id_of(c)).has_value());
  cache.reset();
  lines = index_lines(dir_);
  EXPECT_EQ(lines[id_of(d).str()].second, 2u);
  EXPECT_EQ(lines[id_of(b).str()].second, 3u);
  EXPECT_EQ(lines[id_of(c).str()].second, 4u) << "renumbered 1, then the hit's own generation";
}

// The file layer's seam: a disk that fails every sync makes each admission
// fail with that error and leaves no entry; the cache admits again once the
// disk recovers.
TEST_F(SegmentCacheTest, failing_syncs_fail_admissions_without_leaving_entries) {
  std::string a = blob(30, 1), b = blob(30, 2);
  auto cache = open(10'000);
  // A copy of the real call table with only fsync replaced, so other file operations still work.
  // It is static because the file layer is given a pointer to it.
  static file::Syscalls failing = file::system_calls();
  failing.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  file::set_syscalls_for_testing(&failing);
  cache->admit(id_of(a), span_of(a));
  // Restored before any check, so that an assertion that leaves the test early cannot leave later
  // tests with failing syncs.
  file::set_syscalls_for_testing(nullptr);
  EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
  EXPECT_TRUE(index_lines(dir_).empty());
  EXPECT_FALSE(fs::exists(object_path(dir_, id_of(a))));
  auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The first step that syncs is the index save that follows making room.
  EXPECT_EQ(warnings[0].message, "segment cache could not make admission space");
  EXPECT_EQ(warnings[0].error, "Input/output error (os error 5)");

  cache->admit(id_of(b), span_of(b));
  EXPECT_EQ(cache->stats()->admissions.load(), 1u);
  // The same cache object recovers without being reopened, so the failed admission left nothing
  // that blocks the next one.
  ASSERT_TRUE(read(*cache, id_of(b)).has_value());
}

}  // namespace
}  // namespace velmor::store
