// SegmentCache keeps blobs fetched from shared storage so that a segment is
// not fetched twice: a disk tier in a local directory that survives restarts
// and a bounded memory tier of recently used blobs in front of it. Entries
// are keyed by BlobId and hold the bytes exactly as the inner store gave them
// (still encrypted for an encrypted database).
//
// One open cache owns its directory: an exclusive lock on `LOCK` (a lock of
// the open file, so a second open within this process is refused as well) is
// held until the cache is destroyed. The directory holds `objects/<id[0..2]>/
// <id[2..64]>` per disk entry, staging files in `tmp`, and the text `index`
// (one "id length generation" line per entry) rewritten through `index.tmp`.
// The cache never follows a symbolic link planted as `objects`, `tmp`, an
// object subdirectory or `index.tmp`: every file operation goes through
// directory handles opened without following links.
//
// Reads and admissions never fail their caller: a failure becomes a miss, a
// count in SegmentCacheStats and, for the four cases below, a warning with
// target "velmor_store::segment_cache".
//
// Thread safety: every public member may be called from any thread at once.
// The disk tier is guarded by the cache lock, the memory tier by its own lock
// (taken inside the cache lock by admission, never the other way round); the
// statistics are atomics. A disk read holds the cache lock only around its
// file read, which runs on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Asio after the standard headers: its configuration reads macros that the
// standard library defines, and every translation unit must see the same.
#include <asio/awaitable.hpp>
#include <absl/container/flat_hash_map.h>

#include "core/shared_bytes.h"
#include "store/blob_id.h"

namespace velmor::store {

inline constexpr std::string_view kSegmentCacheLogTarget = "velmor_store::segment_cache";
// Every disk entry is charged its length plus this much for its bookkeeping.
inline constexpr uint64_t kCacheEntryOverhead = 96;

// One warning event of the cache. The views live only for the hook call.
struct SegmentCacheWarning {
  std::string_view target;                    // kSegmentCacheLogTarget
  std::string_view message;                   // the fixed message text
  std::string_view error;                     // the failure's text
  std::optional<std::string_view> segment_id; // absent for the shutdown warning
};
using SegmentCacheWarningHook = void (*)(const SegmentCacheWarning&);

// Installs the process-wide receiver of cache warnings; nullptr (the
// default) discards them. The hook may be called from any thread, while a
// cache lock is held, so it must not call back into the cache.
void set_segment_cache_warning_hook(SegmentCacheWarningHook hook) noexcept;

// A failure of the cache's file work: its kind, as the operating system
// classifies file errors, with either the system's error number or a
// message. Its text is the message, or the system's text for a system error.
struct CacheIoError {
  enum class Kind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    NotADirectory,
    IsADirectory,
    FilesystemLoop,
    StorageFull,
    Other,
  };

  Kind kind = Kind::Other;
  int os_code = 0;      // the errno value of a system error, else 0
  std::string detail;   // the text of an error that carries one

  static CacheIoError os(int errno_value);
  static CacheIoError with_message(Kind kind, std::string detail) { return {kind, 0, std::move(detail)}; }
  // The system's text with the error number for a system error, else the detail.
  std::string message() const;
  friend bool operator==(const CacheIoError&, const CacheIoError&) = default;
};

// The lines of a segment cache index file, as the open reads them: id ->
// access generation (a later line for the same id wins; the length field is
// checked and otherwise ignored). Kind InvalidData with "stream did not
// contain valid UTF-8" or "malformed segment cache index" otherwise.
using CacheIndexLines = absl::flat_hash_map<BlobId, uint64_t, BlobIdHash>;
std::expected<CacheIndexLines, CacheIoError> parse_cache_index(std::string_view text);

struct SegmentCacheConfig {
  std::filesystem::path directory;  // created with its parents if missing
  uint64_t capacity_bytes = 0;      // bound on the disk tier; non-zero
  uint64_t memory_bytes = 0;        // memory tier capacity; <= capacity_bytes; 0 disables
};

