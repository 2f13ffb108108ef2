#include "store/segment_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include <asio/this_coro.hpp>

#include "core/blake3.h"
#include "core/hex.h"
#include "core/utf8.h"
#include "runtime/async_runtime.h"
#include "store/file_io.h"
#include "store/record_text.h"
#include "store/store_error.h"

namespace velmor::store {

namespace {

using Kind = CacheIoError::Kind;

std::atomic<SegmentCacheWarningHook> g_warning_hook{nullptr};

void warn(std::string_view message, std::string_view error, std::optional<std::string_view> segment_id) {
  if (auto hook = g_warning_hook.load(std::memory_order_acquire)) {
    hook(SegmentCacheWarning{kSegmentCacheLogTarget, message, error, segment_id});
  }
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t charge_of(uint64_t length) { return saturating_add(length, kCacheEntryOverhead); }

using file::Fd;

CacheIoError last_os_error() { return CacheIoError::os(errno); }

// A file layer error as a cache I/O error; `not_regular` is the message for
// something other than a regular file in place of the file.
CacheIoError cache_error(const file::FileError& e, std::string_view not_regular = "not a regular file") {
  if (e.kind == file::FileError::Kind::NotRegular) return CacheIoError::with_message(Kind::InvalidData, std::string(not_regular));
  return CacheIoError::os(e.os_code);
}

// Opens a directory below `dir_fd` without following a symbolic link in its
// place: a link planted as `objects`, `tmp` or an object subdirectory is
// refused (ELOOP or ENOTDIR) instead of letting deletions, listings and
// renames reach whatever it points at.
std::expected<Fd, CacheIoError> open_dir_at(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return Fd(fd);
}

// Creates the directory `name` below `dir_fd` if missing, then opens it.
std::expected<Fd, CacheIoError> make_dir_at(int dir_fd, const char* name) {
  if (::mkdirat(dir_fd, name, 0755) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  return open_dir_at(dir_fd, name);
}

enum class EntryKind { kFile, kDirectory, kSymlink };
struct DirEntry {
  std::string name;
  EntryKind kind;
};

// Lists a directory (without "." and ".."), in the order the system gives.
std::expected<std::vector<DirEntry>, CacheIoError> list_dir(int dir_fd) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(last_os_error());
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    CacheIoError e = last_os_error();
    ::close(dup_fd);
    return std::unexpected(e);
  }
  ::rewinddir(dir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (d->d_type) {
      case DT_DIR: kind = EntryKind::kDirectory; break;
      case DT_LNK: kind = EntryKind::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          CacheIoError e = last_os_error();
          ::closedir(dir);
          return std::unexpected(e);
        }
        kind = S_ISDIR(st.st_mode)   ? EntryKind::kDirectory
               : S_ISLNK(st.st_mode) ? EntryKind::kSymlink
                                     : EntryKind::kFile;
        break;
      }
      default: kind = EntryKind::kFile; break;
    }
    out.push_back(DirEntry{std::string(name), kind});
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return std::unexpected(CacheIoError::os(read_errno));
  return out;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hex::digit_value(c) >= 0; });
}

// Index lines as loaded (the object files' sizes are authoritative).
using LoadedLines = CacheIndexLines;

// Nanoseconds since the Unix epoch, 0 before it.
std::string unix_nanos_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned __int128 n = 0;
  if (ts.tv_sec >= 0)
    n = static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned>(ts.tv_nsec);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Reads the object file `name` below `objects_fd`/`subdir` through the file
// layer: a regular file only (a planted pipe or device cannot stall a
// blocking thread), never through a link, and at most `expected_length` + 1
// bytes: a longer file fails the length test anyway.
std::expected<std::string, CacheIoError> read_object(int objects_fd, const std::string& subdir, const std::string& name,
                                                     uint64_t expected_length) {
  auto dir = open_dir_at(objects_fd, subdir.c_str());
  if (!dir) return std::unexpected(dir.error());
  const uint64_t limit = expected_length == std::numeric_limits<uint64_t>::max() ? expected_length : expected_length + 1;
  auto bytes = file::read_regular(dir->get(), name.c_str(), file::Links::Refuse, limit);
  if (!bytes) return std::unexpected(cache_error(bytes.error(), "cache object is not a regular file"));
  return std::move(*bytes);
}

