// RemoteClient against a fake peer server on 127.0.0.1 with scripted
// replies (encoded by the generated classes of the test support), the
// request bytes of every call asserted.
#include "client/remote.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "core/wire.h"
#include "protocol/codec.h"
#include "protocol/grpc_setup.h"
#include "runtime/async_runtime.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/fake_peer_server.h"
#include "tests/support/link/replies.h"

namespace velmor::client {
namespace {

namespace link = ::velmor::testing::link;
using link::Step;
using runtime::block_on;
using velmor::testing::edn;

// Tests drive the client through a real gRPC channel and check both ends of the exchange: the
// value or error that comes back, and the bytes the server recorded. A test that expects an answer
// pushes its script before making the call, because block_on waits for the operation to finish and
// nothing could supply the reply afterwards. The expected request is built by hand as a protocol
// struct and compared in encoded form. The fixture gives the tests that use it a fresh server and
// client, while the plain tests at the end need neither or set up their own. Errors are identified
// by the numeric ClientError code, and a failed gRPC call also carries its status inside the
// error.
class RemoteTest : public ::testing::Test {
 protected:
  // The server has to start first because the client needs the port it picked. A failed ASSERT
  // here is fatal, so GoogleTest skips the test body and the null client_ is never used.
  void SetUp() override {
    auto server = link::FakePeerServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    client_ = connect_to(server_->port(), "db");
  }

  // Builds the client directly on a channel instead of going through RemoteClient::connect. A gRPC
  // channel connects lazily, so this also succeeds for a port where nothing listens. The bare
  // token "tok" is what the server later sees as "Bearer tok".
  static std::shared_ptr<RemoteClient> connect_to(uint16_t port, std::string database) {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), protocol::channel_arguments());
    return RemoteClient::make(protocol::PeerServerClient(channel, std::string("tok")), std::move(database));
  }

  // The request bytes of the one call of `method` made so far.
  std::string last_request(std::string_view method) {
    // Takes the newest recorded call of the method, so a test that repeats a method can check each
    // request right after making it.
    auto calls = server_->calls(method);
    // ASSERT macros cannot be used in a function that returns a value, so this check does not stop
    // the test. The empty string below avoids calling back() on an empty list and then fails the
    // caller's comparison.
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? std::string() : calls.back().request;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // it talks to is destroyed.
  std::unique_ptr<link::FakePeerServer> server_;
  std::shared_ptr<RemoteClient> client_;
};

std::string show(const Edn& e) { return e.to_string(); }

// Unwraps the gRPC status held in the error. If the error is of another kind, the failure is
// recorded and a default Status is returned, so callers can chain .status.code without
// dereferencing null.
ClientError::Status status_of(const ClientError& e) {
  const auto* s = e.get<ClientError::Status>();
  EXPECT_NE(s, nullptr) << e.message();
  return s ? *s : ClientError::Status{};
}

TEST_F(RemoteTest, DbAndSyncMakeNoCallAndHandOutThisObject) {
  // A server that is not there: db and sync still answer.
  auto nowhere = connect_to(1, "other");
  // The same checks run against the reachable and the unreachable client; equal results show that
  // the answer does not depend on the server.
  for (auto& c : {client_, nowhere}) {
    auto a = block_on(c->db());
    auto b = block_on(c->sync());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->selector, DbSelector::current());
    EXPECT_EQ(b->selector, DbSelector::current());
    // The handle points at the client itself. The cast to the base type makes both sides Database
    // pointers, so the identity check compares like with like.
    EXPECT_EQ(a->database.get(), static_cast<Database*>(c.get()));
    EXPECT_EQ(b->database.get(), a->database.get());
    EXPECT_EQ(a->database->database_name(), c->database_name());
  }
  EXPECT_TRUE(server_->server().calls().empty());
  // The first read through the handle reaches for the server and fails.
  auto handle = block_on(nowhere->db());
  // The handle came from db() without trouble, so the connection problem first shows here, as a
  // failed result rather than an exception.
  auto stats = block_on(handle->database->stats(handle->selector));
  ASSERT_FALSE(stats);
  // 14 is the gRPC code UNAVAILABLE, reported when the channel cannot connect.
  EXPECT_EQ(status_of(stats.error()).status.code, 14);
}