// Counters only grow; gauges (disk_used_bytes, disk_entries,
// memory_used_bytes, memory_entries) hold the current value. Members are in
// slot order.
struct SegmentCacheStats {
  std::atomic<uint64_t> memory_hits{0};
  std::atomic<uint64_t> memory_misses{0};
  std::atomic<uint64_t> disk_hits{0};
  std::atomic<uint64_t> disk_misses{0};
  std::atomic<uint64_t> fetch_found{0};
  std::atomic<uint64_t> fetch_absent{0};
  std::atomic<uint64_t> fetch_errors{0};
  std::atomic<uint64_t> fetch_joined{0};
  std::atomic<uint64_t> admissions{0};
  std::atomic<uint64_t> admissions_too_large{0};
  std::atomic<uint64_t> admission_failures{0};
  std::atomic<uint64_t> evicted_entries{0};
  std::atomic<uint64_t> evicted_bytes{0};
  std::atomic<uint64_t> corrupt_entries{0};
  std::atomic<uint64_t> disk_used_bytes{0};
  std::atomic<uint64_t> disk_entries{0};
  std::atomic<uint64_t> memory_used_bytes{0};
  std::atomic<uint64_t> memory_entries{0};
  std::atomic<uint64_t> memory_bytes_served{0};
  std::atomic<uint64_t> disk_bytes_served{0};
  std::atomic<uint64_t> fetched_bytes{0};
};

// The least-recently-used memory tier. Each operation takes the tier's own
// lock; put() takes it only when it will store.
class MemoryTier {
 public:
  MemoryTier(uint64_t capacity_bytes, std::shared_ptr<SegmentCacheStats> stats);

  std::optional<SharedBytes> get(const BlobId& id);
  // Stores the blob as the most recent one and drops the least recent ones
  // beyond the capacity; never drops the blob just put. A blob longer than
  // the capacity (or any blob when the capacity is 0) is not stored.
  void put(const BlobId& id, SharedBytes bytes);
  // Forgets blobs evicted from disk and counts them as evicted, whether or
  // not they were held in memory.
  void remove(std::span<const std::pair<BlobId, uint64_t>> evicted);

 private:
  struct Slot {
    SharedBytes bytes;
    std::list<BlobId>::iterator recency_pos;
  };
  void publish_gauges();  // with mu_ held

  const uint64_t capacity_bytes_;
  const std::shared_ptr<SegmentCacheStats> stats_;
  std::mutex mu_;
  std::list<BlobId> recency_;                        // guarded by mu_; least recent first
  absl::flat_hash_map<BlobId, Slot, BlobIdHash> blobs_;  // guarded by mu_
  uint64_t used_bytes_ = 0;                          // guarded by mu_
};

class SegmentCache {
 public:
  // Validates, prepares and locks the directory, loads and reconciles the
  // index, evicts down to the capacity. Synchronous.
  static std::expected<std::unique_ptr<SegmentCache>, CacheIoError> open(const SegmentCacheConfig& config);

  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;
  // Saves the index (so generations of reads survive) and releases the lock.
  ~SegmentCache();

  const std::shared_ptr<SegmentCacheStats>& stats() const { return stats_; }
  MemoryTier& memory() { return memory_; }

  // The disk tier's copy of the blob, verified against its length and id,
  // or nothing. Never fails: a corrupt entry is discarded and reads as a
  // miss. The file read runs on the blocking pool; the caller keeps the
  // cache and the id alive until the operation completes or is dropped.
  asio::awaitable<std::optional<SharedBytes>> read(const BlobId& id);

  // Stores the blob on disk, evicting the oldest entries to make room.
  // Synchronous, runs inline. The caller has verified that the bytes hash to
  // the id. Failures are counted and reported through the warning hook.
  void admit(const BlobId& id, std::span<const uint8_t> bytes);

 private:
  friend struct SegmentCacheTestAccess;  // holds reads open in tests
  struct DiskTier;
  // A disk read in progress: the entry's length, and the objects directory,
  // kept open for as long as the file read needs it.
  struct ReadTicket {
    uint64_t length;
    std::shared_ptr<const int> objects_fd;
  };

  SegmentCache(std::unique_ptr<DiskTier> disk, std::shared_ptr<SegmentCacheStats> stats, uint64_t memory_bytes);

  std::optional<ReadTicket> begin_read(const BlobId& id);
  std::optional<SharedBytes> finish_read(const BlobId& id, uint64_t noted_length,
                                         std::optional<std::string> bytes);
  void end_read(const BlobId& id);  // with mu_ held
  void publish_disk_gauges();       // with mu_ held

  std::mutex mu_;                    // the cache lock
  std::unique_ptr<DiskTier> disk_;   // guarded by mu_
  const std::shared_ptr<SegmentCacheStats> stats_;
  MemoryTier memory_;
};

}  // namespace velmor::store