// Whether two descriptors refer to the same file.
bool same_file(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::shared_ptr<const int> share_fd(Fd fd) {
  return std::shared_ptr<const int>(new int(fd.release()), [](const int* held) {
    ::close(*held);
    delete held;
  });
}

}  // namespace

std::expected<CacheIndexLines, CacheIoError> parse_cache_index(std::string_view text) {
  if (!utf8::valid(text))
    return std::unexpected(CacheIoError::with_message(Kind::InvalidData, "stream did not contain valid UTF-8"));
  const CacheIoError malformed = CacheIoError::with_message(Kind::InvalidData, "malformed segment cache index");
  CacheIndexLines lines;
  record::LineReader reader(text);
  while (auto line = reader.next()) {
    auto fields = record::split_whitespace(*line);
    if (fields.size() != 3) return std::unexpected(malformed);
    auto id = parse_blob_id(fields[0]);
    auto length = record::parse_u64(fields[1]);
    auto generation = record::parse_u64(fields[2]);
    if (!id || !length || !generation) return std::unexpected(malformed);
    lines.insert_or_assign(std::move(*id), *generation);
  }
  return lines;
}

CacheIoError CacheIoError::os(int errno_value) {
  Kind kind;
  switch (errno_value) {
    case ENOENT: kind = Kind::NotFound; break;
    case EACCES:
    case EPERM: kind = Kind::PermissionDenied; break;
    case EEXIST: kind = Kind::AlreadyExists; break;
    case EWOULDBLOCK: kind = Kind::WouldBlock; break;
    case EINVAL: kind = Kind::InvalidInput; break;
    case ENOTDIR: kind = Kind::NotADirectory; break;
    case EISDIR: kind = Kind::IsADirectory; break;
    case ELOOP: kind = Kind::FilesystemLoop; break;
    case ENOSPC: kind = Kind::StorageFull; break;
    default: kind = Kind::Other; break;
  }
  return {kind, errno_value, {}};
}

std::string CacheIoError::message() const { return os_code != 0 ? IoError::os(os_code).message() : detail; }

