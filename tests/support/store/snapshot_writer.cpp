/*
 * Turns a description of a database into the text and binary records of a published snapshot, then
 * optionally stores them on disk. Datoms become sorted index keys, keys become length-framed
 * segments, and segments are named by the hash of their bytes. Those ids go into manifests or
 * straight into the published root, so children have to be built before whatever refers to them.
 * The resulting objects stay in memory until a filesystem writer places each under its id or root
 * name.
 */
#include "tests/support/store/snapshot_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/hex.h"

namespace velmor::testing {
namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so testing the stream afterwards catches a failed open, write or
  // flush with one check.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string_view state_name(store::StorageKeyState s) {
  switch (s) {
    case store::StorageKeyState::Active:
      return "active";
    case store::StorageKeyState::Retiring:
      return "retiring";
    case store::StorageKeyState::Retired:
      return "retired";
  }
  // Reached for a value outside the enumerators; the manifest then carries "?" as the state and no
  // exception is thrown.
  return "?";
}

// Collects blobs without repeating an id.
void add_blob(SnapshotObjects& objects, const store::BlobId& id, std::string bytes) {
  // Ids come from content in build_snapshot(), so a skipped duplicate has the same bytes. Two
  // empty indexes, for example, share one blob.
  if (!objects.blob(id)) objects.blobs.emplace_back(id, std::move(bytes));
}

}  // namespace

// With header version 4, number 0, basis 7 and no index roots the text is "velmor-root-v4", "0",
// "7" and four "-" lines, each ended by a newline.
std::string published_root_text(const PublishedRootSpec& desc) {
  std::string out;
  if (desc.header_version) out += "velmor-root-v" + std::to_string(*desc.header_version) + "\n";
  out += std::to_string(desc.number) + "\n";
  out += std::to_string(desc.basis_t) + "\n";
  for (int i = 0; i < 4; ++i) {
    out += desc.index_roots ? std::string((*desc.index_roots)[i].view()) : std::string("-");
    out += "\n";
  }
  return out;
}

std::string index_manifest_text(std::span<const store::BlobId> children) {
  std::string out = "velmor-index-manifest-v1\n";
  for (const store::BlobId& id : children) {
    out += id.view();
    out += "\n";
  }
  return out;
}

std::string segment_bytes(std::span<const std::string> chunks) {
  std::string out;
  for (const std::string& chunk : chunks) {
    uint64_t n = chunk.size();
    // Most significant byte first: a 300-byte chunk gets the prefix 00 00 00 00 00 00 01 2c. The
    // length is held in 64 bits so that a shift by 56 is defined.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out += chunk;
  }
  return out;
}

std::string key_manifest_text(const store::KeyManifest& m, uint32_t format_version) {
  std::string out = "velmor-keys-v" + std::to_string(format_version) + "\n" + m.kek_id + "\n";
  // Each list is preceded by its entry count, so an empty list still yields a "0" line.
  out += std::to_string(m.storage_keys.size()) + "\n";
  for (const store::StorageKeyEntry& k : m.storage_keys) {
    out += std::to_string(k.epoch) + " " + std::to_string(k.kek_epoch) + " aes-256 " + std::string(state_name(k.state)) +
           " " + std::to_string(k.timestamp) + " " + std::to_string(k.basis) + " " + std::to_string(k.live_objects) +
           " " + hex::encode(k.wrapped_key) + "\n";
  }
  out += std::to_string(m.classes.size()) + "\n";
  for (const store::ClassKeyEntry& c : m.classes) {
    out += std::to_string(c.class_id) + " " + std::to_string(c.epoch) + " " + c.key_id + "\n";
  }
  return out;
}

