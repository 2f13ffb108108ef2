#include "store/key_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::store {
namespace {

std::expected<KeyManifest, StoreError> parse(std::string_view text) {
  return KeyManifest::parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A manifest with the given storage-key and class lines.
std::string manifest(const std::vector<std::string>& keys, const std::vector<std::string>& classes,
                     std::string header = "velmor-keys-v1") {
  std::string out = header + "\nkek-main\n" + std::to_string(keys.size()) + "\n";
  for (const auto& k : keys) out += k + "\n";
  out += std::to_string(classes.size()) + "\n";
  for (const auto& c : classes) out += c + "\n";
  return out;
}

const std::string kKey1 = "1 3 aes-256 active 1700000000 10 42 00ff";

TEST(KeyManifest, SmallestValidManifestIsFourLines) {
  for (std::string text : {"velmor-keys-v1\nkek\n0\n0", "velmor-keys-v0\nkek\n0\n0\n", "velmor-keys-v+1\nkek\n+0\n0"}) {
    auto m = parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    EXPECT_EQ(m->kek_id, "kek");
    EXPECT_TRUE(m->storage_keys.empty());
    EXPECT_TRUE(m->classes.empty());
  }
}

TEST(KeyManifest, ParsesEveryFieldInFileOrder) {
  std::string text =
      "velmor-keys-v1\r\nkms key/with spaces\r\n3\r\n"
      "1 3 aes-256 retired -5 10 0 \r\n"
      "2 4 aes-256 retiring +0 10 7 ABcd\r\n"
      "3 4 aes-256 active 9223372036854775807 18446744073709551615 18446744073709551615 00\r\n"
      "2\r\n"
      "7 1 class key  with spaces \r\n"
      "18446744073709551615 4294967295 k\r\n";
  auto m = parse(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kek_id, "kms key/with spaces");
  ASSERT_EQ(m->storage_keys.size(), 3u);
  EXPECT_EQ(m->storage_keys[0],
            (StorageKeyEntry{1, 3, StorageKeyState::Retired, -5, 10, 0, {}}));
  EXPECT_EQ(m->storage_keys[1],
            (StorageKeyEntry{2, 4, StorageKeyState::Retiring, 0, 10, 7, {0xab, 0xcd}}));
  EXPECT_EQ(m->storage_keys[2], (StorageKeyEntry{3, 4, StorageKeyState::Active, 9223372036854775807,
                                                 18446744073709551615u, 18446744073709551615u, {0x00}}));
  ASSERT_EQ(m->classes.size(), 2u);
  EXPECT_EQ(m->classes[0], (ClassKeyEntry{"class key  with spaces ", 7, 1}));
  EXPECT_EQ(m->classes[1], (ClassKeyEntry{"k", 18446744073709551615u, 4294967295u}));
}

TEST(KeyManifest, ParseErrorsAreReportedInReadingOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string ok_classes = "0\n";
  const Case cases[] = {
      {"velmor-keys-v1\nkek\n0\n0\n\xff", "invalid key manifest: manifest is not UTF-8"},
      {"", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v\nkek\n0\n0", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v+\nkek\n0\n0", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v-1\nkek\n0\n0", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v1 \nkek\n0\n0", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v4294967296\nkek\n0\n0", "invalid key manifest: missing manifest header"},
      {"velmor-keys-v2\nkek\n0\n0", "key manifest format 2 is newer than supported format 1"},
      {"velmor-keys-v2", "key manifest format 2 is newer than supported format 1"},
      {"velmor-keys-v1", "invalid key manifest: missing key-encryption key"},
      {"velmor-keys-v1\n", "invalid key manifest: missing key-encryption key"},
      {"velmor-keys-v1\n\n0\n0", "storage key unavailable: key identity must not be empty"},
      {"velmor-keys-v1\nkek\n", "invalid key manifest: missing entry count"},
      {"velmor-keys-v1\nkek\n-1\n0", "invalid key manifest: missing entry count"},
      {"velmor-keys-v1\nkek\n 0\n0", "invalid key manifest: missing entry count"},
      {"velmor-keys-v1\nkek\n0\n", "invalid key manifest: missing entry count"},
      {"velmor-keys-v1\nkek\n0\nx", "invalid key manifest: missing entry count"},
      {"velmor-keys-v1\nkek\n2\n" + kKey1 + "\n", "invalid key manifest: truncated storage key"},
      {manifest({"1 3 aes-256 active 0 0 0"}, {}), "invalid key manifest: truncated storage key"},
      {manifest({"1"}, {}), "invalid key manifest: truncated storage key"},
      {manifest({"x 3 aes-256 active 0 0 0 00"}, {}), "invalid key manifest: invalid storage-key epoch"},
      {manifest({""}, {}), "invalid key manifest: invalid storage-key epoch"},
      {manifest({"4294967296 3 aes-256 active 0 0 0 00"}, {}), "invalid key manifest: invalid storage-key epoch"},
      {manifest({"1  3 aes-256 active 0 0 0 00"}, {}), "invalid key manifest: invalid KEK epoch"},
      // The first bad field names the error, whatever follows.
      {manifest({"1 x AES-256 active 0 0 0 00"}, {}), "invalid key manifest: invalid KEK epoch"},
      {manifest({"1 3 AES-256 bogus 0 0 0 zz"}, {}), "unsupported storage encryption algorithm \"AES-256\""},
      {manifest({"1 3 aes-256"}, {}), "invalid key manifest: truncated storage key"},
      {manifest({"1 3 aes-256 Active 0 0 0 00"}, {}), "invalid key manifest: invalid storage-key state"},
      {manifest({"1 3 aes-256 active 9223372036854775808 0 0 00"}, {}),
       "invalid key manifest: invalid storage-key timestamp"},
      {manifest({"1 3 aes-256 active -9223372036854775809 0 0 00"}, {}),
       "invalid key manifest: invalid storage-key timestamp"},
      {manifest({"1 3 aes-256 active 0 -1 0 00"}, {}), "invalid key manifest: invalid storage-key basis"},
      {manifest({"1 3 aes-256 active 0 0 +x 00"}, {}), "invalid key manifest: invalid live-object count"},
      {manifest({"1 3 aes-256 active 0 0 0 0"}, {}), "invalid key manifest: wrapped key is not hex"},
      {manifest({"1 3 aes-256 active 0 0 0 0g"}, {}), "invalid key manifest: wrapped key is not hex"},
      {manifest({"1 3 aes-256 active 0 0 0 00 "}, {}), "invalid key manifest: trailing storage-key field"},
      {manifest({"1 3 aes-256 active 0 0 0  "}, {}), "invalid key manifest: trailing storage-key field"},
      {"velmor-keys-v1\nkek\n0\n1\n", "invalid key manifest: truncated class key"},
      {manifest({}, {"7 1"}), "invalid key manifest: truncated class key"},
      {manifest({}, {"7"}), "invalid key manifest: truncated class key"},
      {manifest({}, {"7 1 "}), "storage key unavailable: key identity must not be empty"},
      {manifest({}, {"x 1 k"}), "invalid key manifest: invalid class id"},
      {manifest({}, {" 7 1 k"}), "invalid key manifest: invalid class id"},
      {manifest({}, {"7 x k"}), "invalid key manifest: invalid class epoch"},
      {manifest({}, {"7  k"}), "invalid key manifest: invalid class epoch"},
      {manifest({}, {"7 4294967296 k"}), "invalid key manifest: invalid class epoch"},
      {manifest({}, {}) + "\n", "invalid key manifest: trailing content after the class entries"},
      {manifest({}, {"7 1 k"}) + "extra", "invalid key manifest: trailing content after the class entries"},
  };
  for (const Case& c : cases) {
    auto m = parse(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

TEST(KeyManifest, ErrorVariantsMatchTheirCause) {
  auto newer = parse("velmor-keys-v2\nk\n0\n0");
  ASSERT_FALSE(newer);
  const auto* too_new = newer.error().get<StoreError::KeyManifestTooNew>();
  ASSERT_NE(too_new, nullptr);
  EXPECT_EQ(too_new->found, 2u);
  EXPECT_EQ(too_new->supported, 1u);
  auto algorithm = parse(manifest({"1 3 aes-128 active 0 0 0 00"}, {}));
  ASSERT_FALSE(algorithm);
  ASSERT_TRUE(algorithm.error().is<StoreError::UnsupportedAlgorithm>());
  EXPECT_EQ(algorithm.error().get<StoreError::UnsupportedAlgorithm>()->token, "aes-128");
  EXPECT_TRUE(parse("velmor-keys-v1\n\n0\n0").error().is<StoreError::StorageKeyUnavailable>());
  EXPECT_TRUE(parse("").error().is<StoreError::InvalidKeyManifest>());
}

TEST(KeyManifest, ValidationChecksOrderingAndTheActiveKey) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> classes;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {{"2 1 aes-256 retired 0 0 0 ", "2 1 aes-256 active 0 0 0 "}, {},
       "storage-key epochs are not strictly ascending"},
      {{"3 1 aes-256 retired 0 0 0 ", "2 1 aes-256 active 0 0 0 "}, {},
       "storage-key epochs are not strictly ascending"},
      {{"1 1 aes-256 retired 0 10 0 ", "2 1 aes-256 active 0 5 0 "}, {}, "storage-key epochs are not ordered in t"},
      {{"1 1 aes-256 retired 0 10 0 ", "2 1 aes-256 active 0 10 0 "}, {}, ""},
      // One pair at a time: the first pair's basis fault comes before the
      // second pair's epoch fault.
      {{"1 1 aes-256 retired 0 10 0 ", "2 1 aes-256 retired 0 5 0 ", "2 1 aes-256 active 0 5 0 "}, {},
       "storage-key epochs are not ordered in t"},
      {{}, {"7 1 a", "7 2 b"}, "class entries are not strictly ascending"},
      {{}, {"8 1 a", "7 1 b"}, "class entries are not strictly ascending"},
      {{}, {"7 1 a", "18446744073709551615 1 b"}, ""},
      {{"1 1 aes-256 retired 0 0 0 ", "2 1 aes-256 retired 0 0 0 "}, {}, "no active storage-key epoch"},
      {{"1 1 aes-256 active 0 0 0 ", "2 1 aes-256 active 0 0 0 "}, {}, "more than one active storage-key epoch"},
      {{"1 1 aes-256 active 0 0 0 ", "2 1 aes-256 retiring 0 0 0 "}, {}, ""},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    std::string text = manifest(c.keys, c.classes);
    auto m = parse(text);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << text << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m) << text;
      EXPECT_EQ(m.error().message(), "invalid key manifest: " + c.message) << text;
    }
  }
  EXPECT_EQ(std::string_view("storage-key epochs are not ordered in t").size(), 39u);
}

TEST(KeyManifest, DecodeWrappedKey) {
  EXPECT_EQ(key_manifest::decode_wrapped_key(""), std::vector<uint8_t>{});
  EXPECT_EQ(key_manifest::decode_wrapped_key("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(key_manifest::decode_wrapped_key("abc"));
  EXPECT_FALSE(key_manifest::decode_wrapped_key("zz"));
}

}  // namespace
}  // namespace velmor::store
