/*
 * Checks that an id computed from bytes and an id parsed from text agree only in lower case, and
 * that root names are a fixed prefix followed by the raw database name. The digest of the empty
 * input is the common fixture: the parse cases are cut, extended or re-cased from its 64 digits.
 */
#include "store/blob_id.h"

#include <gtest/gtest.h>

#include <string>

#include "store/key_manifest.h"
#include "store/store.h"

namespace velmor::store {
namespace {

constexpr std::string_view kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(BlobId, IdOfBytesIsTheLowerCaseBlake3Hex) {
  EXPECT_EQ(blob_id_of(std::string_view()).view(), kEmptyDigest);
  EXPECT_EQ(blob_id_of(std::string_view("velmor")).view(),
            "c9970c8fbc9e9235ca53178ef4b1d742d78135d7c9a5a4005bcdc513ca34e323");
}

TEST(BlobId, ParseAcceptsExactly64HexDigitsOfEitherCase) {
  std::string lower(kEmptyDigest);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  mixed[0] = 'A';

  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {lower, true},
      {upper, true},
      {mixed, true},
      {lower.substr(0, 63), false},
      {lower + "0", false},
      {"", false},
      {lower.substr(0, 63) + "g", false},
      {lower.substr(0, 63) + " ", false},
      {lower.substr(0, 62) + "\xc3\xa9", false},  // 64 bytes, one non-ASCII character
      {lower.substr(0, 63) + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    auto id = parse_blob_id(c.text);
    EXPECT_EQ(id.has_value(), c.valid) << c.text;
    if (id) {
      // An accepted id keeps the spelling it was given, so parsing folds neither the upper nor the
      // mixed case text.
      EXPECT_EQ(id->view(), c.text);
    }
  }
}

TEST(BlobId, UpperCaseIdIsKeptAndNeverEqualsTheComputedOne) {
  std::string upper(kEmptyDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = parse_blob_id(upper);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->view(), upper);
  // Ids compare by their text, so two spellings of one digest are different ids; only the lower
  // case one can match what blob_id_of gives.
  EXPECT_NE(*id, blob_id_of(std::string_view()));
  EXPECT_EQ(*parse_blob_id(kEmptyDigest), blob_id_of(std::string_view()));
}

TEST(RootNames, DatabaseNameIsInsertedUnchanged) {
  EXPECT_EQ(published_root_name("orders"), "db:orders");
  EXPECT_EQ(meta_root_name("orders"), "meta:orders");
  EXPECT_EQ(key_manifest::root_name("orders"), "keys:orders");
  // Colons and slashes in the name are not escaped, so the prefix ends at the first colon:
  // "db:a:b/C" holds the database "a:b/C".
  EXPECT_EQ(published_root_name("a:b/C"), "db:a:b/C");
  EXPECT_EQ(key_manifest::root_name(""), "keys:");
}

}  // namespace
}  // namespace velmor::store
