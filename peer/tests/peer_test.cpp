// The peer's shared state without a network: report application, the
// handshake, the idle limit, the retry rule, tempids, waiting for a basis
// and loading the protection keys.
#include "peer/peer.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "core/wire.h"
#include "peer/unsealer.h"
#include "runtime/async_runtime.h"
#include "tests/support/core/wire_encoders.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {
namespace {

using namespace std::chrono_literals;
using protocol::Handshake;
using protocol::Heartbeat;
using protocol::IndexBasis;
using protocol::SubscribeItem;
using protocol::TxReport;
using runtime::block_on;

constexpr EntityId kNameAttr = 100;
constexpr EntityId kColorAttr = 101;

// Attributes and idents are separate lists joined by the attribute id, so a test can rename an
// ident or drop an attribute without touching the other list.
testing::SchemaSectionSpec schema_spec() {
  testing::SchemaSectionSpec s;
  s.version = 2;
  s.attrs = {Attribute{kNameAttr, ValueType::Str, Cardinality::One, Unique::Identity, false, false, false},
             Attribute{kColorAttr, ValueType::Keyword, Cardinality::One, std::nullopt, false, false, false}};
  s.idents = {{Keyword::make("item", "name"), kNameAttr}, {Keyword::make("item", "color"), kColorAttr}};
  return s;
}

// Builds a state that has no database yet; only a handshake creates one. The client gets a null
// channel, so tests on this state must stay away from anything that sends a request.
std::shared_ptr<PeerShared> make_shared_state(PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "test")) {
  return std::make_shared<PeerShared>(std::move(config), 0, std::nullopt,
                                      protocol::TransactorClient(nullptr, std::nullopt), 0);
}

// The basis is the transactor's own position, not that of the peer's database. A heartbeat of 0
// announces no interval.
SubscribeItem handshake(uint64_t basis, std::string schema, uint64_t heartbeat_ms = 0) {
  return SubscribeItem{Handshake{basis, 0, std::move(schema), heartbeat_ms}};
}

// A shared state after a handshake at basis 0.
std::shared_ptr<PeerShared> started(testing::SchemaSectionSpec spec = schema_spec()) {
  auto shared = make_shared_state();
  auto hs = accept_handshake(*shared, handshake(0, testing::encode_schema_section(spec)));
  // A function that returns a value cannot use ASSERT, so a failed handshake is recorded here and
  // the test goes on with the state as it is.
  EXPECT_TRUE(hs) << hs.error().message();
  return shared;
}

// A report of datoms whose keyword values are given by text.
TxReport report(uint64_t t, int64_t instant, const std::vector<Datom>& datoms, const KeywordInterner* names = nullptr) {
  // Keyword values are numbers that mean something only in the interner that issued them. The
  // encoder needs that interner to write their text; without keyword values it can stay null.
  return TxReport{t, instant, testing::encode_datoms(datoms, names)};
}

int64_t instant_of(const Db& db, uint64_t t) {
  const int64_t* v = db.instants().by_t.find(t);
  // A missing instant becomes -1, a value that none of these tests uses as a real one.
  return v ? *v : -1;
}

