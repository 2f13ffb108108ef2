/*
 * Pins the numeric code and the exact text of the snapshot and peer errors, and the rendering of
 * gRPC statuses inside them. The tables pair an error value with what it must show, so a changed
 * code or wording fails on its own row. A snapshot error keeps its own code when it is wrapped in
 * a peer error, whereas a wire error gets a different code depending on which of the two carries
 * it. Status text is built from the code's description, then the quoted message, then the source,
 * with empty parts left out.
 */
#include "peer/peer_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::peer {
namespace {

TEST(SnapshotError, EveryVariantShowsItsTextAndCode) {
  struct Case {
    SnapshotError error;
    uint8_t code;
    std::string text;
  };
  // Store, wire and sortable errors convert to a SnapshotError without naming a variant. The value
  // 4294967295 is the largest 32-bit unsigned number, so a signed conversion on the way to the
  // text would show up as -1.
  const std::vector<Case> cases = {
      {store::StoreError::io_other("truncated segment"), 0, "store I/O failed: truncated segment"},
      {store::StoreError{store::StoreError::PostgresInvalidData{"NULL data"}}, 20,
       "PostgreSQL store contains invalid data: NULL data"},
      {WireError::truncated(), 21, "truncated wire payload"},
      {SortableError{SortableError::Code::InvalidEscape}, 22, "invalid escaped bytes"},
      {SnapshotError::MalformedRoot{"orders"}, 23, "malformed published root for database orders"},
      {SnapshotError::FormatTooNew{7, 4294967295u}, 24, "storage format 7 is newer than supported format 4294967295"},
      {SnapshotError::NoMetadataRoot{"orders"}, 25, "published snapshot for database orders has no metadata root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    // Carried in a PeerError, the snapshot error keeps its code and text.
    PeerError p = PeerError::snapshot(c.error);
    EXPECT_EQ(p.code(), c.code) << c.text;
    EXPECT_EQ(p.message(), c.text);
  }
}

TEST(PeerError, EveryVariantShowsItsTextAndCode) {
  struct Case {
    PeerError error;
    uint8_t code;
    std::string text;
  };
  // Transport errors share code 26 whatever their kind, and only the text tells them apart. The
  // protection class 18446744073709551615 is the largest 64-bit unsigned value and must be printed
  // unsigned.
  const std::vector<Case> cases = {
      {PeerError::transport("connection refused by 127.0.0.1:1"), 26, "transport error"},
      {PeerError::Transport{PeerError::TransportKind::InvalidUri, ""}, 26, "invalid URI"},
      {PeerError::Transport{PeerError::TransportKind::InvalidUserAgent, ""}, 26,
       "user agent is not a valid header value"},
      {PeerError::Transport{PeerError::TransportKind::UnixSocketTls, ""}, 26,
       "cannot apply TLS config for unix domain socket"},
      {PeerError::status({14, "down", std::nullopt}), 27,
       "code: 'The service is currently unavailable', message: \"down\""},
      {PeerError::wire(WireError::truncated()), 28, "truncated wire payload"},
      {PeerError::protocol("subscription ended before handshake"), 30,
       "protocol error: subscription ended before handshake"},
      {PeerError::closed(), 31, "connection closed"},
      {PeerError::tx_form({TxFormError::Kind::BadValue, "nil"}), 32, "bad value nil"},
      {PeerError::cannot_seal(18446744073709551615u), 33,
       "cannot seal for protection class 18446744073709551615: this peer holds no key for it"},
      {PeerError::protect(ProtectError::not_protected(4)), 34, "attribute 4 is not protected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(PeerError, TransportTextNeverShowsTheCause) {
  PeerError e = PeerError::transport("tcp connect to 10.0.0.1:443 timed out");
  EXPECT_EQ(e.message(), "transport error");
  // The cause is left out of the message but kept in detail, where code that needs the address can
  // still read it.
  EXPECT_EQ(e.get<PeerError::Transport>()->detail, "tcp connect to 10.0.0.1:443 timed out");
}

TEST(StatusText, EveryCodeHasItsStandardDescription) {
  // The index in this array is the status code, so the order matters: entry 7 is the text for
  // PERMISSION_DENIED. The loop below covers 0 to 16.
  const char* descriptions[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  for (int32_t code = 0; code <= 16; ++code) {
    // An empty message leaves only the code part.
    EXPECT_EQ(status_text({code, "", std::nullopt}), std::string("code: '") + descriptions[code] + "'");
  }
  // Codes just outside the range on either side fall back to the text of code 2 and must not index
  // past the table.
  EXPECT_EQ(status_code_description(17), "Unknown error");
  EXPECT_EQ(status_code_description(-1), "Unknown error");
}

TEST(StatusText, MessageIsQuotedAndEscapedAndSourceFollows) {
  struct Case {
    std::string message;
    std::optional<std::string> source;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a \"b\" \\ c", std::nullopt, "code: 'Internal error', message: \"a \\\"b\\\" \\\\ c\""},
      {std::string("nul\0tab\tcr\rlf\n", 14), std::nullopt,
       "code: 'Internal error', message: \"nul\\0tab\\tcr\\rlf\\n\""},
      // Other control characters and combining marks as \u{hex}; printable
      // non-ASCII characters unchanged.
      {"bell\x07 e\xCC\x81 \xC3\xA9", std::nullopt,
       "code: 'Internal error', message: \"bell\\u{7} e\\u{301} \xC3\xA9\""},
      {"x", "tcp connect error", "code: 'Internal error', message: \"x\", source: tcp connect error"},
      {"", "tcp connect error", "code: 'Internal error', source: tcp connect error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_text({13, c.message, c.source}), c.text);
    EXPECT_EQ(PeerError::status({13, c.message, c.source}).message(), c.text);
  }
}

TEST(PeerError, EqualityComparesCodeAndText) {
  EXPECT_EQ(PeerError::closed(), PeerError::closed());
  EXPECT_NE(PeerError::protocol("a"), PeerError::protocol("b"));
  // Both sides show the same text, "truncated wire payload", so only the codes, 28 and 21, make
  // them unequal.
  EXPECT_NE(PeerError::wire(WireError::truncated()), PeerError::snapshot(WireError::truncated()));
}

}  // namespace
}  // namespace velmor::peer