std::vector<std::string> index_keys(IndexKind kind, std::span<const Datom> datoms, const Schema& schema) {
  std::vector<std::string> keys;
  for (const Datom& d : datoms) {
    bool included = kind == IndexKind::EAVT || kind == IndexKind::AEVT ||
                    (kind == IndexKind::AVET && schema.is_avet(d.a)) ||
                    (kind == IndexKind::VAET && d.v.is(ValueKind::Ref));
    if (included) keys.push_back(datom::index_key(d, kind));
  }
  // std::string compares bytes as unsigned values, giving plain bytewise key order. Sorting must
  // come first because std::unique drops only adjacent duplicates.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The pointer refers into the vector, so adding another blob may invalidate it. Null means the id
// is absent.
const std::string* SnapshotObjects::blob(const store::BlobId& id) const {
  for (const auto& [blob_id, bytes] : blobs) {
    if (blob_id == id) return &bytes;
  }
  return nullptr;
}

const std::string* SnapshotObjects::root(std::string_view name) const {
  for (const auto& [root_name, bytes] : roots) {
    if (root_name == name) return &bytes;
  }
  return nullptr;
}

SnapshotObjects build_snapshot(const SnapshotSpec& desc) {
  SnapshotObjects objects;
  Schema schema;
  // This lookup copy only decides AVET membership; the "meta:" root is encoded from desc.schema
  // itself. A repeated attribute id keeps the last entry.
  for (const Attribute& a : desc.schema.attrs) schema.attrs[a.id] = a;

  if (desc.publish_indexes) {
    std::array<std::optional<store::BlobId>, 4> roots;
    // The loop number serves as both IndexKind value and array slot, so the enumerators must run
    // from 0 in the order of the root lines.
    for (int k = 0; k < kIndexKindCount; ++k) {
      std::vector<std::string> keys = index_keys(static_cast<IndexKind>(k), desc.datoms, schema);
      // Zero needs its own branch: in the loop below it would make n zero, and a non-empty index
      // would never advance.
      if (desc.chunks_per_segment == 0) {
        std::string segment = segment_bytes(keys);
        // The id is taken before the segment is moved away.
        store::BlobId id = store::blob_id_of(segment);
        add_blob(objects, id, std::move(segment));
        objects.segments[k].push_back(id);
        roots[k] = id;
        continue;
      }
      size_t at = 0;
      // Five keys at two per segment give sizes 2, 2 and 1. With no keys, n is 0 and the body
      // still runs once, producing the single empty segment.
      do {
        size_t n = std::min(desc.chunks_per_segment, keys.size() - at);
        std::string segment = segment_bytes(std::span(keys).subspan(at, n));
        store::BlobId id = store::blob_id_of(segment);
        add_blob(objects, id, std::move(segment));
        objects.segments[k].push_back(id);
        at += n;
      } while (at < keys.size());
      std::string manifest = index_manifest_text(objects.segments[k]);
      store::BlobId id = store::blob_id_of(manifest);
      add_blob(objects, id, std::move(manifest));
      roots[k] = id;
    }
    // Dereferencing is valid because each pass above sets its slot on either branch. When indexes
    // aren't published this stays empty, which yields the "-" lines below.
    objects.index_roots = std::array<store::BlobId, 4>{*roots[0], *roots[1], *roots[2], *roots[3]};
  }

  if (desc.key_manifest) objects.roots.emplace_back("keys:" + desc.database, *desc.key_manifest);
  objects.roots.emplace_back("db:" + desc.database,
                             published_root_text(PublishedRootSpec{desc.header_version, desc.number, desc.basis_t,
                                                                   objects.index_roots}));
  objects.roots.emplace_back("meta:" + desc.database,
                             encode_schema_blob(encode_schema_section(desc.schema),
                                                encode_interner_section(desc.keywords)));
  return objects;
}

FilesystemStoreWriter::FilesystemStoreWriter(std::filesystem::path store_root) : root_(std::move(store_root)) {
  std::filesystem::create_directories(root_ / "blobs");
  std::filesystem::create_directories(root_ / "roots");
}

store::BlobId FilesystemStoreWriter::put_blob(std::string_view bytes) {
  store::BlobId id = store::blob_id_of(bytes);
  // An existing file of the same name is overwritten.
  write_file(blob_path(id), bytes);
  return id;
}

void FilesystemStoreWriter::put_blob_file(std::string_view file_name, std::string_view bytes) {
  // The name isn't compared with the digest of the bytes, unlike put_blob(), which derives one
  // from the other.
  write_file(root_ / "blobs" / file_name, bytes);
}

void FilesystemStoreWriter::put_root(std::string_view name, std::string_view bytes) {
  write_file(root_path(name), bytes);
}

void FilesystemStoreWriter::put(const SnapshotObjects& objects) {
  // Blobs go first, so a failure partway through them leaves no new root pointing at a blob not
  // yet written. Ids are used as recorded, without rehashing, so bytes altered in memory keep
  // their old name.
  for (const auto& [id, bytes] : objects.blobs) write_file(blob_path(id), bytes);
  for (const auto& [name, bytes] : objects.roots) put_root(name, bytes);
}

std::filesystem::path FilesystemStoreWriter::blob_path(const store::BlobId& id) const {
  return root_ / "blobs" / id.view();
}

std::filesystem::path FilesystemStoreWriter::root_path(std::string_view name) const { return root_ / "roots" / name; }

}  // namespace velmor::testing
