#include "store/key_manifest.h"

#include "core/hex.h"
#include "store/record_text.h"

namespace velmor::store {
namespace {

StoreError invalid(std::string_view message) {
  return StoreError::InvalidKeyManifest{std::string(message)};
}

// An empty key identity, refused as key material is refused elsewhere.
StoreError empty_identity() {
  return StoreError::StorageKeyUnavailable{crypto::KeyError::of(crypto::KeyError::Code::EmptyIdentity)};
}

// The fields of a storage-key line, split at every space: two spaces in a
// row make an empty field, and a space at the end makes a last, empty field.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    size_t space = rest_.find(' ');
    if (space == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    std::string_view field = rest_.substr(0, space);
    rest_.remove_prefix(space + 1);
    return field;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

std::optional<StorageKeyState> parse_state(std::string_view name) {
  if (name == "active") return StorageKeyState::Active;
  if (name == "retiring") return StorageKeyState::Retiring;
  if (name == "retired") return StorageKeyState::Retired;
  return std::nullopt;
}

// Each field is parsed before the next is taken, so the first bad field of
// the line names the error even when a later field is bad too.
std::expected<StorageKeyEntry, StoreError> parse_storage_key(std::string_view line) {
  Fields fields(line);
  StorageKeyEntry entry;
  auto field = fields.next();  // a line always has a first field
  auto epoch = record::parse_u32(*field);
  if (!epoch) return std::unexpected(invalid("invalid storage-key epoch"));
  entry.epoch = *epoch;

  auto take = [&]() -> std::expected<std::string_view, StoreError> {
    auto f = fields.next();
    if (!f) return std::unexpected(invalid("truncated storage key"));
    return *f;
  };

  auto kek = take();
  if (!kek) return std::unexpected(std::move(kek.error()));
  auto kek_epoch = record::parse_u32(*kek);
  if (!kek_epoch) return std::unexpected(invalid("invalid KEK epoch"));
  entry.kek_epoch = *kek_epoch;

  auto algorithm = take();
  if (!algorithm) return std::unexpected(std::move(algorithm.error()));
  if (*algorithm != kStorageKeyAlgorithm) {
    return std::unexpected(StoreError(StoreError::UnsupportedAlgorithm{std::string(*algorithm)}));
  }

  auto state_field = take();
  if (!state_field) return std::unexpected(std::move(state_field.error()));
  auto state = parse_state(*state_field);
  if (!state) return std::unexpected(invalid("invalid storage-key state"));
  entry.state = *state;

  auto timestamp_field = take();
  if (!timestamp_field) return std::unexpected(std::move(timestamp_field.error()));
  auto timestamp = record::parse_i64(*timestamp_field);
  if (!timestamp) return std::unexpected(invalid("invalid storage-key timestamp"));
  entry.timestamp = *timestamp;

  auto basis_field = take();
  if (!basis_field) return std::unexpected(std::move(basis_field.error()));
  auto basis = record::parse_u64(*basis_field);
  if (!basis) return std::unexpected(invalid("invalid storage-key basis"));
  entry.basis = *basis;

  auto live_field = take();
  if (!live_field) return std::unexpected(std::move(live_field.error()));
  auto live = record::parse_u64(*live_field);
  if (!live) return std::unexpected(invalid("invalid live-object count"));
  entry.live_objects = *live;

  auto wrapped_field = take();
  if (!wrapped_field) return std::unexpected(std::move(wrapped_field.error()));
  auto wrapped = key_manifest::decode_wrapped_key(*wrapped_field);
  if (!wrapped) return std::unexpected(invalid("wrapped key is not hex"));
  entry.wrapped_key = std::move(*wrapped);

  if (fields.next()) return std::unexpected(invalid("trailing storage-key field"));
  return entry;
}

// Class id, class epoch and the key identity: the rest of the line after
// the second space, spaces included.
std::expected<ClassKeyEntry, StoreError> parse_class_key(std::string_view line) {
  ClassKeyEntry entry;
  size_t first = line.find(' ');
  auto class_id = record::parse_u64(line.substr(0, first));
  if (!class_id) return std::unexpected(invalid("invalid class id"));
  entry.class_id = *class_id;
  if (first == std::string_view::npos) return std::unexpected(invalid("truncated class key"));

  std::string_view rest = line.substr(first + 1);
  size_t second = rest.find(' ');
  auto epoch = record::parse_u32(rest.substr(0, second));
  if (!epoch) return std::unexpected(invalid("invalid class epoch"));
  entry.epoch = *epoch;
  if (second == std::string_view::npos) return std::unexpected(invalid("truncated class key"));

  std::string_view key_id = rest.substr(second + 1);
  if (key_id.empty()) return std::unexpected(empty_identity());
  entry.key_id = std::string(key_id);
  return entry;
}

}  // namespace

std::expected<KeyManifest, StoreError> KeyManifest::parse(std::span<const uint8_t> bytes) {
  auto text = record::utf8_text(bytes);
  if (!text) return std::unexpected(invalid("manifest is not UTF-8"));
  record::LineReader lines(*text);

  auto header = lines.next();
  if (!header || header->size() <= kKeyManifestHeader.size() || !header->starts_with(kKeyManifestHeader)) {
    return std::unexpected(invalid("missing manifest header"));
  }
  auto version = record::parse_u32(header->substr(kKeyManifestHeader.size()));
  if (!version) return std::unexpected(invalid("missing manifest header"));
  if (*version > kKeyManifestFormat) {
    return std::unexpected(StoreError(StoreError::KeyManifestTooNew{*version, kKeyManifestFormat}));
  }

  KeyManifest manifest;
  auto kek = lines.next();
  if (!kek) return std::unexpected(invalid("missing key-encryption key"));
  if (kek->empty()) return std::unexpected(empty_identity());
  manifest.kek_id = std::string(*kek);

  auto count = [&]() -> std::expected<uint64_t, StoreError> {
    auto line = lines.next();
    auto n = line ? record::parse_u64(*line) : std::nullopt;
    if (!n) return std::unexpected(invalid("missing entry count"));
    return *n;
  };

  // The counts are not trusted for memory: entries are appended as read.
  auto storage_count = count();
  if (!storage_count) return std::unexpected(std::move(storage_count.error()));
  for (uint64_t i = 0; i < *storage_count; ++i) {
    auto line = lines.next();
    if (!line) return std::unexpected(invalid("truncated storage key"));
    auto entry = parse_storage_key(*line);
    if (!entry) return std::unexpected(std::move(entry.error()));
    manifest.storage_keys.push_back(std::move(*entry));
  }

  auto class_count = count();
  if (!class_count) return std::unexpected(std::move(class_count.error()));
  for (uint64_t i = 0; i < *class_count; ++i) {
    auto line = lines.next();
    if (!line) return std::unexpected(invalid("truncated class key"));
    auto entry = parse_class_key(*line);
    if (!entry) return std::unexpected(std::move(entry.error()));
    manifest.classes.push_back(std::move(*entry));
  }

  if (lines.next()) return std::unexpected(invalid("trailing content after the class entries"));
  if (auto ok = manifest.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return manifest;
}

std::expected<void, StoreError> KeyManifest::validate() const {
  for (size_t i = 1; i < storage_keys.size(); ++i) {
    const StorageKeyEntry& earlier = storage_keys[i - 1];
    const StorageKeyEntry& later = storage_keys[i];
    if (earlier.epoch >= later.epoch) return std::unexpected(invalid("storage-key epochs are not strictly ascending"));
    if (earlier.basis > later.basis) return std::unexpected(invalid("storage-key epochs are not ordered in t"));
  }
  for (size_t i = 1; i < classes.size(); ++i) {
    if (classes[i - 1].class_id >= classes[i].class_id) {
      return std::unexpected(invalid("class entries are not strictly ascending"));
    }
  }
  if (!storage_keys.empty()) {
    size_t active = 0;
    for (const StorageKeyEntry& k : storage_keys) active += k.state == StorageKeyState::Active;
    if (active == 0) return std::unexpected(invalid("no active storage-key epoch"));
    if (active > 1) return std::unexpected(invalid("more than one active storage-key epoch"));
  }
  return {};
}

namespace key_manifest {

std::string root_name(std::string_view database) { return "keys:" + std::string(database); }

std::optional<std::vector<uint8_t>> decode_wrapped_key(std::string_view text) { return hex::decode(text); }

}  // namespace key_manifest
}  // namespace velmor::store