void set_segment_cache_warning_hook(SegmentCacheWarningHook hook) noexcept {
  g_warning_hook.store(hook, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Memory tier

MemoryTier::MemoryTier(uint64_t capacity_bytes, std::shared_ptr<SegmentCacheStats> stats)
    : capacity_bytes_(capacity_bytes), stats_(std::move(stats)) {}

void MemoryTier::publish_gauges() {
  stats_->memory_used_bytes.store(used_bytes_, std::memory_order_relaxed);
  stats_->memory_entries.store(blobs_.size(), std::memory_order_relaxed);
}

std::optional<SharedBytes> MemoryTier::get(const BlobId& id) {
  std::optional<SharedBytes> found;
  {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(id);
    if (it != blobs_.end()) {
      recency_.splice(recency_.end(), recency_, it->second.recency_pos);
      found = it->second.bytes;
    }
  }
  if (found) {
    stats_->memory_hits.fetch_add(1, std::memory_order_relaxed);
    stats_->memory_bytes_served.fetch_add(found->size(), std::memory_order_relaxed);
  } else {
    stats_->memory_misses.fetch_add(1, std::memory_order_relaxed);
  }
  return found;
}

void MemoryTier::put(const BlobId& id, SharedBytes bytes) {
  if (capacity_bytes_ == 0 || bytes.size() > capacity_bytes_) return;
  // Blobs dropped here are released after the lock.
  std::vector<SharedBytes> dropped;
  std::lock_guard lock(mu_);
  if (auto it = blobs_.find(id); it != blobs_.end()) {
    used_bytes_ -= it->second.bytes.size();
    recency_.erase(it->second.recency_pos);
    dropped.push_back(std::move(it->second.bytes));
    blobs_.erase(it);
  }
  used_bytes_ += bytes.size();
  recency_.push_back(id);
  blobs_.emplace(id, Slot{std::move(bytes), std::prev(recency_.end())});
  // The blob just put fits on its own, so it is never the one dropped.
  while (used_bytes_ > capacity_bytes_) {
    auto victim = blobs_.find(recency_.front());
    used_bytes_ -= victim->second.bytes.size();
    dropped.push_back(std::move(victim->second.bytes));
    blobs_.erase(victim);
    recency_.pop_front();
  }
  publish_gauges();
}

void MemoryTier::remove(std::span<const std::pair<BlobId, uint64_t>> evicted) {
  uint64_t bytes = 0;
  for (const auto& [id, length] : evicted) {
    SharedBytes dropped;
    {
      std::lock_guard lock(mu_);
      if (auto it = blobs_.find(id); it != blobs_.end()) {
        used_bytes_ -= it->second.bytes.size();
        recency_.erase(it->second.recency_pos);
        dropped = std::move(it->second.bytes);
        blobs_.erase(it);
        publish_gauges();
      }
    }
    bytes = saturating_add(bytes, length);
  }
  stats_->evicted_entries.fetch_add(evicted.size(), std::memory_order_relaxed);
  stats_->evicted_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Disk tier

struct CacheIndexEntry {
  uint64_t length = 0;
  uint64_t generation = 0;
};

struct SegmentCache::DiskTier {
  uint64_t capacity_bytes = 0;
  absl::flat_hash_map<BlobId, CacheIndexEntry, BlobIdHash> index;
  absl::flat_hash_map<BlobId, uint64_t, BlobIdHash> readers;  // ids with disk reads in progress
  Fd lock_file;  // holds the directory lock; closing it releases the lock
  Fd root_fd;
  // Shared with blocking reads, which may outlive a dropped read operation.
  std::shared_ptr<const int> objects_fd;
  Fd tmp_fd;
  uint64_t generation = 0;
  uint64_t total_bytes = 0;

  DiskTier() = default;
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;
  // Release: save the index so that generations given by reads survive,
  // then free the lock (the Fd members close after this body).
  ~DiskTier() {
    if (auto saved = save_index(); !saved) {
      warn("segment cache could not flush access generations during shutdown", saved.error().message(), std::nullopt);
    }
  }

  static std::string_view subdir_of(const BlobId& id) { return id.view().substr(0, 2); }
  static std::string_view file_of(const BlobId& id) { return id.view().substr(2); }

  std::expected<void, CacheIoError> load_index();
  std::expected<void, CacheIoError> reconcile(const LoadedLines& loaded);
  std::expected<void, CacheIoError> save_index() const;
  std::expected<void, CacheIoError> evict_to(uint64_t target, std::vector<std::pair<BlobId, uint64_t>>& evicted);
  const BlobId* pick_victim() const;
  std::expected<void, CacheIoError> discard(const BlobId& id);
  std::expected<void, CacheIoError> store_new(const BlobId& id, std::span<const uint8_t> bytes, uint64_t g);
  std::expected<void, CacheIoError> unlink_object(const BlobId& id) const;
  std::expected<void, CacheIoError> refresh_objects_dir();
  uint64_t next_generation();
  void renumber_generations();
};

// The next access generation. The counter never wraps: at its maximum the
// entries are renumbered 1, 2, ... in their order first, so the newest entry
// stays the newest and the oldest the first eviction victim.
uint64_t SegmentCache::DiskTier::next_generation() {
  if (generation == std::numeric_limits<uint64_t>::max()) renumber_generations();
  return ++generation;
}

void SegmentCache::DiskTier::renumber_generations() {
  std::vector<std::pair<uint64_t, const BlobId*>> order;
  order.reserve(index.size());
  for (const auto& [id, entry] : index) order.emplace_back(entry.generation, &id);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->view() < b.second->view();
  });
  uint64_t next = 0;
  for (const auto& [g, id] : order) index.find(*id)->second.generation = ++next;
  generation = next;
}

// Admission creates the object's directory with its missing ancestors:
// `objects` is made again when something removed it while the cache is
// open, and the directory that is there now is held from then on (the
// removed one's descriptor would fail every admission). Reads in progress
// keep the objects directory they started with. A removed `tmp` is not
// made again: staging fails until the next open.
std::expected<void, CacheIoError> SegmentCache::DiskTier::refresh_objects_dir() {
  auto objects = make_dir_at(root_fd.get(), "objects");
  if (!objects) return std::unexpected(objects.error());
  if (!same_file(objects->get(), *objects_fd)) objects_fd = share_fd(std::move(*objects));
  return {};
}

std::expected<void, CacheIoError> SegmentCache::DiskTier::save_index() const {
  std::vector<std::pair<const BlobId*, const CacheIndexEntry*>> sorted;
  sorted.reserve(index.size());
  for (const auto& [id, entry] : index) sorted.emplace_back(&id, &entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first->view() < b.first->view(); });
  std::string text;
  text.reserve(sorted.size() * 88);
  for (const auto& [id, entry] : sorted) {
    text.append(id->view());
    text.push_back(' ');
    text.append(std::to_string(entry->length));
    text.push_back(' ');
    text.append(std::to_string(entry->generation));
    text.push_back('\n');
  }
  // The file layer never writes through a link: a symbolic link planted as
  // index.tmp fails the save rather than having its target overwritten.
  if (auto r = file::replace_atomically(root_fd.get(), "index.tmp", "index", text); !r)
    return std::unexpected(cache_error(r.error()));
  return {};
}

