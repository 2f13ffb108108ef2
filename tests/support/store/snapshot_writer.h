// Test-only writer of published snapshots, the storage the system only
// reads: the roots "keys:{}", "db:{}" and "meta:{}" of a database and the
// BLAKE3-named blobs of its four index trees (index manifests over segments
// of index keys with the T part). Written from the format descriptions,
// sharing no code with the readers in store/, so each checks the other.
//
// build_snapshot() makes the objects of a snapshot in memory, so that a test
// can put them into any backend; FilesystemStoreWriter puts them (or single,
// possibly broken, objects) into a filesystem store directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom_key.h"
#include "core/keyword.h"
#include "core/value.h"
#include "store/blob_id.h"
#include "store/key_manifest.h"
#include "tests/support/core/wire_encoders.h"

namespace velmor::testing {

// ---- The record formats ----

struct PublishedRootSpec {
  std::optional<uint32_t> header_version = 4;  // absent: no header line (version 1)
  uint64_t number = 0;                         // the unused number line
  uint64_t basis_t = 0;
  std::optional<std::array<store::BlobId, 4>> index_roots;  // absent: four "-" lines
};
std::string published_root_text(const PublishedRootSpec& desc);

std::string index_manifest_text(std::span<const store::BlobId> children);

// Each chunk framed by its 8-byte big-endian length.
std::string segment_bytes(std::span<const std::string> chunks);

// The key manifest text of `m`, wrapped keys in lower-case hex.
std::string key_manifest_text(const store::KeyManifest& m, uint32_t format_version = 1);

// The sorted, distinct keys with T of one index: EAVT and AEVT hold every
// datom, AVET those of attributes with an AVET entry in `schema`, VAET those
// whose value is a Ref.
std::vector<std::string> index_keys(IndexKind kind, std::span<const Datom> datoms, const Schema& schema);

// ---- Whole snapshots ----

struct SnapshotSpec {
  std::string database = "test";
  std::optional<uint32_t> header_version = 4;
  uint64_t number = 0;
  uint64_t basis_t = 0;
  // The schema blob of "meta:{}": this schema section and an interner
  // section listing `keywords`, whose ids are their positions.
  SchemaSectionSpec schema;
  std::vector<Keyword> keywords;
  std::vector<Datom> datoms;
  // 0: each index root is a single segment. Otherwise each index root is a
  // manifest over segments of at most this many chunks (at least one
  // segment, so an empty index is a manifest over one empty segment).
  size_t chunks_per_segment = 0;
  // false: the four index root lines are "-" and no index blob is written.
  bool publish_indexes = true;
  // The content of "keys:{}"; absent: no key manifest root.
  std::optional<std::string> key_manifest;
};

struct SnapshotObjects {
  std::vector<std::pair<std::string, std::string>> roots;    // name, content
  std::vector<std::pair<store::BlobId, std::string>> blobs;  // id, bytes; no duplicates
  // Per index kind, in EAVT, AEVT, AVET, VAET order: its root id and the ids
  // of its segments (the root itself when it is a single segment).
  std::optional<std::array<store::BlobId, 4>> index_roots;
  std::array<std::vector<store::BlobId>, 4> segments;

  const std::string* blob(const store::BlobId& id) const;
  const std::string* root(std::string_view name) const;
};

SnapshotObjects build_snapshot(const SnapshotSpec& desc);

// Writes objects into a filesystem store directory (<root>/blobs,
// <root>/roots), creating the directories when missing.
class FilesystemStoreWriter {
 public:
  explicit FilesystemStoreWriter(std::filesystem::path store_root);

  store::BlobId put_blob(std::string_view bytes);  // named by its digest
  // Any bytes under any blob file name: for corrupt, misnamed or upper-case
  // blobs.
  void put_blob_file(std::string_view file_name, std::string_view bytes);
  void put_root(std::string_view name, std::string_view bytes);
  void put(const SnapshotObjects& objects);

  std::filesystem::path blob_path(const store::BlobId& id) const;
  std::filesystem::path root_path(std::string_view name) const;
  const std::filesystem::path& store_root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace velmor::testing