TEST(ApplyItem, ReportBeforeHandshakeFails) {
  auto shared = make_shared_state();
  auto r = apply_item(*shared, SubscribeItem::Item{report(1, 5, {})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol error: report before handshake");
  // The refused report must not move the watch, or a waiter would wake for a basis that no
  // database has.
  EXPECT_EQ(shared->basis_watch()->value(), 0u);
}

TEST(ApplyItem, ReportsApplyInOrderAndOldOnesChangeNothing) {
  auto shared = started();
  const EntityId tx1 = tx_entity(1);
  // The datom reads as entity 7, attribute, value, transaction, asserted. Its transaction entity
  // is made from the same t as the report.
  ASSERT_TRUE(apply_item(*shared, report(1, 1000, {{7, kNameAttr, Value::str("a"), tx1, true}})));
  EXPECT_EQ(shared->basis_watch()->value(), 1u);
  Db db = shared->current_db();
  EXPECT_EQ(db.basis_t(), 1u);
  EXPECT_EQ(db.attribute_values(7, kNameAttr), std::vector<Value>{Value::str("a")});
  EXPECT_EQ(instant_of(db, 1), 1000);

  // A report at the current basis: nothing, and the watch is not sent.
  const uint64_t version = shared->basis_watch()->version();
  // This report has t 1 while the database is at 1, so it is skipped as a whole, although it names
  // another entity and another instant. This is what makes a repeated delivery harmless.
  ASSERT_TRUE(apply_item(*shared, report(1, 2000, {{8, kNameAttr, Value::str("b"), tx1, true}})));
  EXPECT_EQ(shared->basis_watch()->version(), version);
  EXPECT_EQ(shared->current_db().recorded().size(), db.recorded().size());

  // Heartbeats, index bases and a second handshake change nothing.
  for (SubscribeItem::Item item : {SubscribeItem::Item{Heartbeat{9}}, SubscribeItem::Item{IndexBasis{9}},
                                   handshake(9, "not a schema", 5).item}) {
    // The handshake in this list has a basis of 9, a schema that cannot be decoded and an interval
    // of 5. It succeeds and the interval stays 0, so apply_item does not look inside it; only
    // accept_handshake does.
    ASSERT_TRUE(apply_item(*shared, item));
  }
  EXPECT_EQ(shared->basis_watch()->version(), version);
  EXPECT_EQ(shared->heartbeat_interval_ms(), 0u);
  EXPECT_EQ(shared->current_db().basis_t(), 1u);
}

TEST(ApplyItem, TransactionInstantFollowsItsOwnDatoms) {
  struct Case {
    const char* name;
    std::vector<Datom> extra;
    int64_t expected;
  };
  // The state starts at basis 0 and the report has t 3. A gap is accepted: t has to be above the
  // basis, not next to it.
  const uint64_t t = 3;
  const EntityId tx = tx_entity(t);
  // The report's own instant, 500, is the fallback. An assertion on the transaction's own entity
  // overrides it with 777, a later retraction of that value brings back 500, and an assertion
  // about transaction 2 has no say in transaction 3.
  std::vector<Case> cases = {
      {"none", {}, 500},
      {"asserted", {{tx, kTxInstantAttr, Value::instant(777), tx, true}}, 777},
      {"asserted then retracted",
       {{tx, kTxInstantAttr, Value::instant(777), tx, true}, {tx, kTxInstantAttr, Value::instant(777), tx, false}},
       500},
      {"another entity's", {{tx_entity(2), kTxInstantAttr, Value::instant(888), tx, true}}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = started();
    // An ordinary datom comes first in each report, so the instant has to be found among other
    // datoms and not just at the front.
    std::vector<Datom> datoms = {{7, kNameAttr, Value::str("a"), tx, true}};
    datoms.insert(datoms.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(apply_item(*shared, report(t, 500, datoms)));
    EXPECT_EQ(instant_of(shared->current_db(), t), c.expected);
  }
}

TEST(ApplyItem, NewKeywordsResolveAndAFailedReportKeepsNone) {
  auto shared = started();
  KeywordInterner names;
  // This number belongs to the test's interner. The peer gives the keyword a number of its own, so
  // the checks below compare resolved keywords and not the two numbers.
  const uint64_t green = names.insert(Keyword::make("color", "green"));
  const EntityId tx1 = tx_entity(1), tx2 = tx_entity(2);

  // A report that interns :color/green and then fails to decode.
  TxReport bad = report(1, 10, {{7, kColorAttr, Value::keyword(green), tx1, true}}, &names);
  bad.datoms += '\x00';  // trailing bytes after the list
  auto failed = apply_item(*shared, bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<PeerError::Wire>());
  // By the time the trailing byte is noticed the keyword has been read. The size of 0 shows that
  // new keywords reach the shared state only once the whole report has decoded.
  EXPECT_EQ(shared->state_copy()->interner.size(), 0u);
  EXPECT_EQ(shared->basis_watch()->value(), 0u);

  // The same keyword in the next report: the database resolves it.
  ASSERT_TRUE(apply_item(*shared, report(2, 20, {{7, kColorAttr, Value::keyword(green), tx2, true}}, &names)));
  Db db = shared->current_db();
  std::vector<Value> colors = db.attribute_values(7, kColorAttr);
  ASSERT_EQ(colors.size(), 1u);
  // The value has to be resolved with the interner of the same database snapshot it was read from.
  EXPECT_EQ(db.interner().resolve(colors[0].as_keyword()), Keyword::make("color", "green"));
  EXPECT_EQ(value_to_edn(db, colors[0]).to_string(), ":color/green");
  EXPECT_EQ(db.idents().id_of(Keyword::make("item", "color")), kColorAttr);
}

TEST(AcceptHandshake, FirstItemClassification) {
  const std::string schema = testing::encode_schema_section(schema_spec());
  struct Case {
    const char* name;
    // Three outcomes are nested here: an unexpected status means the stream failed, an empty
    // optional means it ended, and a value is the first item received.
    std::expected<std::optional<SubscribeItem>, protocol::Status> first;
    std::string expected;
  };
  // A stream that ends and an item with nothing in it give the same error, while an item of the
  // wrong kind gets a different one. A failed stream passes its status on unchanged.
  std::vector<Case> cases = {
      {"status", std::unexpected(protocol::Status{14, "down", std::nullopt}),
       "code: 'The service is currently unavailable', message: \"down\""},
      {"end", std::optional<SubscribeItem>(), "protocol error: subscription ended before handshake"},
      {"empty item", std::optional<SubscribeItem>(SubscribeItem{}),
       "protocol error: subscription ended before handshake"},
      {"report first", std::optional<SubscribeItem>(SubscribeItem{TxReport{1, 0, ""}}),
       "protocol error: subscription must begin with a handshake"},
      {"heartbeat first", std::optional<SubscribeItem>(SubscribeItem{Heartbeat{1}}),
       "protocol error: subscription must begin with a handshake"},
  };
  // The loop variable is not const because the first item is moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    auto r = accept_handshake(*shared, std::move(c.first));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    // A refused first item must leave the state without a database, so that nobody reads one that
    // was never set up.
    EXPECT_FALSE(shared->db_if_any());
  }

  auto shared = make_shared_state();
  auto bad_schema = accept_handshake(*shared, handshake(3, "\xff"));
  ASSERT_FALSE(bad_schema);
  // A handshake whose schema does not decode is a Wire error, unlike the wrong kinds of first item
  // above, which are protocol errors.
  EXPECT_TRUE(bad_schema.error().is<PeerError::Wire>());
}

TEST(AcceptHandshake, BuildsOrKeepsTheDatabase) {
  // Without a state: the schema builds an empty database.
  auto shared = make_shared_state();
  auto basis = accept_handshake(*shared, handshake(4, testing::encode_schema_section(schema_spec()), 1500));
  ASSERT_TRUE(basis);
  // The return value is the transactor's basis, 4, while the new database starts at 0, since a
  // schema alone brings no transactions. The difference is what the peer still has to receive.
  EXPECT_EQ(*basis, 4u);
  EXPECT_EQ(shared->heartbeat_interval_ms(), 1500u);
  Db db = shared->current_db();
  EXPECT_EQ(db.basis_t(), 0u);
  ASSERT_NE(db.schema().attribute(kNameAttr), nullptr);
  EXPECT_EQ(db.idents().id_of(Keyword::make("item", "name")), kNameAttr);

  // With a state: only the idents change; the database keeps its schema.
  ASSERT_TRUE(apply_item(*shared, report(5, 1, {{7, kNameAttr, Value::str("a"), tx_entity(5), true}})));
  testing::SchemaSectionSpec renamed = schema_spec();
  renamed.idents = {{Keyword::make("thing", "label"), kNameAttr}};
  // Drops the color attribute from the new schema. It is still found in the database afterwards,
  // which shows that the second handshake did not rebuild it.
  renamed.attrs.pop_back();
  // The transactor's basis equals the local one, 5, and is accepted. Only a lower one, such as the
  // 4 further down, is refused.
  ASSERT_TRUE(accept_handshake(*shared, handshake(5, testing::encode_schema_section(renamed))));
  PeerState state = *shared->state_copy();
  EXPECT_EQ(state.idents.id_of(Keyword::make("thing", "label")), kNameAttr);
  EXPECT_NE(state.db.schema().attribute(kColorAttr), nullptr);
  EXPECT_EQ(state.db.basis_t(), 5u);

  // A transactor behind the local basis is refused.
  auto behind = accept_handshake(*shared, handshake(4, testing::encode_schema_section(schema_spec())));
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(), "protocol error: published snapshot basis 5 is newer than transactor basis 4");
}

TEST(IdleTimeout, ConfiguredHeartbeatAndSaturation) {
  auto shared = make_shared_state();
  EXPECT_EQ(shared->idle_timeout(), std::nullopt);
  const std::string schema = testing::encode_schema_section(schema_spec());
  ASSERT_TRUE(accept_handshake(*shared, handshake(0, schema, 1000)));
  // The limit is three heartbeat intervals, so a beat or two may be late before the connection
  // counts as idle: 1000 ms gives 3 s.
  EXPECT_EQ(shared->idle_timeout(), (WaitLimit{3, 0}));
  ASSERT_TRUE(accept_handshake(*shared, handshake(0, schema, 1234)));
  // Three times 1234 ms is 3702 ms, kept as 3 s and 702,000,000 ns, so the fraction of a second is
  // not lost.
  EXPECT_EQ(shared->idle_timeout(), (WaitLimit{3, 702'000'000}));
  // Three times 2^63 does not fit in 64 bits. Wrapping around would give 2^63 again, so the test
  // expects the product to stop at the largest value instead.
  ASSERT_TRUE(accept_handshake(*shared, handshake(0, schema, uint64_t{1} << 63)));
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(shared->idle_timeout(), WaitLimit::from_millis(max));
  // Far too large for a timer: no deadline at all.
  EXPECT_EQ(shared->idle_timeout()->deadline_after(std::chrono::steady_clock::now()), std::nullopt);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitLimit::from_millis(1500).deadline_after(now), now + 1500ms);

  PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "test");
  config.idle_timeout = 250ms;
  auto fixed = make_shared_state(std::move(config));
  ASSERT_TRUE(accept_handshake(*fixed, handshake(0, schema, 1000)));
  // A configured limit wins over the heartbeat: 250 ms stays, although an interval of 1000 ms
  // would have given 3 s.
  EXPECT_EQ(fixed->idle_timeout(), (WaitLimit{0, 250'000'000}));
}

