#include "peer/unsealer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "peer/peer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {

asio::awaitable<std::expected<ClassKeys, PeerError>> gather_class_keys(std::shared_ptr<StorageKeySource> source,
                                                                       Db db) {
  ClassKeys keys;
  // The schema keeps its classes in a hash map; they are asked for in
  // ascending class id order, one request at a time.
  std::vector<uint64_t> ids;
  ids.reserve(db.schema().classes.size());
  for (const auto& entry : db.schema().classes) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (const uint64_t class_id : ids) {
    const ProtectionClass& klass = *db.schema().protection_class(class_id);
    if (klass.key_id.empty()) {
      co_return std::unexpected(PeerError::protocol(crypto::KeyError::of(crypto::KeyError::Code::EmptyIdentity).message()));
    }
    const uint32_t epoch = klass.current_epoch;
    auto material = co_await source->resolve(klass.key_id, epoch);
    // A class the source has no key for is left without one; readers meet
    // its missing-key policy.
    if (!material) continue;
    keys[ClassKeyId{class_id, epoch}] = crypto::make_class_key(*material);
  }
  co_return keys;
}

asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, PeerError>> Peer::load_unsealer() const {
  // Held for the whole call: the cell lives in the shared state.
  std::shared_ptr<PeerShared> shared = shared_;
  auto build = [shared]() -> asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, PeerError>> {
    ClassKeys keys;
    if (std::shared_ptr<StorageKeySource> source = shared->config().storage_key_source) {
      auto gathered = co_await gather_class_keys(std::move(source), shared->current_db());
      if (!gathered) co_return std::unexpected(std::move(gathered.error()));
      keys = std::move(*gathered);
    }
    std::shared_ptr<const Unsealer> unsealer = std::make_shared<const Unsealer>(std::move(keys));
    co_return unsealer;
  };
  co_return co_await shared->unsealer_cell().get_or_init(std::move(build), PeerError::closed());
}

}  // namespace velmor::peer
