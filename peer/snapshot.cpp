#include "peer/snapshot.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/datom_key.h"
#include "core/wire_schema.h"
#include "runtime/async_runtime.h"
#include "runtime/watch.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/published_root.h"
#include "store/store_layers.h"

// g++ 12 warns, wrongly, that Asio's coroutine frames are freed by a delete
// that does not match their allocation; the frame's own operator new and
// delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {
namespace {

using store::BlobId;
using store::StoreError;

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One segment's datoms, or what stopped them. A framing failure is a store
// error and outranks any key that failed to decode, as it does when the
// segments are all split before any key is decoded.
struct SegmentResult {
  std::optional<StoreError> store_error;
  std::optional<SortableError> sortable_error;
  std::vector<Datom> datoms;
};

SegmentResult decode_segment(std::span<const uint8_t> bytes) {
  SegmentResult out;
  size_t count = 0;
  auto framed = store::segment::for_each_chunk(bytes, [&](std::span<const uint8_t>) { ++count; });
  if (!framed) {
    out.store_error = std::move(framed.error());
    return out;
  }
  out.datoms.reserve(count);
  (void)store::segment::for_each_chunk(bytes, [&](std::span<const uint8_t> chunk) {
    auto d = datom::decode_key(IndexKind::EAVT, as_text(chunk));
    if (!d) {
      out.sortable_error = d.error();
      return false;
    }
    out.datoms.push_back(std::move(*d));
    return true;
  });
  return out;
}

// The shared state of the tasks that fetch and decode the segments under
// one index manifest. Each task takes the next unread position; the results
// land in `segments` by position, so their order is the manifest's.
struct SegmentFetch {
  std::shared_ptr<store::Store> store;
  std::vector<BlobId> ids;
  std::vector<SegmentResult> segments;  // one per id; each written by the one task that took its position
  std::atomic<size_t> next{0};
  // The lowest position whose read failed: positions after it are not
  // read, as reading in order would have stopped there.
  std::atomic<size_t> first_failure{std::numeric_limits<size_t>::max()};
  // Set when the load is abandoned: the tasks stop at their next read.
  std::atomic<bool> stop{false};
  std::mutex finished_mu;
  uint64_t finished = 0;  // guarded by finished_mu, and sent to `done` under it; tasks done
  std::shared_ptr<runtime::Watch> done = runtime::Watch::make(0);

