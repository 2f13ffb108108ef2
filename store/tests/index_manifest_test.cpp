#include "store/index_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::store {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string length_field(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

const std::string kMagic = "velmor-index-manifest-v1";
const std::string kA(64, 'a');
const std::string kUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

TEST(IndexManifest, IsManifestLooksOnlyAtTheFirst24Bytes) {
  EXPECT_TRUE(IndexManifest::is_manifest(bytes(kMagic)));
  EXPECT_TRUE(IndexManifest::is_manifest(bytes(kMagic + "0\n")));
  EXPECT_TRUE(IndexManifest::is_manifest(bytes(kMagic + "\n\xff")));
  EXPECT_FALSE(IndexManifest::is_manifest(bytes(kMagic.substr(0, 23))));
  EXPECT_FALSE(IndexManifest::is_manifest(bytes("")));
  EXPECT_FALSE(IndexManifest::is_manifest(bytes("Velmor-index-manifest-v1\n")));
  EXPECT_FALSE(IndexManifest::is_manifest(bytes(length_field(3) + "abc")));
}

TEST(IndexManifest, ParsesChildIdsInLineOrderKeepingTheirCase) {
  struct Case {
    std::string text;
    std::vector<std::string> children;
  };
  const Case cases[] = {
      {kMagic, {}},
      {kMagic + "\n", {}},
      {kMagic + "\r\n", {}},
      {kMagic + "\n" + kA, {kA}},
      {kMagic + "\r\n" + kA + "\r\n" + kUpper + "\r\n", {kA, kUpper}},
      {kMagic + "\n" + kUpper + "\n" + kA + "\n", {kUpper, kA}},
  };
  for (const Case& c : cases) {
    auto m = IndexManifest::parse(bytes(c.text));
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    std::vector<std::string> got;
    for (const BlobId& id : m->children) got.emplace_back(id.view());
    EXPECT_EQ(got, c.children) << c.text;
  }
}

TEST(IndexManifest, MalformedManifestsFailWithTheirReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {kMagic + "\n\xff\n", "not UTF-8"},
      {"", "missing magic"},
      {kMagic + "0\n" + kA + "\n", "missing magic"},
      {kMagic + " \n", "missing magic"},
      {kMagic + "\r", "missing magic"},
      {kMagic.substr(0, 23) + "\n", "missing magic"},
      {"\n" + kMagic + "\n", "missing magic"},
      {kMagic + "\n\n" + kA + "\n", "invalid child id"},
      {kMagic + "\n" + kA + "\n\n", "invalid child id"},
      {kMagic + "\n" + kA.substr(1) + "\n", "invalid child id"},
      {kMagic + "\n" + kA + "a\n", "invalid child id"},
      {kMagic + "\n" + kA + " \n", "invalid child id"},
      {kMagic + "\n" + kA.substr(1) + "g\n", "invalid child id"},
      {kMagic + "\n" + kA + "\r", "invalid child id"},
  };
  for (const Case& c : cases) {
    auto m = IndexManifest::parse(bytes(c.text));
    ASSERT_FALSE(m) << c.text;
    const auto* io = m.error().get<StoreError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, IoError::Kind::Other);
    EXPECT_EQ(m.error().message(), "store I/O failed: malformed index manifest: " + c.reason) << c.text;
  }
}

TEST(Segment, SplitsChunksInBlobOrder) {
  struct Case {
    std::string blob;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"", {}},
      {length_field(0), {""}},
      {length_field(3) + "abc", {"abc"}},
      {length_field(2) + "ab" + length_field(0) + length_field(1) + std::string(1, '\0'),
       {"ab", "", std::string(1, '\0')}},
  };
  for (const Case& c : cases) {
    auto chunks = segment::split_chunks(bytes(c.blob));
    ASSERT_TRUE(chunks) << chunks.error().message();
    std::vector<std::string> got;
    for (const SharedBytes& chunk : *chunks) got.emplace_back(chunk.view());
    EXPECT_EQ(got, c.chunks);
  }
}

TEST(Segment, TruncatedSegmentsFailWithoutOverflow) {
  const std::string cases[] = {
      length_field(0).substr(0, 7),             // ends inside the length field
      length_field(5) + "abcd",                 // ends inside the chunk
      length_field(1) + "a" + length_field(2),  // a whole chunk, then a cut one
      length_field(1) + "a" + "xyz",
      length_field(~uint64_t{0}) + "abc",       // length near 2^64 must not wrap
      length_field(~uint64_t{0} - 7) + "abcdefgh",
  };
  for (const std::string& blob : cases) {
    auto chunks = segment::split_chunks(bytes(blob));
    ASSERT_FALSE(chunks);
    const auto* io = chunks.error().get<StoreError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, IoError::Kind::Other);
    EXPECT_EQ(chunks.error().message(), "store I/O failed: truncated segment");
  }
}

}  // namespace
}  // namespace velmor::store