std::expected<void, CacheIoError> SegmentCache::DiskTier::load_index() {
  LoadedLines loaded;
  std::expected<std::string, CacheIoError> text = [&]() -> std::expected<std::string, CacheIoError> {
    auto read = file::read_regular(root_fd.get(), "index", file::Links::Refuse);
    if (!read) return std::unexpected(cache_error(read.error(), "cache index is not a regular file"));
    return std::move(*read);
  }();
  std::optional<CacheIoError> unreadable;
  if (text) {
    auto parsed = parse_cache_index(*text);
    if (parsed) loaded = std::move(*parsed);
    else unreadable = std::move(parsed.error());
  } else if (text.error().kind != Kind::NotFound) {
    unreadable = std::move(text.error());
  }
  if (unreadable) {
    // Set the unreadable index aside for inspection and rebuild from the
    // object files.
    std::string quarantine = "index.corrupt-" + unix_nanos_text();
    if (auto renamed = file::rename_at(root_fd.get(), "index", root_fd.get(), quarantine.c_str()); !renamed) {
      CacheIoError rename_error = cache_error(renamed.error());
      return std::unexpected(CacheIoError::with_message(rename_error.kind, "cannot quarantine corrupt cache index (" +
                                                              unreadable->message() + "): " + rename_error.message()));
    }
  }
  for (const auto& [id, g] : loaded) generation = std::max(generation, g);
  if (auto r = reconcile(loaded); !r) return r;
  return save_index();
}