TEST(IsRetryable, Table) {
  auto status = [](int32_t code, std::string message) {
    return PeerError::status(protocol::Status{code, std::move(message), std::nullopt});
  };
  struct Case {
    PeerError error;
    bool expected;
  };
  // A status is retried only for certain pairs of code and message. Code 9 needs the standby or
  // deposed wording, and the capital S in "Standby node" is enough to miss it. Code 14 needs the
  // connection failure, so "overloaded" is final. The right word under another code, or in a
  // protocol error, does not count.
  std::vector<Case> cases = {
      {PeerError::transport("refused"), true},
      {status(9, "node is in standby"), true},
      {status(9, "leader deposed"), true},
      {status(9, "Standby node"), false},
      {status(9, "not leader"), false},
      {status(14, "failed to connect to all addresses"), true},
      {status(14, "overloaded"), false},
      {status(4, "connect"), false},
      {PeerError::protocol("standby"), false},
      {PeerError::closed(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_retryable(c.error), c.expected) << c.error.message();
}

TEST(DecodeTempids, Table) {
  auto encoded = [](Edn v) { return wire::encode_value(v); };
  // The entries are given as b, then a, and compared with a sorted map, so their order on the wire
  // does not matter.
  auto ok = decode_tempids(encoded(Edn::map({{Edn::str("b"), Edn::long_(2)}, {Edn::str("a"), Edn::long_(1)}})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}));
  auto empty = decode_tempids(encoded(Edn::map({})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Keys must be strings and values integers that are not negative, because the result holds
  // unsigned ids: -1 would otherwise turn into a huge entity id. One bad entry fails the whole
  // map.
  std::vector<Case> cases = {
      {encoded(Edn::map({{Edn::str("a"), Edn::long_(-1)}})), "protocol error: bad entity id"},
      {encoded(Edn::map({{Edn::keyword(Keyword::make(std::nullopt, "a")), Edn::long_(1)}})),
       "protocol error: bad tempid entry"},
      {encoded(Edn::map({{Edn::str("a"), Edn::str("1")}})), "protocol error: bad tempid entry"},
      {encoded(Edn::vector({})), "protocol error: tempids must be a map"},
  };
  for (const Case& c : cases) {
    auto r = decode_tempids(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
  // No bytes at all is a decoding error. A transaction without tempids has to send an encoded
  // empty map, as above.
  auto wire_error = decode_tempids("");
  ASSERT_FALSE(wire_error);
  EXPECT_TRUE(wire_error.error().is<PeerError::Wire>());
}

TEST(WaitForBasis, WakesAtTheBasisAndClosesWithTheState) {
  auto shared = started();
  Peer peer(shared, SubscriptionGuard());
  // Basis 0 is already reached, so this wait returns without any report.
  auto at_zero = block_on(peer.wait_for_basis(0));
  ASSERT_TRUE(at_zero);

  std::vector<std::future<std::expected<Db, PeerError>>> waits;
  for (uint64_t t : {1, 2, 3}) {
    waits.push_back(asio::co_spawn(runtime::AsyncRuntime::instance().executor(), peer.wait_for_basis(t),
                                   asio::use_future));
  }
  // Gives the three waits up to about a second to register. Without this the report could be
  // applied first, and the waits would return at once without ever being woken.
  for (int i = 0; i < 1000 && shared->basis_watch()->waiter_count() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(apply_item(*shared, report(1, 1, {})));
  ASSERT_EQ(waits[0].wait_for(2s), std::future_status::ready);
  EXPECT_GE(waits[0].get()->basis_t(), 1u);
  // Waking for basis 1 must not end the wait for 2; it has to check the basis and go on waiting.
  EXPECT_EQ(waits[1].wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(apply_item(*shared, report(2, 2, {})));
  ASSERT_EQ(waits[1].wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waits[1].get()->basis_t(), 2u);

  // The shared state goes: the last wait ends with Closed.
  shared.reset();
  // The peer holds the shared state too, so resetting the local pointer is not enough. Assigning a
  // new peer drops that last reference, and the pending wait must not keep the state alive itself,
  // or it would never end.
  peer = Peer(make_shared_state(), SubscriptionGuard());
  ASSERT_EQ(waits[2].wait_for(2s), std::future_status::ready);
  auto closed = waits[2].get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "connection closed");
}

// A key source over a fixed table; counts its requests.
class TableKeySource final : public StorageKeySource {
 public:
  std::map<std::string, KeyMaterial> keys;
  // The counter is atomic and the list below has a mutex, since resolve runs on the runtime's
  // threads while the test has its own.
  std::atomic<int> asked{0};
  std::vector<std::string> asked_ids;
  std::mutex mu;

  asio::awaitable<std::expected<KeyMaterial, crypto::KeyError>> resolve(std::string_view key_id,
                                                                        uint32_t epoch) override {
    ++asked;
    {
      // The lock has its own block so that it is released before the coroutine suspends on the
      // timer; a mutex must be unlocked by the thread that locked it, and a coroutine may resume
      // on another.
      std::lock_guard lock(mu);
      asked_ids.push_back(std::string(key_id) + "@" + std::to_string(epoch));
    }
    // The short pause keeps a load in progress long enough for other callers to arrive during it,
    // which is the case the concurrent test needs.
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    auto it = keys.find(std::string(key_id));
    // A key that is not in the table is an error for that one key. The loader is expected to leave
    // the class out and carry on.
    if (it == keys.end()) co_return std::unexpected(crypto::KeyError::no_current_epoch(std::string(key_id)));
    co_return it->second;
  }
  asio::awaitable<std::expected<KeyMaterial, store::StoreError>> unwrap_storage_key(std::string_view, uint32_t,
                                                                                    std::span<const uint8_t>) override {
    co_return std::unexpected(store::StoreError::io_other("unused"));
  }
};

testing::SchemaSectionSpec protected_schema(std::vector<std::pair<uint64_t, std::string>> classes) {
  testing::SchemaSectionSpec s = schema_spec();
  for (auto& [id, key_id] : classes) {
    ProtectionClass c;
    c.id = id;
    c.key_id = key_id;
    // The epoch is 3 for all classes, which is why the recorded requests end in "@3".
    c.current_epoch = 3;
    s.classes.push_back(c);
  }
  return s;
}

TEST(LoadUnsealer, WithoutAKeySourceOneEmptyUnsealer) {
  auto shared = make_shared_state();  // no database at all: it is not read
  Peer peer(shared, SubscriptionGuard());
  auto first = block_on(peer.load_unsealer());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->keys().empty());
  auto second = block_on(peer.load_unsealer());
  ASSERT_TRUE(second);
  // Comparing the pointers shows that the empty unsealer is built once and then shared.
  EXPECT_EQ(first->get(), second->get());
}

TEST(LoadUnsealer, KeySourceAskedOncePerClassInOrder) {
  auto source = std::make_shared<TableKeySource>();
  // Only the second class has a key, so the lookup for "key-one" fails and the load still has to
  // succeed.
  source->keys["key-two"] = KeyMaterial{2};
  PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "test");
  config.storage_key_source = source;
  auto shared = make_shared_state(std::move(config));
  ASSERT_TRUE(accept_handshake(*shared, handshake(0, testing::encode_schema_section(
                                                         protected_schema({{1, "key-one"}, {2, "key-two"}})))));
  Peer peer(shared, SubscriptionGuard());
  std::vector<std::future<std::expected<std::shared_ptr<const Unsealer>, PeerError>>> calls;
  // Four loads are started without waiting for any of them, so they compete for the one shared
  // result.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(
        asio::co_spawn(runtime::AsyncRuntime::instance().executor(), peer.load_unsealer(), asio::use_future));
  }
  std::shared_ptr<const Unsealer> first;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    if (!first) first = *r;
    EXPECT_EQ(r->get(), first.get());
  }
  // Two requests for two classes: the callers share a single load. Loading separately would have
  // made eight.
  EXPECT_EQ(source->asked.load(), 2);
  EXPECT_EQ(source->asked_ids, (std::vector<std::string>{"key-one@3", "key-two@3"}));
  // The class without a key is simply missing. The one entry is class 2 at epoch 3.
  ASSERT_EQ(first->keys().size(), 1u);
  EXPECT_EQ(first->keys().begin()->first, (ClassKeyId{2, 3}));
}

TEST(LoadUnsealer, EmptyKeyIdentityFailsEveryCall) {
  auto source = std::make_shared<TableKeySource>();
  PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "test");
  config.storage_key_source = source;
  auto shared = make_shared_state(std::move(config));
  ASSERT_TRUE(accept_handshake(
      *shared, handshake(0, testing::encode_schema_section(protected_schema({{1, "k1"}, {2, ""}, {3, "k3"}})))));
  Peer peer(shared, SubscriptionGuard());
  // The second round shows that a failure is not remembered: the next call starts again from the
  // first class.
  for (int i = 0; i < 2; ++i) {
    auto r = block_on(peer.load_unsealer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "protocol error: key identity must not be empty");
  }
  EXPECT_FALSE(shared->unsealer_cell().is_set());
  // In each round class 1 is asked for, then the empty identity of class 2 ends the load before
  // "k3" is reached. Two rounds therefore give "k1@3" twice and nothing else.
  EXPECT_EQ(source->asked_ids, (std::vector<std::string>{"k1@3", "k1@3"}));
}

}  // namespace
}  // namespace velmor::peer