TEST_F(RemoteTest, TransactSendsTheFormsAndReadsTheReport) {
  // The tempids are scripted with "b" before "a"; the report holds them in a map, so the
  // comparison below does not depend on the order sent.
  server_->push(link::kPeerServerTransact, {link::transact_reply(4, 5, 1700, {{"b", 2}, {"a", 1}}), Step::end()});
  auto report = block_on(client_->transact({edn("[:db/add \"a\" :person/name \"Ann\"]"), edn("{:db/id \"b\"}")}));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->basis_before, 4u);
  EXPECT_EQ(report->basis_t, 5u);
  EXPECT_EQ(report->tx_instant, 1700);
  EXPECT_EQ(report->tempids, (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}));
  // The database after the transaction is pinned to basis_t, here 5, and not to the current state,
  // so later transactions do not change what is read through it.
  EXPECT_EQ(report->db_after.selector, DbSelector::as_of(5));
  EXPECT_EQ(report->db_after.database.get(), static_cast<Database*>(client_.get()));

  protocol::TransactRequest want;
  want.database = "db";
  // The two forms are passed as separate arguments but travel as one encoded vector that contains
  // both.
  want.tx_data = wire::encode_value(edn("[[:db/add \"a\" :person/name \"Ann\"] {:db/id \"b\"}]"));
  EXPECT_EQ(last_request(link::kPeerServerTransact), protocol::encode(want));
  auto calls = server_->calls(link::kPeerServerTransact);
  // The channel client was given only "tok"; the "Bearer " prefix is added on the way out.
  EXPECT_EQ(calls[0].authorization, std::optional<std::string>("Bearer tok"));

  // Reads through db_after name the reported basis.
  server_->push(link::kPeerServerDbStats, {link::db_stats_reply(5, 1, 1, 1), Step::end()});
  // Passing the report's own selector is what puts the basis into the request: as_of(5) becomes
  // AsOf{5} for database "db".
  ASSERT_TRUE(block_on(report->db_after.database->stats(report->db_after.selector)));
  protocol::DbStatsRequest stats;
  stats.selector = protocol::DatabaseSelector{"db", protocol::AsOf{5}};
  EXPECT_EQ(last_request(link::kPeerServerDbStats), protocol::encode(stats));

  // An empty transaction sends the encoding of an empty vector; a reply
  // without an instant gives 0.
  server_->push(link::kPeerServerTransact, {link::transact_reply(5, 5, 0, {}), Step::end()});
  auto empty = block_on(client_->transact({}));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->tempids.empty());
  EXPECT_EQ(empty->tx_instant, 0);
  // `want` is reused, so the database name "db" is still set and only the transaction data
  // changes.
  want.tx_data = wire::encode_value(Edn::vector({}));
  EXPECT_EQ(last_request(link::kPeerServerTransact), protocol::encode(want));
}

TEST_F(RemoteTest, OperationsDroppedBeforeTheyRunSendNothing) {
  {
    // Calling transact or stats only creates the operation. It is never handed to block_on and is
    // destroyed at the end of this scope, so no request may reach the server.
    auto op = client_->transact({edn("[:db/add 1 :a 1]")});
    auto read = client_->stats(DbSelector::current());
  }
  EXPECT_TRUE(server_->server().calls().empty());
}

