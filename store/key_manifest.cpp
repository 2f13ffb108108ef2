/*
 * Turns the text of a key manifest into a checked KeyManifest value. The text is read strictly
 * forwards, one line at a time: header, key-encryption key id, then two counted blocks of entries,
 * each line handed to a parser for its kind. Helpers report problems as std::expected, and the
 * caller passes the first error on unchanged, so no partly filled manifest is returned. Rules that
 * span several entries are left to validate(), which runs once everything has been read.
 */
#include "store/key_manifest.h"

#include <type_traits>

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
    // Tells the end of the line from an empty last field, since rest_ is empty in both cases. "1 "
    // gives "1", then "", and only then nullopt.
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
  // A view into the caller's line, as are the fields handed out; text that must outlive the line
  // has to be copied.
  std::string_view rest_;
  bool done_ = false;
};

// The match is exact, case included; another name gives nullopt, which take_field reports under
// its caller's message.
std::optional<StorageKeyState> parse_state(std::string_view name) {
  if (name == "active") return StorageKeyState::Active;
  if (name == "retiring") return StorageKeyState::Retiring;
  if (name == "retired") return StorageKeyState::Retired;
  return std::nullopt;
}

// The next field read by `parse` (a text to an optional value): missing is
// a truncated line, a field `parse` refuses is `invalid_message`.
template <class Parse>
auto take_field(Fields& fields, Parse parse, std::string_view invalid_message)
    -> std::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type, StoreError> {
  // An empty field counts as present and goes to `parse`; only running out of fields is a
  // truncated line.
  auto field = fields.next();
  if (!field) return std::unexpected(invalid("truncated storage key"));
  auto value = parse(*field);
  if (!value) return std::unexpected(invalid(invalid_message));
  // Moved so that the bytes of a wrapped key are not copied on their way into the entry.
  return std::move(*value);
}

// Accepts whatever it is given, so the empty message passed along with it is never used.
std::optional<std::string_view> any_text(std::string_view field) { return field; }

// Each field is parsed before the next is taken, so the first bad field of
// the line names the error even when a later field is bad too.
std::expected<StorageKeyEntry, StoreError> parse_storage_key(std::string_view line) {
  Fields fields(line);
  StorageKeyEntry entry;
  // A line always has a first field, so it is never missing.
  auto epoch = take_field(fields, record::parse_u32, "invalid storage-key epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  entry.epoch = *epoch;

  auto kek_epoch = take_field(fields, record::parse_u32, "invalid KEK epoch");
  if (!kek_epoch) return std::unexpected(std::move(kek_epoch.error()));
  entry.kek_epoch = *kek_epoch;

  auto algorithm = take_field(fields, any_text, "");
  if (!algorithm) return std::unexpected(std::move(algorithm.error()));
  // Checked before the state is taken, so a line with an unknown algorithm reports that, whatever
  // its later fields hold. Two spaces in a row here make an empty name, which is refused the same
  // way.
  if (*algorithm != kStorageKeyAlgorithm) {
    return std::unexpected(StoreError(StoreError::UnsupportedAlgorithm{std::string(*algorithm)}));
  }

  auto state = take_field(fields, parse_state, "invalid storage-key state");
  if (!state) return std::unexpected(std::move(state.error()));
  entry.state = *state;

  auto timestamp = take_field(fields, record::parse_i64, "invalid storage-key timestamp");
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  entry.timestamp = *timestamp;

  auto basis = take_field(fields, record::parse_u64, "invalid storage-key basis");
  if (!basis) return std::unexpected(std::move(basis.error()));
  entry.basis = *basis;

  auto live = take_field(fields, record::parse_u64, "invalid live-object count");
  if (!live) return std::unexpected(std::move(live.error()));
  entry.live_objects = *live;

  // The empty text decodes to no bytes, so a line that ends in the space after the live-object
  // count yields an empty wrapped key, while one without that space is truncated.
  auto wrapped = take_field(fields, key_manifest::decode_wrapped_key, "wrapped key is not hex");
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  entry.wrapped_key = std::move(*wrapped);

  // Even a single space after the hex is refused, because it makes a ninth, empty field.
  if (fields.next()) return std::unexpected(invalid("trailing storage-key field"));
  return entry;
}

// Class id, class epoch and the key identity: the rest of the line after
// the second space, spaces included.
std::expected<ClassKeyEntry, StoreError> parse_class_key(std::string_view line) {
  ClassKeyEntry entry;
  size_t first = line.find(' ');
  // Without a space `first` is npos and substr takes the whole line, so a bad id is reported ahead
  // of the missing rest: "x" is an invalid class id, "7" a truncated class key.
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

  // For "7 2 a b" this is "a b". For "7 2 " the start equals the length, which substr allows, and
  // the empty result is refused as an identity rather than as a truncated line.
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
  // The length test demands at least one character after the prefix, the start of the version
  // number.
  if (!header || header->size() <= kKeyManifestHeader.size() || !header->starts_with(kKeyManifestHeader)) {
    return std::unexpected(invalid("missing manifest header"));
  }
  auto version = record::parse_u32(header->substr(kKeyManifestHeader.size()));
  if (!version) return std::unexpected(invalid("missing manifest header"));
  // Decided before another line is read, so a newer format is reported as too new and not as
  // malformed. Older versions share the one layout below, and the version is not kept in the
  // manifest.
  if (*version > kKeyManifestFormat) {
    return std::unexpected(StoreError(StoreError::KeyManifestTooNew{*version, kKeyManifestFormat}));
  }

  KeyManifest manifest;
  auto kek = lines.next();
  if (!kek) return std::unexpected(invalid("missing key-encryption key"));
  if (kek->empty()) return std::unexpected(empty_identity());
  manifest.kek_id = std::string(*kek);

  auto count = [&]() -> std::expected<uint64_t, StoreError> {
    // A missing line and a line that is not a number give the same error.
    auto line = lines.next();
    auto n = line ? record::parse_u64(*line) : std::nullopt;
    if (!n) return std::unexpected(invalid("missing entry count"));
    return *n;
  };

  // The counts are not trusted for memory: entries are appended as read.
  auto storage_count = count();
  if (!storage_count) return std::unexpected(std::move(storage_count.error()));
  // A count larger than the block runs on into the lines after it. With one too many and a class
  // count of "0" next, that line is read as a storage key: epoch 0, then no second field, so
  // "truncated storage key".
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

// Compares neighbours only, which is enough for the whole list because both orderings are
// transitive. Lists of zero or one entry skip the loops. Epochs 1, 4 pass, since gaps are allowed,
// and 1, 2, 2 fail; bases 5, 5 pass and 5, 4 fail.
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
  // A manifest without storage keys needs no active one, even when it has class entries.
  if (!storage_keys.empty()) {
    size_t active = 0;
    // The comparison adds 1 for an active key and 0 for another.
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