  void note_failure(size_t position) {
    size_t seen = first_failure.load();
    while (position < seen && !first_failure.compare_exchange_weak(seen, position)) {
    }
  }
};

// Can stop at each read.
asio::awaitable<void> fetch_segments(std::shared_ptr<SegmentFetch> job) {
  for (;;) {
    if (job->stop.load()) break;
    size_t i = job->next.fetch_add(1);
    if (i >= job->ids.size() || i > job->first_failure.load()) break;
    SegmentResult& slot = job->segments[i];
    store::StoreResult got = co_await job->store->get_blob(job->ids[i]);
    if (!got) {
      slot.store_error = std::move(got.error());
    } else if (!*got) {
      slot.store_error = StoreError(StoreError::MissingBlob{job->ids[i]});
    } else {
      SharedBytes bytes = std::move(**got);
      slot = decode_segment(bytes.span());
    }
    if (slot.store_error) job->note_failure(i);
  }
  // Sent under the lock, so the counts reach the watch in order: a watch
  // holds the last value sent, and a task sending its smaller count after
  // another's larger one would leave the loader waiting for ever.
  std::lock_guard lock(job->finished_mu);
  job->done->send(++job->finished);
}

// Sets the stop flag when the loading coroutine ends, however it ends.
struct StopOnExit {
  std::shared_ptr<SegmentFetch> job;
  ~StopOnExit() {
    if (job) job->stop.store(true);
  }
};

// The datoms of the segments `ids`, in order, or the error reading them in
// order gives. Can stop at the wait for the fetching tasks.
asio::awaitable<std::expected<std::vector<Datom>, SnapshotError>> fetch_and_decode(
    std::shared_ptr<store::Store> store, std::vector<BlobId> ids) {
  auto job = std::make_shared<SegmentFetch>();
  job->store = std::move(store);
  job->ids = std::move(ids);
  job->segments.resize(job->ids.size());
  StopOnExit stop_on_exit{job};

  const size_t tasks = std::min(kSnapshotFetchConcurrency, job->ids.size());
  // On the runtime's own executor, not the caller's (which may be a
  // strand): the tasks decode their segments on several workers at once.
  auto executor = runtime::AsyncRuntime::instance().executor();
  for (size_t t = 0; t < tasks; ++t) asio::co_spawn(executor, fetch_segments(job), asio::detached);
  auto waited = co_await job->done->wait_at_least(tasks);
  if (waited.status != runtime::Watch::WaitStatus::Reached) {
    // Only an abandoned load gets here; the stop flag ends the tasks.
    co_return std::unexpected(SnapshotError(StoreError::io_other("snapshot load was cancelled")));
  }

  for (SegmentResult& s : job->segments) {
    if (s.store_error) co_return std::unexpected(SnapshotError(std::move(*s.store_error)));
  }
  for (SegmentResult& s : job->segments) {
    if (s.sortable_error) co_return std::unexpected(SnapshotError(*s.sortable_error));
  }
  size_t total = 0;
  for (const SegmentResult& s : job->segments) total += s.datoms.size();
  std::vector<Datom> datoms;
  datoms.reserve(total);
  for (SegmentResult& s : job->segments) {
    std::move(s.datoms.begin(), s.datoms.end(), std::back_inserter(datoms));
    // Each segment's block goes as soon as it is moved, so the datoms are
    // held about once, not twice.
    std::vector<Datom>().swap(s.datoms);
  }
  co_return datoms;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<store::Store>, StoreError>> open_key_layer(
    std::shared_ptr<store::Store> store, std::string_view database, std::shared_ptr<StorageKeySource> key_source) {
  const std::string root_name = store::key_manifest::root_name(database);
  store::StoreResult root = co_await store->get_root(root_name);
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!*root) co_return store;
  auto manifest = store::KeyManifest::parse((*root)->span());
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  if (manifest->storage_keys.empty()) co_return store;
  if (!key_source) {
    StoreError::NoStorageKey missing;
    missing.database = std::string(database);
    missing.kek_id = manifest->kek_id;
    co_return std::unexpected(StoreError(std::move(missing)));
  }
  std::map<uint32_t, store::DecryptingStore::StorageKey> keys;
  for (const store::StorageKeyEntry& entry : manifest->storage_keys) {
    std::span<const uint8_t> wrapped(entry.wrapped_key);
    auto key = co_await key_source->unwrap_storage_key(manifest->kek_id, entry.kek_epoch, wrapped);
    if (!key) co_return std::unexpected(std::move(key.error()));
    keys[entry.epoch] = *key;
  }
  std::shared_ptr<store::Store> decrypting = std::make_shared<store::DecryptingStore>(std::move(store), std::move(keys));
  co_return decrypting;
}

asio::awaitable<std::expected<std::optional<Db>, SnapshotError>> load_snapshot(const PeerConfig& config) {
  if (!config.store) co_return std::nullopt;
  const std::string database = config.database;
  auto layer = co_await open_key_layer(config.store, database, config.storage_key_source);
  if (!layer) co_return std::unexpected(SnapshotError(std::move(layer.error())));
  std::shared_ptr<store::Store> reader = std::move(*layer);

  const std::string published_name = store::published_root_name(database);
  store::StoreResult published = co_await reader->get_root(published_name);
  if (!published) co_return std::unexpected(SnapshotError(std::move(published.error())));
  if (!*published) co_return std::nullopt;
  auto record = store::PublishedRoot::parse((*published)->span());
  if (!record) co_return std::unexpected(SnapshotError(SnapshotError::MalformedRoot{database}));
  if (record->version > kSupportedStorageFormat) {
    co_return std::unexpected(SnapshotError(SnapshotError::FormatTooNew{record->version, kSupportedStorageFormat}));
  }
  if (!record->index_roots) co_return std::nullopt;

  const std::string meta_name = store::meta_root_name(database);
  store::StoreResult meta = co_await reader->get_root(meta_name);
  if (!meta) co_return std::unexpected(SnapshotError(std::move(meta.error())));
  if (!*meta) co_return std::unexpected(SnapshotError(SnapshotError::NoMetadataRoot{database}));
  auto blob = wire::decode_schema_blob((*meta)->view());
  if (!blob) co_return std::unexpected(SnapshotError(blob.error()));
  meta->reset();

  const BlobId eavt_root = (*record->index_roots)[static_cast<size_t>(IndexKind::EAVT)];
  store::StoreResult root_blob = co_await reader->get_blob(eavt_root);
  if (!root_blob) co_return std::unexpected(SnapshotError(std::move(root_blob.error())));
  if (!*root_blob) co_return std::unexpected(SnapshotError(StoreError(StoreError::MissingBlob{eavt_root})));

  std::vector<Datom> datoms;
  if (store::IndexManifest::is_manifest((*root_blob)->span())) {
    auto manifest = store::IndexManifest::parse((*root_blob)->span());
    if (!manifest) co_return std::unexpected(SnapshotError(std::move(manifest.error())));
    root_blob->reset();
    auto fetched = co_await fetch_and_decode(reader, std::move(manifest->children));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    datoms = std::move(*fetched);
  } else {
    SegmentResult segment = decode_segment((*root_blob)->span());
    root_blob->reset();
    if (segment.store_error) co_return std::unexpected(SnapshotError(std::move(*segment.store_error)));
    if (segment.sortable_error) co_return std::unexpected(SnapshotError(*segment.sortable_error));
    datoms = std::move(segment.datoms);
  }

  co_return Db::from_snapshot(record->basis_t, std::move(blob->schema), std::move(blob->idents),
                              std::move(blob->interner), std::move(datoms));
}

}  // namespace velmor::peer