// Rebuilds `index` from the object files: sizes from the files, generations
// from the loaded lines or fresh ones in listing order.
std::expected<void, CacheIoError> SegmentCache::DiskTier::reconcile(const LoadedLines& loaded) {
  auto top = list_dir(*objects_fd);
  if (!top) return std::unexpected(top.error());
  // Files without a loaded line, in listing order; they get their fresh
  // generations once every loaded one is in the index.
  std::vector<std::pair<BlobId, uint64_t>> fresh;
  for (const DirEntry& sub : *top) {
    if (sub.kind != EntryKind::kDirectory) continue;
    auto sub_fd = open_dir_at(*objects_fd, sub.name.c_str());
    if (!sub_fd) return std::unexpected(sub_fd.error());
    auto files = list_dir(sub_fd->get());
    if (!files) return std::unexpected(files.error());
    // Only the cache's own shape names an entry: a two-digit directory and
    // a 62-digit file. Any other split of 64 hex digits would be indexed
    // under a path that is not the object's, and charged a second time when
    // the properly placed file exists too.
    bool dir_shaped = sub.name.size() == 2 && all_hex(sub.name);
    for (const DirEntry& file : *files) {
      if (file.kind != EntryKind::kFile) continue;
      std::optional<BlobId> id;
      if (dir_shaped && file.name.size() == 62 && all_hex(file.name)) id = parse_blob_id(sub.name + file.name);
      if (!id) {
        if (::unlinkat(sub_fd->get(), file.name.c_str(), 0) != 0) return std::unexpected(last_os_error());
        continue;
      }
      struct stat st;
      if (::fstatat(sub_fd->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_os_error());
      uint64_t length = static_cast<uint64_t>(st.st_size);
      total_bytes = saturating_add(total_bytes, charge_of(length));
      if (auto it = loaded.find(*id); it != loaded.end()) {
        index.insert_or_assign(std::move(*id), CacheIndexEntry{length, it->second});
      } else {
        fresh.emplace_back(std::move(*id), length);
      }
    }
  }
  for (auto& [id, length] : fresh) {
    uint64_t g = next_generation();
    index.insert_or_assign(std::move(id), CacheIndexEntry{length, g});
  }
  return {};
}

const BlobId* SegmentCache::DiskTier::pick_victim() const {
  const BlobId* victim = nullptr;
  uint64_t oldest = 0;
  for (const auto& [id, entry] : index) {
    if (readers.contains(id)) continue;
    if (!victim || entry.generation < oldest) {
      victim = &id;
      oldest = entry.generation;
    }
  }
  return victim;
}

std::expected<void, CacheIoError> SegmentCache::DiskTier::unlink_object(const BlobId& id) const {
  std::string sub(subdir_of(id));
  auto sub_fd = open_dir_at(*objects_fd, sub.c_str());
  if (!sub_fd) return std::unexpected(sub_fd.error());
  std::string file(file_of(id));
  if (::unlinkat(sub_fd->get(), file.c_str(), 0) != 0) return std::unexpected(last_os_error());
  return {};
}

// On failure `evicted` holds the entries evicted before it, which are gone
// from disk and from `index` already.
std::expected<void, CacheIoError> SegmentCache::DiskTier::evict_to(uint64_t target,
                                                               std::vector<std::pair<BlobId, uint64_t>>& evicted) {
  while (total_bytes > target) {
    const BlobId* victim = pick_victim();
    if (!victim) {
      return std::unexpected(
          CacheIoError::with_message(Kind::WouldBlock, "all cache eviction candidates are being read"));
    }
    if (auto r = unlink_object(*victim); !r) return r;
    auto it = index.find(*victim);
    uint64_t length = it->second.length;
    total_bytes = saturating_sub(total_bytes, charge_of(length));
    evicted.emplace_back(it->first, length);
    index.erase(it);
  }
  return save_index();
}

std::expected<void, CacheIoError> SegmentCache::DiskTier::discard(const BlobId& id) {
  if (auto r = unlink_object(id); !r && r.error().kind != Kind::NotFound) return r;
  if (auto it = index.find(id); it != index.end()) {
    total_bytes = saturating_sub(total_bytes, charge_of(it->second.length));
    index.erase(it);
  }
  return save_index();
}

std::expected<void, CacheIoError> SegmentCache::DiskTier::store_new(const BlobId& id, std::span<const uint8_t> bytes,
                                                                uint64_t g) {
  if (auto r = refresh_objects_dir(); !r) return r;
  std::string sub(subdir_of(id));
  auto sub_fd = make_dir_at(*objects_fd, sub.c_str());
  if (!sub_fd) return std::unexpected(sub_fd.error());
  std::string staging = std::string(id.view()) + "-" + std::to_string(g);
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = file::write_file(tmp_fd.get(), staging.c_str(), data, file::Create::Exclusive); !w)
    return std::unexpected(cache_error(w.error()));
  std::string name(file_of(id));
  if (auto r = file::rename_at(tmp_fd.get(), staging.c_str(), sub_fd->get(), name.c_str()); !r)
    return std::unexpected(cache_error(r.error()));
  index.insert_or_assign(id, CacheIndexEntry{bytes.size(), g});
  total_bytes = saturating_add(total_bytes, charge_of(bytes.size()));
  return save_index();
}