// Two kinds of failure are kept apart: code 38 when the field holds no decodable value, and code
// 40 when it decodes but does not have the shape of a tempid map.
TEST_F(RemoteTest, MalformedTempids) {
  struct Case {
    const char* name;
    std::string tempids;
    uint8_t code;  // ClientError code
    // Null means that only the code is checked, not the text.
    const char* message;
  };
  // In the last case "a" is a valid entry and only "b" is negative; the single bad id fails the
  // entire report instead of yielding a partial map.
  std::vector<Case> cases = {
      {"empty field", "", 38, nullptr},
      {"not a map", wire::encode_value(edn("[1 2]")), 40, "tempids must be a map"},
      {"keyword key", wire::encode_value(edn("{:a 1}")), 40, "bad tempid entry"},
      {"double value", wire::encode_value(edn("{\"a\" 1.5}")), 40, "bad tempid entry"},
      {"negative id", wire::encode_value(edn("{\"a\" 1 \"b\" -1}")), 40, "bad entity id"},
  };
  for (const Case& c : cases) {
    // The basis and instant fields are well formed in these replies, so the tempids bytes are the
    // only reason a case can fail.
    server_->push(link::kPeerServerTransact, {link::transact_reply_raw(1, 2, 3, c.tempids), Step::end()});
    auto report = block_on(client_->transact({edn("[:db/add 1 :a 1]")}));
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error().code(), c.code) << c.name << ": " << report.error().message();
    if (c.message) {
      EXPECT_EQ(report.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(RemoteTest, FailedCallsAreStatuses) {
  server_->push(link::kPeerServerTransact, {Step::status(grpc::StatusCode::INVALID_ARGUMENT, "bad form")});
  auto refused = block_on(client_->transact({}));
  ASSERT_FALSE(refused);
  // 36 is the client's code for a failed gRPC call. The server's own code, 3 for INVALID_ARGUMENT,
  // and its message are kept in the nested status.
  EXPECT_EQ(refused.error().code(), 36);
  EXPECT_EQ(status_of(refused.error()).status.code, 3);
  EXPECT_EQ(status_of(refused.error()).status.message, "bad form");

  // The stream ends without an error but also without a message. A pull needs exactly one reply,
  // so the client side reports this as 13, INTERNAL.
  server_->push(link::kPeerServerPull, {Step::end()});
  auto missing = block_on(client_->pull(DbSelector::current(), edn("[*]"), edn("1")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(status_of(missing.error()).status.message, "Missing response message.");
  EXPECT_EQ(status_of(missing.error()).status.code, 13);

  // The client stays usable after a failure.
  server_->push(link::kPeerServerDbStats, {link::db_stats_reply(1, 2, 3, 4), Step::end()});
  auto stats = block_on(client_->stats(DbSelector::current()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (DbStats{1, 2, 3, 4}));
}

TEST_F(RemoteTest, SelectorsOnTheWire) {
  struct Case {
    DbSelector selector;
    protocol::DatabaseSelector::View view;
  };
  // Includes edge values: a basis of 0 must be sent as AsOf{0}, and an instant may be negative.
  std::vector<Case> cases = {
      {DbSelector::current(), std::monostate{}},
      {DbSelector::as_of(0), protocol::AsOf{0}},
      {DbSelector::as_of(7), protocol::AsOf{7}},
      {DbSelector::since(9), protocol::Since{9}},
      {DbSelector::history(), protocol::History{}},
      {DbSelector::as_of_instant(-1), protocol::AsOfInstant{-1}},
      {DbSelector::since_instant(1700000000000), protocol::SinceInstant{1700000000000}},
  };
  for (const Case& c : cases) {
    // A message of zero bytes is valid protobuf in which no field is set, so it reads as a DbStats
    // of defaults and not as an error.
    server_->push(link::kPeerServerDbStats, {Step::raw(""), Step::end()});
    auto stats = block_on(client_->stats(c.selector));
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, DbStats{});
    protocol::DbStatsRequest want;
    want.selector = protocol::DatabaseSelector{"db", c.view};
    EXPECT_EQ(last_request(link::kPeerServerDbStats), protocol::encode(want));
  }
  // An empty database name is left out: the selector is present and empty.
  auto unnamed = connect_to(server_->port(), "");
  server_->push(link::kPeerServerDbStats, {link::db_stats_reply(0, 0, 0, 0), Step::end()});
  ASSERT_TRUE(block_on(unnamed->stats(DbSelector::current())));
  // 0x0a is field 1 with wire type 2 (1 * 8 + 2 = 10), and 0x00 is its length. The explicit size 2
  // is needed because the literal contains a NUL, at which a plain C string would stop.
  EXPECT_EQ(last_request(link::kPeerServerDbStats), std::string("\x0a\x00", 2));
}

TEST_F(RemoteTest, QueryRequest) {
  // No fuel and a fuel of 0 must give the same bytes: `want` leaves its fuel field untouched in
  // both rounds.
  for (std::optional<uint64_t> fuel : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    server_->push(link::kPeerServerQuery, {Step::end()});
    ASSERT_TRUE(block_on(client_->query(DbSelector::since(3), edn("[:find ?e :in $ ?x :where [?e :a ?x]]"),
                                        {edn("1")}, fuel)));
    protocol::QueryRequest want;
    // The request has a list of selectors; the client fills in one, made from its own database
    // name and the selector passed in.
    want.selectors.push_back(protocol::DatabaseSelector{"db", protocol::Since{3}});
    want.query = wire::encode_value(edn("[:find ?e :in $ ?x :where [?e :a ?x]]"));
    want.inputs = wire::encode_value(edn("[1]"));
    EXPECT_EQ(last_request(link::kPeerServerQuery), protocol::encode(want));
  }
  server_->push(link::kPeerServerQuery, {Step::end()});
  ASSERT_TRUE(block_on(client_->query(DbSelector::current(), edn("[:find ?e :where [?e :a]]"), {}, 250)));
  protocol::QueryRequest want;
  want.selectors.push_back(protocol::DatabaseSelector{"db", std::monostate{}});
  want.query = wire::encode_value(edn("[:find ?e :where [?e :a]]"));
  // Having no inputs is still sent as an encoded empty vector, not as an empty field.
  want.inputs = wire::encode_value(edn("[]"));
  want.fuel = 250;
  EXPECT_EQ(last_request(link::kPeerServerQuery), protocol::encode(want));
}

// Runs one fixed query against many reply scripts, so the shape and content of the chunks alone
// decide the result.
TEST_F(RemoteTest, QueryResultShapesAndChunks) {
  struct Case {
    const char* name;
    link::Script script;
    FindSpec::Kind spec;
    const char* value;  // EDN text, or the failure message
    // 0 means the call must succeed and `value` is compared with the printed result; another
    // number is the expected ClientError code.
    uint8_t failure_code = 0;
  };
  std::vector<Case> cases;
  // With no chunk there is no shape to read, and the result falls back to an empty relation.
  cases.push_back({"no chunk", {Step::end()}, FindSpec::Kind::Rel, "[]"});
  // The first chunk is already flagged as last, yet the later ones are appended: two rows, one row
  // and none give three rows.
  cases.push_back({"relation over chunks, last flag not consulted",
                   {link::query_chunk(1, edn("[[1 2] [3 4]]"), true), link::query_chunk(1, edn("[[5 6]]")),
                    link::query_chunk(1, edn("[]")), Step::end()},
                   FindSpec::Kind::Rel,
                   "[[1 2] [3 4] [5 6]]"});
  cases.push_back({"collection", {link::query_chunk(2, edn("[1 2]")), link::query_chunk(2, edn("[3]")), Step::end()},
                   FindSpec::Kind::Coll, "[1 2 3]"});
  cases.push_back({"tuple", {link::query_chunk(3, edn("[1 \"x\"]")), Step::end()}, FindSpec::Kind::Tuple,
                   "[1 \"x\"]"});
  // The second chunk's bytes are not a valid value. Success shows that a scalar is taken from the
  // first chunk and that later ones are not decoded.
  cases.push_back({"scalar first chunk alone",
                   {link::query_chunk(4, edn("42")), link::query_chunk_raw(1, "\xff\xff"), Step::end()},
                   FindSpec::Kind::Scalar, "42"});
  cases.push_back({"scalar nil", {link::query_chunk(4, edn("nil")), Step::end()}, FindSpec::Kind::Scalar, "nil"});
  // Shape numbers outside those used for collection, tuple and scalar are read as a relation; the
  // next two cases show the same for 0 and -1.
  cases.push_back({"shape 9 is a relation", {link::query_chunk(9, edn("[[1]]")), Step::end()}, FindSpec::Kind::Rel,
                   "[[1]]"});
  cases.push_back({"shape 0 is a relation", {link::query_chunk(0, edn("[[1]]")), Step::end()}, FindSpec::Kind::Rel,
                   "[[1]]"});
  cases.push_back({"negative shape is a relation", {link::query_chunk(-1, edn("[[1]]")), Step::end()},
                   FindSpec::Kind::Rel, "[[1]]"});
  // The valid row of the first chunk is not returned; one bad chunk turns the whole result into an
  // error.
  cases.push_back({"relation chunk not a vector",
                   {link::query_chunk(1, edn("[[1]]")), link::query_chunk(1, edn("42")), Step::end()},
                   FindSpec::Kind::Rel, "bad result chunk 42", 39});
  cases.push_back({"chunk that does not decode", {link::query_chunk_raw(1, ""), Step::end()}, FindSpec::Kind::Rel,
                   nullptr, 39});
  // A status that arrives after good chunks also replaces the rows collected so far with the
  // error.
  cases.push_back({"status after chunks",
                   {link::query_chunk(1, edn("[[1]]")), Step::status(grpc::StatusCode::ABORTED, "gone")},
                   FindSpec::Kind::Rel, "gone", 36});
  cases.push_back({"status before chunks", {Step::status(grpc::StatusCode::NOT_FOUND, "no db")}, FindSpec::Kind::Rel,
                   "no db", 36});
  // The loop variable is a non-const reference because the script is moved out of the case into
  // the server.
  for (Case& c : cases) {
    server_->push(link::kPeerServerQuery, std::move(c.script));
    auto out = block_on(client_->query(DbSelector::current(), edn("[:find ?e :where [?e :a]]"), {}, std::nullopt));
    if (c.failure_code == 0) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message();
      EXPECT_EQ(out->find_spec.kind, c.spec) << c.name;
      EXPECT_EQ(show(out->value), c.value) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().code(), c.failure_code) << c.name << ": " << out.error().message();
      // For code 36 the server's text is checked in the nested status; for other codes it is the
      // message of the error itself.
      if (c.value && c.failure_code == 36) {
        EXPECT_EQ(status_of(out.error()).status.message, c.value) << c.name;
      } else if (c.value) {
        EXPECT_EQ(out.error().message(), c.value) << c.name;
      }
    }
  }
}

TEST_F(RemoteTest, Pull) {
  server_->push(link::kPeerServerPull, {link::pull_reply(edn("{:db/id 1 :a/b \"x\"}")), Step::end()});
  auto tree = block_on(client_->pull(DbSelector::history(), edn("[*]"), edn("[:a/b \"x\"]")));
  ASSERT_TRUE(tree) << tree.error().message();
  // The map prints with :a/b first although the reply was written with :db/id first, so the text
  // does not follow the order of the literal.
  EXPECT_EQ(show(*tree), "{:a/b \"x\", :db/id 1}");
  protocol::PullRequest want;
  want.selector = protocol::DatabaseSelector{"db", protocol::History{}};
  want.pattern = wire::encode_value(edn("[*]"));
  // The entity may be a lookup by attribute and value as well as a plain id; it is sent as an
  // encoded value either way.
  want.entity = wire::encode_value(edn("[:a/b \"x\"]"));
  EXPECT_EQ(last_request(link::kPeerServerPull), protocol::encode(want));

  // An empty field is not read as nil or as an empty map; it is a decoding failure.
  server_->push(link::kPeerServerPull, {link::pull_reply_raw(""), Step::end()});
  auto empty = block_on(client_->pull(DbSelector::current(), edn("[*]"), edn("1")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), 38);

  // The value 1 decodes completely and one byte remains. The decoder must use up the whole field,
  // so the leftover is an error.
  server_->push(link::kPeerServerPull, {link::pull_reply_raw(wire::encode_value(edn("1")) + "x"), Step::end()});
  auto trailing = block_on(client_->pull(DbSelector::current(), edn("[*]"), edn("1")));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().code(), 38);
  EXPECT_EQ(trailing.error().message(), "trailing bytes after wire payload");
}

TEST_F(RemoteTest, DatomsRequest) {
  server_->push(link::kPeerServerDatoms, {Step::end()});
  // A limit of 0 leaves the request's limit field at its default, as `want` does not set it.
  auto none = block_on(client_->datoms(DbSelector::current(), IndexKind::AEVT, {}, 0));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  protocol::DatomsRequest want;
  want.selector = protocol::DatabaseSelector{"db", std::monostate{}};
  // The index is sent as its name in lower case, not as a number.
  want.index = "aevt";
  want.components = wire::encode_value(edn("[]"));
  EXPECT_EQ(last_request(link::kPeerServerDatoms), protocol::encode(want));

  server_->push(link::kPeerServerDatoms, {Step::end()});
  // Components of different types show that they are encoded in order as one vector, without being
  // checked against the index.
  std::vector<Edn> components = {edn("1"), edn(":a/b"), edn("\"v\""), edn("#inst 5"), edn("9")};
  ASSERT_TRUE(block_on(client_->datoms(DbSelector::as_of(3), IndexKind::VAET, components, 10)));
  want.selector = protocol::DatabaseSelector{"db", protocol::AsOf{3}};
  want.index = "vaet";
  want.components = wire::encode_value(Edn::vector(components));
  want.limit = 10;
  EXPECT_EQ(last_request(link::kPeerServerDatoms), protocol::encode(want));
}

// Attribute 100 and the first transaction are fixed, so the rows in the tests differ only in
// entity, value and the added flag.
Datom datom(uint64_t e, Value v, bool added = true) { return Datom{e, 100, std::move(v), tx_entity(1), added}; }

TEST_F(RemoteTest, DatomsRowsAndValues) {
  // The chunk builder needs these names for the keyword ids of datoms 6 and 7. The client is not
  // given the interner, yet must show :a/b and :b.
  KeywordInterner names;
  uint64_t ab = names.insert(Keyword::parse("a/b"));
  uint64_t bare = names.insert(Keyword::parse("b"));
  // Only the class and the value type of a sealed value appear in the row, as {:class 3, :type
  // :db.type/string}; the epoch and the body do not.
  Sealed sealed;
  sealed.klass = 3;
  sealed.epoch = 1;
  sealed.vtype = ValueType::Str;
  sealed.body = SharedBytes(std::string_view("ciphertext"));
  // The second reference is 2^63, one more than a signed 64-bit integer can hold, and is expected
  // back as the maximum 9223372036854775807 instead of wrapping to a negative number.
  std::vector<Datom> first = {
      datom(1, Value::ref(5)),
      datom(2, Value::ref(uint64_t{1} << 63)),
      datom(3, Value::sealed(sealed)),
      datom(4, Value::bytes(std::span<const uint8_t>())),
      datom(5, Value::uuid(Uuid128{})),
  };
  std::vector<Datom> second = {
      datom(6, Value::keyword(ab)),
      datom(7, Value::keyword(bare)),
      datom(8, Value::instant(-5), false),
      datom(9, Value::double_(1.5)),
      datom(10, Value::boolean(true)),
      datom(11, Value::str("s")),
      datom(12, Value::long_(-3)),
  };
  std::vector<Datom> none;
  // Neither the last flag on the first chunk nor the empty chunk in the middle ends the reading:
  // 5, 0 and 7 datoms give 12 rows in the order sent.
  server_->push(link::kPeerServerDatoms, {link::datom_chunk(first, &names, true), link::datom_chunk(none, &names),
                                          link::datom_chunk(second, &names), Step::end()});
  auto rows = block_on(client_->datoms(DbSelector::current(), IndexKind::EAVT, {}, 0));
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> shown;
  for (const DatomRow& r : *rows) {
    shown.push_back(std::to_string(r.e) + " " + std::to_string(r.a) + " " + show(r.v) + " " + std::to_string(r.tx) +
                    (r.added ? "" : " retracted"));
  }
  std::string tx = std::to_string(tx_entity(1));
  std::vector<std::string> want = {
      "1 100 5 " + tx,
      "2 100 9223372036854775807 " + tx,
      "3 100 #velmor/redacted {:class 3, :type :db.type/string} " + tx,
      "4 100 #bytes \"\" " + tx,
      "5 100 #uuid \"00000000000000000000000000000000\" " + tx,
      "6 100 :a/b " + tx,
      "7 100 :b " + tx,
      "8 100 #inst -5 " + tx + " retracted",
      "9 100 1.5 " + tx,
      "10 100 true " + tx,
      "11 100 \"s\" " + tx,
      "12 100 -3 " + tx,
  };
  // Comparing whole vectors checks the number and the order of the rows along with their text.
  EXPECT_EQ(shown, want);
}

TEST_F(RemoteTest, DatomsLimitIsTheServersAndFailuresDropEverything) {
  std::vector<Datom> many;
  for (uint64_t e = 1; e <= 25; ++e) many.push_back(datom(e, Value::long_(static_cast<int64_t>(e))));
  // The server sends 25 rows although the call asks for 10. The client does not cut the list; the
  // limit is only passed on in the request.
  server_->push(link::kPeerServerDatoms, {link::datom_chunk(many), Step::end()});
  auto all = block_on(client_->datoms(DbSelector::current(), IndexKind::EAVT, {}, 10));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 25u);

  std::vector<Datom> two(many.begin(), many.begin() + 2);
  // Four rows arrive before the status, but the caller gets only the error, so a partial read
  // cannot be mistaken for a complete one.
  server_->push(link::kPeerServerDatoms, {link::datom_chunk(two), link::datom_chunk(two),
                                          Step::status(grpc::StatusCode::UNAVAILABLE, "lost")});
  auto failed = block_on(client_->datoms(DbSelector::current(), IndexKind::EAVT, {}, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(status_of(failed.error()).status.message, "lost");

  // An empty payload differs from an encoded empty list: the list just adds no rows, while this
  // fails with 38 even after a good chunk.
  server_->push(link::kPeerServerDatoms, {link::datom_chunk(two), link::datom_chunk_raw(""), Step::end()});
  auto empty_field = block_on(client_->datoms(DbSelector::current(), IndexKind::EAVT, {}, 0));
  ASSERT_FALSE(empty_field);
  EXPECT_EQ(empty_field.error().code(), 38);
}

TEST(RemoteValues, UnknownKeywordIdIsNil) {
  KeywordInterner empty;
  // An id that was never interned becomes nil, so one unknown keyword does not fail the
  // conversion.
  EXPECT_TRUE(remote::value_to_edn(Value::keyword(7), empty).is_nil());
}

TEST(RemoteConnect, EndpointFailures) {
  // The leading space makes the URI invalid, so this fails with code 40 before a connection
  // matters.
  auto bad = block_on(RemoteClient::connect(" http://127.0.0.1:1", "db", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 40);
  EXPECT_EQ(bad.error().message(), "bad endpoint: invalid URI");
  // Unlike the lazy channel of the fixture, connect reports an unreachable server itself, with
  // code 37. The 500 ms limit bounds the wait.
  auto refused = block_on(RemoteClient::connect("http://127.0.0.1:1", "db", std::string("secret-token"),
                                                std::nullopt, std::chrono::milliseconds(500)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 37);
  // The token is passed to the failing call on purpose: error messages may end up in logs, so the
  // text must not contain it.
  EXPECT_EQ(refused.error().message().find("secret-token"), std::string::npos);
}

TEST(RemoteConnect, ConnectsAndCalls) {
  // This test does not use the fixture, since it checks the real connect path with an endpoint
  // taken from the server.
  auto server = link::FakePeerServer::start();
  ASSERT_TRUE(server);
  (*server)->push(link::kPeerServerDbStats, {link::db_stats_reply(3, 2, 1, 0), Step::end()});
  auto client = block_on(RemoteClient::connect((*server)->endpoint(), "db", std::nullopt, std::nullopt));
  ASSERT_TRUE(client) << client.error().message();
  auto stats = block_on((*client)->stats(DbSelector::current()));
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(*stats, (DbStats{3, 2, 1, 0}));
  // Without a token no authorization entry is sent at all, rather than one with an empty value.
  EXPECT_EQ((*server)->calls(link::kPeerServerDbStats)[0].authorization, std::nullopt);
}

}  // namespace
}  // namespace velmor::client
