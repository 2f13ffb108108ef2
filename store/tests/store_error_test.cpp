/*
 * Pins the exact text that StoreError::message() gives and the number that code() returns. One
 * table lists the variants in code order, so a row's position is also its expected code. The tests
 * after it go further into single formatting rules: optional byte contents, quoted names,
 * operating system errors and paths that are not valid UTF-8. Errors are built directly, without a
 * store.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velmor::store {
namespace {

BlobId id_of(std::string_view bytes) { return blob_id_of(bytes); }

TEST(StoreError, EveryVariantShowsItsTextInCodeOrder) {
  BlobId a = id_of("a");
  BlobId b = id_of("b");
  std::string ha(a.view()), hb(b.view());

  struct Case {
    StoreError error;
    std::string text;
  };
  // Rows must stay in the order of the codes. WrongBlobId takes the expected id first and the
  // returned id second, but its text names them the other way round. Epoch 4294967295 is the
  // largest 32-bit value and must not appear as a negative number.
  const std::vector<Case> cases = {
      {StoreError::io(IoError::other("truncated segment")), "store I/O failed: truncated segment"},
      {StoreError::RootCas{std::nullopt, std::vector<uint8_t>{1, 2}},
       "root CAS failed: expected None, actual Some([1, 2])"},
      {StoreError::DigestMismatch{a}, "blob content did not match digest " + ha},
      {StoreError::MissingBlob{a}, "reachable blob is missing: " + ha},
      {StoreError::UnavailableEpoch{4294967295u}, "encrypted blob requires unavailable storage-key epoch 4294967295"},
      {StoreError::WrongBlobId{a, b}, "blob store returned id " + hb + ", expected " + ha},
      {StoreError::EncryptedBlob{crypto::CryptoError::of(crypto::CryptoError::Code::AuthenticationFailed)}, "encrypted blob failed: authentication failed"},
      {StoreError::StorageKeyUnavailable{crypto::KeyError::of(crypto::KeyError::Code::EmptyIdentity)},
       "storage key unavailable: key identity must not be empty"},
      {StoreError::NoStorageKey{"my \"db\"", "kek one"},
       "database \"my \\\"db\\\"\" is encrypted under key kek one; no storage key is configured"},
      {StoreError::InvalidKeyManifest{"missing entry count"}, "invalid key manifest: missing entry count"},
      {StoreError::KeyManifestTooNew{2, 1}, "key manifest format 2 is newer than supported format 1"},
      {StoreError::UnsupportedAlgorithm{"AES-256"}, "unsupported storage encryption algorithm \"AES-256\""},
      {StoreError::EpochsExhausted{}, "storage key epochs are exhausted"},
      {StoreError::InvalidRootName{"a\"b"}, "invalid root name \"a\\\"b\""},
      {StoreError::BlockingTask{"task was cancelled"}, "store blocking task failed: task was cancelled"},
      {StoreError::UnreachableLocalStorage{"/srv/velmor/store"},
       "the transactor's local storage at /srv/velmor/store is not reachable from this process"},
      {StoreError::Postgres{"connection refused"}, "PostgreSQL store failed: connection refused"},
      {StoreError::PostgresPool{"timed out"}, "PostgreSQL connection pool failed: timed out"},
      {StoreError::PostgresPoolConfig{"bad size"}, "PostgreSQL connection pool configuration failed: bad size"},
      {StoreError::NativeRoots{"no roots"}, "cannot load native certificate roots for PostgreSQL TLS: no roots"},
      {StoreError::PostgresInvalidData{"NULL data"}, "PostgreSQL store contains invalid data: NULL data"},
  };
  // A new variant makes this fail until it has a row here. It is fatal because the loop below
  // pairs rows with codes by position.
  ASSERT_EQ(cases.size(), StoreError::kVariantCount);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.code(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text) << "variant " << i;
  }
}

// An empty content and an absent one must look different: `Some([])` for a root that exists with
// no bytes, `None` for no root.
TEST(StoreError, RootCasShowsBothContentsInDebugForm) {
  StoreError e = StoreError::RootCas{std::vector<uint8_t>{}, std::vector<uint8_t>{255, 0, 7}};
  EXPECT_EQ(e.message(), "root CAS failed: expected Some([]), actual Some([255, 0, 7])");
  StoreError none = StoreError::RootCas{};
  EXPECT_EQ(none.message(), "root CAS failed: expected None, actual None");
}

TEST(StoreError, QuotedTextsUseTheEdnStringEscapes) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("tab\tcr\rlf\nnul\0", 14), "\"tab\\tcr\\rlf\\nnul\\0\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"it's fine", "\"it's fine\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreError(StoreError::InvalidRootName{c.name}).message(), "invalid root name " + c.shown);
  }
}

TEST(StoreError, IoErrorShowsTheOperatingSystemTextOrItsMessage) {
  // The expected text and the number 2 are those of Linux for ENOENT.
  EXPECT_EQ(StoreError::io(IoError::os(ENOENT)).message(),
            "store I/O failed: No such file or directory (os error 2)");
  EXPECT_EQ(StoreError::io_other("malformed index manifest: missing magic").message(),
            "store I/O failed: malformed index manifest: missing magic");
}

TEST(StoreError, UnreachablePathShowsInvalidUtf8AsReplacementCharacters) {
  // Bytes 0xff and 0xfe can start no UTF-8 sequence and give one replacement character each. The
  // last two bytes are the start of a three-byte sequence that breaks off, and together they give
  // one, so three appear in all.
  StoreError e = StoreError::UnreachableLocalStorage{std::filesystem::path("/data/\xff\xfe/x\xe2\x82")};
  EXPECT_EQ(e.message(),
            "the transactor's local storage at /data/\xef\xbf\xbd\xef\xbf\xbd/x\xef\xbf\xbd"
            " is not reachable from this process");
}

}  // namespace
}  // namespace velmor::store