// ---------------------------------------------------------------------------
// SegmentCache

SegmentCache::SegmentCache(std::unique_ptr<DiskTier> disk, std::shared_ptr<SegmentCacheStats> stats,
                           uint64_t memory_bytes)
    : disk_(std::move(disk)), stats_(std::move(stats)), memory_(memory_bytes, stats_) {}

SegmentCache::~SegmentCache() {
  std::lock_guard lock(mu_);
  disk_.reset();
}

std::expected<std::unique_ptr<SegmentCache>, CacheIoError> SegmentCache::open(const SegmentCacheConfig& config) {
  if (config.capacity_bytes == 0)
    return std::unexpected(CacheIoError::with_message(Kind::InvalidInput, "cache capacity must be non-zero"));
  if (config.memory_bytes > config.capacity_bytes)
    return std::unexpected(CacheIoError::with_message(Kind::InvalidInput, "memory cache exceeds total capacity"));

  std::error_code ec;
  std::filesystem::create_directories(config.directory, ec);
  if (ec) return std::unexpected(CacheIoError::os(ec.value()));
  Fd root_fd(::open(config.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected(last_os_error());
  auto objects_fd = make_dir_at(root_fd.get(), "objects");
  if (!objects_fd) return std::unexpected(objects_fd.error());
  auto tmp_fd = make_dir_at(root_fd.get(), "tmp");
  if (!tmp_fd) return std::unexpected(tmp_fd.error());

  Fd lock_file(::openat(root_fd.get(), "LOCK", O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_file) return std::unexpected(last_os_error());
  // flock locks belong to the open file description, so a second open of
  // the directory by this same process is refused like one from elsewhere.
  if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    CacheIoError e = last_os_error();
    return std::unexpected(CacheIoError::with_message(e.kind, "segment cache directory is already owned: " + e.message()));
  }

  // Staging files of interrupted admissions.
  auto staged = list_dir(tmp_fd->get());
  if (!staged) return std::unexpected(staged.error());
  for (const DirEntry& entry : *staged) {
    if (entry.kind != EntryKind::kFile) continue;
    if (::unlinkat(tmp_fd->get(), entry.name.c_str(), 0) != 0) return std::unexpected(last_os_error());
  }

  auto disk = std::make_unique<DiskTier>();
  disk->capacity_bytes = config.capacity_bytes;
  disk->lock_file = std::move(lock_file);
  disk->root_fd = std::move(root_fd);
  disk->objects_fd = share_fd(std::move(*objects_fd));
  disk->tmp_fd = std::move(*tmp_fd);
  // A failure from here on releases the disk tier the normal way: the index
  // is saved as far as it was built, then the lock is freed.
  if (auto r = disk->load_index(); !r) return std::unexpected(r.error());
  std::vector<std::pair<BlobId, uint64_t>> evicted;
  if (auto r = disk->evict_to(config.capacity_bytes, evicted); !r) return std::unexpected(r.error());

  auto stats = std::make_shared<SegmentCacheStats>();
  stats->disk_used_bytes.store(disk->total_bytes, std::memory_order_relaxed);
  stats->disk_entries.store(disk->index.size(), std::memory_order_relaxed);
  return std::unique_ptr<SegmentCache>(new SegmentCache(std::move(disk), std::move(stats), config.memory_bytes));
}

void SegmentCache::publish_disk_gauges() {
  stats_->disk_used_bytes.store(disk_->total_bytes, std::memory_order_relaxed);
  stats_->disk_entries.store(disk_->index.size(), std::memory_order_relaxed);
}

void SegmentCache::admit(const BlobId& id, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  DiskTier& disk = *disk_;
  uint64_t charge = charge_of(bytes.size());
  if (charge > disk.capacity_bytes) {
    stats_->admissions_too_large.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<std::pair<BlobId, uint64_t>> evicted;
  if (!disk.index.contains(id)) {
    if (auto r = disk.evict_to(disk.capacity_bytes - charge, evicted); !r) {
      memory_.remove(evicted);
      publish_disk_gauges();
      stats_->admission_failures.fetch_add(1, std::memory_order_relaxed);
      warn("segment cache could not make admission space", r.error().message(), id.view());
      return;
    }
  }
  memory_.remove(evicted);
  uint64_t g = disk.next_generation();
  std::expected<void, CacheIoError> stored;
  if (auto it = disk.index.find(id); it != disk.index.end()) {
    it->second.generation = g;
    stored = disk.save_index();
  } else {
    stored = disk.store_new(id, bytes, g);
  }
  if (stored) {
    stats_->admissions.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats_->admission_failures.fetch_add(1, std::memory_order_relaxed);
    warn("segment cache admission failed", stored.error().message(), id.view());
  }
  publish_disk_gauges();
}

std::optional<SegmentCache::ReadTicket> SegmentCache::begin_read(const BlobId& id) {
  std::lock_guard lock(mu_);
  auto it = disk_->index.find(id);
  if (it == disk_->index.end()) {
    stats_->disk_misses.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  ++disk_->readers[id];
  return ReadTicket{it->second.length, disk_->objects_fd};
}

void SegmentCache::end_read(const BlobId& id) {
  auto it = disk_->readers.find(id);
  if (it != disk_->readers.end() && --it->second == 0) disk_->readers.erase(it);
}

std::optional<SharedBytes> SegmentCache::finish_read(const BlobId& id, uint64_t noted_length,
                                                     std::optional<std::string> bytes) {
  std::lock_guard lock(mu_);
  DiskTier& disk = *disk_;
  end_read(id);
  auto entry = disk.index.find(id);
  bool present = entry != disk.index.end();
  // An entry discarded by a concurrent read of the same id meanwhile is
  // gone; its bytes, when they pass the tests, are served without an entry.
  bool good = bytes && bytes->size() == noted_length && blob_id_of(*bytes) == id;
  if (good) {
    if (present) entry->second.generation = disk.next_generation();
    stats_->disk_hits.fetch_add(1, std::memory_order_relaxed);
    stats_->disk_bytes_served.fetch_add(bytes->size(), std::memory_order_relaxed);
    return SharedBytes(*bytes);
  }
  if (auto r = disk.discard(id); !r) {
    warn("segment cache could not discard corrupt entry", r.error().message(), id.view());
  }
  stats_->disk_misses.fetch_add(1, std::memory_order_relaxed);
  stats_->corrupt_entries.fetch_add(1, std::memory_order_relaxed);
  publish_disk_gauges();
  return std::nullopt;
}

asio::awaitable<std::optional<SharedBytes>> SegmentCache::read(const BlobId& id) {
  // A cancelled caller gets nothing: Asio would throw at the next wait.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::nullopt;
  auto ticket = begin_read(id);
  if (!ticket) co_return std::nullopt;
  // Keeps the id in `readers` until the read ends, also when this operation
  // is dropped or cancelled while the file read runs (its only stopping
  // point); an abandoned read leaves the entry as it was.
  struct ReaderGuard {
    SegmentCache* cache;
    const BlobId* id;
    ~ReaderGuard() {
      if (cache) {
        std::lock_guard lock(cache->mu_);
        cache->end_read(*id);
      }
    }
  } guard{this, &id};

  // Made before the co_await: g++ 12 mis-moves lambdas with init-captures
  // built inside a co_await expression.
  auto read_file = [objects_fd = ticket->objects_fd, subdir = std::string(DiskTier::subdir_of(id)),
                    name = std::string(DiskTier::file_of(id)), length = ticket->length]() {
    return read_object(*objects_fd, subdir, name, length);
  };
  auto result = co_await runtime::run_blocking(std::move(read_file));
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::nullopt;
  guard.cache = nullptr;
  std::optional<std::string> bytes;
  if (result && *result) bytes = std::move(**result);
  co_return finish_read(id, ticket->length, std::move(bytes));
}

}  // namespace velmor::store
