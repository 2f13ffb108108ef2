/*
 * Pins the codec's wire format from both sides. Requests are encoded and compared, as hex, with
 * literal bytes; replies are hand-written bytes whose decoded structs or exact error texts are
 * compared. Nothing is round-tripped, so a mistake shared by encoder and decoder cannot cancel
 * itself out. In the tables, a key byte is the field number times 8 plus the wire type: 0A is
 * field 1 length-delimited, 10 is field 2 varint.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace velmor::protocol {
namespace {

// Takes ints because a C string literal would end at the first zero byte. Values are narrowed to
// one char each, so they must lie within 0 to 255; {0x12, 0x00} gives a string of length 2.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Reading each char as unsigned keeps the table index within 0 to 15. With a signed char, 0xFF
  // would be -1 and the shift would index before the table. 0xAC gives digits[10] and digits[12],
  // "AC".
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A monostate view means that no view field is written, so an empty name with a monostate view
// encodes to zero bytes.
DatabaseSelector selector(std::string db, DatabaseSelector::View view) {
  DatabaseSelector s;
  s.database = std::move(db);
  s.view = view;
  return s;
}

TEST(RequestEncoding, GoldenBytes) {
  struct Case {
    const char* name;
    std::string encoded;
    const char* hex;
  };
  // The second field is left at its default here, and the expected 10 03 shows it going out as 3.
  TransactRequest tx;
  tx.database = "db";
  tx.tx_data = "\x01";
  QueryRequest query;
  // Zero is used on purpose: a view is a oneof member, so a chosen AsOf{0} must appear as 10 00,
  // while a plain field such as fuel disappears at zero.
  query.selectors.push_back(selector("db", AsOf{0}));
  query.query = "q";
  query.inputs = "i";
  query.fuel = 0;
  // A copy that differs in fuel alone, so the two expected strings differ just by the tail 20 AC
  // 02. 300 is 2 * 128 + 44: the low seven bits with the continuation bit give AC, then 02
  // follows.
  QueryRequest query_fuel = query;
  query_fuel.fuel = 300;
  DatomsRequest datoms;
  // This selector has no content, yet it is expected as 0A 00: the presence of an embedded message
  // is written even when its body is empty.
  datoms.selector = selector("", std::monostate{});
  datoms.index = "eavt";
  datoms.limit = 0;
  DatomsRequest datoms_limit = datoms;
  datoms_limit.limit = 5;
  PullRequest pull;
  pull.selector = selector("db", Since{7});
  pull.pattern = "p";
  pull.entity = "e";
  // Negative 64-bit values take ten varint bytes: nine FF carry 63 one bits and the final 01
  // carries the last, as in the instant -1 row.
  std::vector<Case> cases = {
      {"sync", encode(SyncRequest{"db"}), "0A 02 64 62"},
      {"subscribe", encode(SubscribeRequest{"db", 3, 0}), "0A 02 64 62 10 03"},
      {"subscribe basis 300", encode(SubscribeRequest{"db", 3, 300}), "0A 02 64 62 10 03 18 AC 02"},
      {"transact", encode(tx), "0A 02 64 62 10 03 1A 01 01"},
      {"transact empty data", encode(TransactRequest{"db", 3, ""}), "0A 02 64 62 10 03"},
      {"storage info", encode(GetStorageInfoRequest{"db"}), "0A 02 64 62"},
      {"stats current, no name", encode(DbStatsRequest{selector("", std::monostate{})}), "0A 00"},
      {"stats absent selector", encode(DbStatsRequest{std::nullopt}), ""},
      {"history", encode(selector("db", History{})), "0A 02 64 62 20 01"},
      {"as of 0 written", encode(selector("db", AsOf{0})), "0A 02 64 62 10 00"},
      {"since", encode(selector("", Since{1})), "18 01"},
      {"as of instant -1", encode(selector("", AsOfInstant{-1})), "28 FF FF FF FF FF FF FF FF FF 01"},
      {"since instant", encode(selector("", SinceInstant{1000})), "30 E8 07"},
      {"query fuel 0 left out", encode(query), "0A 06 0A 02 64 62 10 00 12 01 71 1A 01 69"},
      {"query fuel", encode(query_fuel), "0A 06 0A 02 64 62 10 00 12 01 71 1A 01 69 20 AC 02"},
      {"datoms limit 0 left out", encode(datoms), "0A 00 12 04 65 61 76 74"},
      {"datoms limit", encode(datoms_limit), "0A 00 12 04 65 61 76 74 20 05"},
      {"pull", encode(pull), "0A 06 0A 02 64 62 18 07 12 01 70 1A 01 65"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(hex_of(c.encoded), c.hex) << c.name;
}

TEST(RequestEncoding, QueryWritesEachSelectorAsItsOwnField) {
  QueryRequest q;
  q.selectors = {selector("a", std::monostate{}), selector("b", History{})};
  // Each selector repeats key 0A with its own length: 3 bytes for "a" without a view, then 5 for
  // "b", whose history flag adds 20 01. The order of the vector is kept.
  EXPECT_EQ(hex_of(encode(q)), "0A 03 0A 01 61 0A 05 0A 01 62 20 01");
}

// ---- Decoding ----

TEST(ResponseDecoding, WellFormedAndRules) {
  // A SubscribeItem with only field 5: no member.
  auto only5 = decode_subscribe_item(bytes({0x2A, 0x01, 0x00}));
  // ASSERT ends the test on a decode error, before the next line dereferences a result that holds
  // no value.
  ASSERT_TRUE(only5);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(only5->item));

  // Field 2 twice: one TxReport with the fields of both, later ones winning.
  auto merged = decode_subscribe_item(bytes({0x12, 0x04, 0x08, 0x05, 0x10, 0x07, 0x12, 0x05, 0x08, 0x06, 0x1A, 0x01, 0x41}));
  ASSERT_TRUE(merged);
  ASSERT_TRUE(std::holds_alternative<TxReport>(merged->item));
  // The first occurrence sets 5 and 7, the second sets 6 and "A". The 7 survives because the
  // second one does not mention that field.
  EXPECT_EQ(std::get<TxReport>(merged->item), (TxReport{6, 7, "A"}));

  // Handshake then Heartbeat: the Heartbeat alone.
  auto switched = decode_subscribe_item(bytes({0x0A, 0x02, 0x08, 0x09, 0x22, 0x02, 0x08, 0x04}));
  ASSERT_TRUE(switched);
  // Wrapping the expected value in the variant type compares the active alternative as well as its
  // contents.
  EXPECT_EQ(switched->item, SubscribeItem::Item(Heartbeat{4}));

  // Switching back starts a fresh record: nothing of the first Handshake.
  auto fresh = decode_subscribe_item(bytes({0x0A, 0x02, 0x08, 0x09, 0x22, 0x00, 0x0A, 0x02, 0x10, 0x01}));
  ASSERT_TRUE(fresh);
  // The leading 0 is the point: the first Handshake carried 9 there. The Heartbeat between them is
  // empty (22 00), and even so it replaces the member.
  EXPECT_EQ(fresh->item, SubscribeItem::Item(Handshake{0, 1, "", 0}));

  // Storage present and empty vs absent.
  auto empty_storage = decode_get_storage_info_response(bytes({0x12, 0x00}));
  ASSERT_TRUE(empty_storage);
  ASSERT_TRUE(empty_storage->storage.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(empty_storage->storage->backend));
  auto no_storage = decode_get_storage_info_response(bytes({0x08, 0x01}));
  ASSERT_TRUE(no_storage);
  EXPECT_FALSE(no_storage->storage.has_value());
  EXPECT_EQ(no_storage->basis_t, 1u);

  // StorageConnection field 6 never reaches the oneof.
  auto field6 = decode_get_storage_info_response(bytes({0x12, 0x02, 0x32, 0x00}));
  ASSERT_TRUE(field6);
  // Key 32 is field 6 with an empty body. The storage message around it still counts as present,
  // only its backend stays unset.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(field6->storage->backend));

  // Storage merges across occurrences.
  auto fs = decode_get_storage_info_response(
      bytes({0x12, 0x05, 0x12, 0x03, 0x0A, 0x01, 0x78, 0x12, 0x02, 0x12, 0x00}));
  ASSERT_TRUE(fs);
  // The second occurrence holds an empty filesystem message (12 00). Merging it into the same
  // alternative must leave "x" in place.
  EXPECT_EQ(fs->storage->backend, StorageConnection::Backend(FilesystemStorage{"x"}));

  // Memory storage skips whatever it carries.
  auto memory = decode_get_storage_info_response(bytes({0x12, 0x04, 0x0A, 0x02, 0x08, 0x01}));
  ASSERT_TRUE(memory);
  EXPECT_TRUE(std::holds_alternative<MemoryStorage>(memory->storage->backend));

  // Zero values.
  EXPECT_EQ(decode_db_stats_response(""), (DbStatsResponse{}));
  EXPECT_EQ(decode_query_result_chunk(""), (QueryResultChunk{}));

  // int32 from the low 32 bits of the varint.
  auto shape = decode_query_result_chunk(bytes({0x08, 0x83, 0x80, 0x80, 0x80, 0x10}));  // 4294967299
  ASSERT_TRUE(shape);
  // The five bytes hold 3 + 16 * 2^28, which is 2^32 + 3. Keeping the low 32 bits leaves 3, with
  // no range error.
  EXPECT_EQ(shape->shape, 3);
  auto negative = decode_query_result_chunk(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->shape, -1);

  // Any non-zero bool is true; last value wins.
  auto last = decode_datom_chunk(bytes({0x10, 0x07, 0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62}));
  ASSERT_TRUE(last);
  // Field 2 comes before field 1 in these bytes, so the decoder must not depend on field order
  // either.
  EXPECT_EQ(last, (DatomChunk{"b", true}));

  // Unknown numbers of every wire type, groups included (nested), skipped.
  auto skipped = decode_sync_response(bytes({0x10, 0x05,                    // 2 varint
                                             0x19, 1, 2, 3, 4, 5, 6, 7, 8,  // 3 fixed64
                                             0x25, 1, 2, 3, 4,              // 4 fixed32
                                             0x2A, 0x01, 0xFF,              // 5 bytes (not UTF-8: opaque)
                                             0x33, 0x3B, 0x08, 0x01, 0x3C, 0x34,  // 6 group holding group 7
                                             0x08, 0x2A}));
  ASSERT_TRUE(skipped);
  // The known field comes last, so 42 is reached only if every skip before it consumed exactly its
  // own bytes.
  EXPECT_EQ(skipped->basis_t, 42u);

  // Bytes fields are raw; int64 below zero.
  auto tx = decode_transact_response(bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                            0x22, 0x02, 0xC3, 0x28, 0x2A, 0x00}));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->tx_instant, -1);
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. A string field would be refused
  // here, a bytes field must hand both bytes over unchanged.
  EXPECT_EQ(tx->tempids, bytes({0xC3, 0x28}));

  // Every S3 field.
  auto s3 = decode_get_storage_info_response(bytes({0x12, 0x0A, 0x2A, 0x08, 0x0A, 0x01, 0x62, 0x32, 0x01, 0x72, 0x40, 0x09}));
  ASSERT_TRUE(s3);
  S3Storage want;
  want.bucket = "b";
  want.region = "r";
  want.expires_unix_seconds = 9;
  EXPECT_EQ(s3->storage->backend, StorageConnection::Backend(want));
}

// Builds balanced groups, so nesting depth is the only thing that can make them fail: two levels
// give 2B 2B 2C 2C.
std::string nested_groups(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += bytes({0x2B});  // start group 5
  for (int i = 0; i < levels; ++i) s += bytes({0x2C});  // end group 5
  return s;
}

// Messages name the failing field first and then each field enclosing it, going outward. Faults in
// a key or in an unknown field carry no field name, which is why the same underflow appears both
// with and without one.
TEST(ResponseDecoding, MalformedRepliesFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // after the common prefix
    int kind;             // 0 subscribe item, 1 storage info, 2 sync, 3 query chunk, 4 transact
  };
  std::string long_string(200, 'a');
  // Some rows differ in subtle ways. In 12 02 1A 02 61 62 the two string bytes exist in the buffer
  // but lie outside the embedded length of 2, hence "delimited length exceeded" and not an
  // underflow. Nine varint bytes carry 63 bits, so a tenth may be at most 1. Key 34 ends group 6
  // while group 5 is open. An unterminated group fails when the next key is read at the end of
  // input, as an invalid varint.
  std::vector<Case> cases = {
      {"handshake field 1 length-delimited", bytes({0x0A, 0x03, 0x0A, 0x01, 0x00}),
       "Handshake.basis_t: SubscribeItem.item: invalid wire type: LengthDelimited (expected Varint)", 0},
      {"oneof member as varint", bytes({0x08, 0x01}),
       "SubscribeItem.item: invalid wire type: Varint (expected LengthDelimited)", 0},
      {"tx report datoms as varint", bytes({0x12, 0x02, 0x18, 0x01}),
       "TxReport.datoms: SubscribeItem.item: invalid wire type: Varint (expected LengthDelimited)", 0},
      {"key above 2^32-1", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296", 2},
      {"wire type 6", bytes({0x0E}), "invalid wire type value: 6", 2},
      {"wire type 7 unknown field", bytes({0x17, 0x00}), "invalid wire type value: 7", 2},
      {"tag 0", bytes({0x00}), "invalid tag value: 0", 2},
      {"truncated varint", bytes({0x08, 0x80}), "SyncResponse.basis_t: invalid varint", 2},
      {"eleven-byte varint", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "SyncResponse.basis_t: invalid varint", 2},
      {"tenth varint byte above 1", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       "SyncResponse.basis_t: invalid varint", 2},
      {"truncated key", bytes({0x88}), "invalid varint", 2},
      {"bytes run past the end", bytes({0x12, 0x05, 0x61}), "QueryResultChunk.rows: buffer underflow", 3},
      {"unknown bytes past the end", bytes({0x2A, 0x05, 0x61}), "buffer underflow", 3},
      {"unknown fixed64 past the end", bytes({0x29, 0x01}), "buffer underflow", 3},
      {"unknown fixed32 past the end", bytes({0x2D, 0x01}), "buffer underflow", 3},
      {"embedded length past the end", bytes({0x0A, 0x05, 0x08, 0x01}),
       "SubscribeItem.item: buffer underflow", 0},
      {"field inside runs past the embedded end", bytes({0x12, 0x02, 0x1A, 0x02, 0x61, 0x62}),
       "SubscribeItem.item: delimited length exceeded", 0},
      {"s3 region not UTF-8", bytes({0x12, 0x05, 0x2A, 0x03, 0x32, 0x01, 0xFF}),
       "S3Storage.region: StorageConnection.backend: GetStorageInfoResponse.storage: invalid string value: data is "
       "not UTF-8 encoded",
       1},
      {"data_dir overlong encoding", bytes({0x12, 0x06, 0x12, 0x04, 0x0A, 0x02, 0xC0, 0x80}),
       "FilesystemStorage.data_dir: StorageConnection.backend: GetStorageInfoResponse.storage: invalid string value: "
       "data is not UTF-8 encoded",
       1},
      {"connection string surrogate", bytes({0x12, 0x07, 0x1A, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80}),
       "PostgreSqlStorage.connection_string: StorageConnection.backend: GetStorageInfoResponse.storage: invalid "
       "string value: data is not UTF-8 encoded",
       1},
      {"storage as varint", bytes({0x10, 0x01}),
       "GetStorageInfoResponse.storage: invalid wire type: Varint (expected LengthDelimited)", 1},
      {"lone end group", bytes({0x2C}), "unexpected end group tag", 2},
      {"mismatched end group", bytes({0x2B, 0x34}), "unexpected end group tag", 2},
      {"unterminated group", bytes({0x2B, 0x08, 0x01}), "invalid varint", 2},
      {"groups nested past the budget", nested_groups(101), "recursion limit reached", 2},
      {"last as length-delimited", bytes({0x1A, 0x00}),
       "QueryResultChunk.last: invalid wire type: LengthDelimited (expected Varint)", 3},
      {"shape fixed32", bytes({0x0D, 1, 0, 0, 0}),
       "QueryResultChunk.shape: invalid wire type: ThirtyTwoBit (expected Varint)", 3},
      {"tx_instant fixed64", bytes({0x19, 1, 0, 0, 0, 0, 0, 0, 0}),
       "TransactResponse.tx_instant: invalid wire type: SixtyFourBit (expected Varint)", 4},
      {"tempids as start group", bytes({0x23, 0x24}),
       "TransactResponse.tempids: invalid wire type: StartGroup (expected LengthDelimited)", 4},
  };
  for (const Case& c : cases) {
    // Generic because each decoder returns a different result type. A reply that decodes after all
    // yields a default Status, so error() is not called on a success.
    auto error_of = [](const auto& r) { return r ? Status{} : r.error(); };
    // Filled by the switch. A new kind needs a case of its own, since the checks below dereference
    // this without testing it.
    std::optional<Status> status;
    switch (c.kind) {
      case 0: status = error_of(decode_subscribe_item(c.input)); break;
      case 1: status = error_of(decode_get_storage_info_response(c.input)); break;
      case 2: status = error_of(decode_sync_response(c.input)); break;
      case 3: status = error_of(decode_query_result_chunk(c.input)); break;
      case 4: status = error_of(decode_transact_response(c.input)); break;
    }
    EXPECT_EQ(status->code, 13) << c.name;
    EXPECT_EQ(status->message, std::string(kDecodeFailurePrefix) + c.message) << c.name;
  }
}

TEST(ResponseDecoding, GroupsWithinTheBudgetAreSkipped) {
  // 100 levels is the deepest nesting accepted; the malformed table has 101. The field after the
  // groups shows that skipping stopped exactly at the last end tag.
  auto ok = decode_sync_response(nested_groups(100) + bytes({0x08, 0x02}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->basis_t, 2u);
}

TEST(ResponseDecoding, LengthsAreNotTrustedForMemory) {
  // A bytes field claiming 2^62 bytes fails without reserving anything.
  auto r = decode_pull_response(bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}));
  // The length is eight bytes of 80 and then 40, that is 2^6 shifted by 56 bits. Reserving that
  // much would throw, so getting an ordinary underflow error back shows the length was checked
  // against the remaining bytes first.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string(kDecodeFailurePrefix) + "PullResponse.result: buffer underflow");
}

}  // namespace
}  // namespace velmor::protocol
