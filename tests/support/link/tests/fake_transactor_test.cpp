// The fake transactor end to end at the byte level: transactions through
// the generated Transactor stub, the reports read back from Subscribe and
// decoded with the product's wire codec, and a published snapshot read back
// with the store's readers.
#include "tests/support/link/fake_transactor.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <filesystem>
#include <memory>
#include <set>

#include "core/datom_key.h"
#include "core/edn_convert.h"
#include "core/wire.h"
#include "core/wire_datoms.h"
#include "core/wire_schema.h"
#include "store/filesystem_store.h"
#include "store/index_manifest.h"
#include "store/published_root.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/replies.h"
#include "tests/support/link/velmor.grpc.pb.h"

namespace velmor::testing::link {
namespace {

using namespace std::chrono_literals;

// Starts a fake whose clock is predictable: it begins at 1'700'000'000'000 and moves on by 1000 at
// each reading. The first commit is stamped 1'700'000'001'000 and the fourth 1'700'000'004'000,
// numbers the tests compare exactly. Any clock the caller put into the options is overwritten.
std::unique_ptr<FakeTransactor> start_fake(FakeTransactorOptions options = {}) {
  int64_t now = 1'700'000'000'000;
  options.log.clock = [now]() mutable { return now += 1000; };
  auto fake = FakeTransactor::start(std::move(options));
  // Throwing ends the test at once, so callers can use the returned pointer without a check.
  if (!fake) throw std::runtime_error(fake.error());
  return std::move(*fake);
}

// Connects to the port the fake reports after its start, so no test depends on a fixed port
// number.
std::shared_ptr<grpc::Channel> channel_to(const FakeTransactor& fake) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(fake.port()), grpc::InsecureChannelCredentials());
}

// Sends EDN text as wire bytes through the stub. Without a status pointer the call is expected to
// succeed and a failure is recorded against the test; with one, the caller judges the outcome and
// the response is of no use when the call failed.
v1::TransactResponse transact(v1::Transactor::Stub& stub, std::string_view forms, grpc::Status* status = nullptr) {
  v1::TransactRequest req;
  req.set_database("test");
  req.set_protocol_version(3);
  req.set_tx_data(wire::encode_value(edn(forms)));
  v1::TransactResponse resp;
  grpc::ClientContext ctx;
  grpc::Status st = stub.Transact(&ctx, req, &resp);
  if (status) {
    *status = st;
  } else {
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  return resp;
}

// Tempids travel as one encoded map from the tempid's text to its entity id. They are copied into
// an ordered map of owned strings, so nothing points into the decoded value afterwards.
std::map<std::string, int64_t> tempids_of(const v1::TransactResponse& resp) {
  auto m = wire::decode_value(resp.tempids());
  EXPECT_TRUE(m.has_value());
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : m->pairs()) out[std::string(k.text())] = v.as_long();
  return out;
}

// "e a v +/-" with the value as EDN text.
std::string datom_text(const Datom& d, const KeywordInterner& interner) {
  return std::to_string(d.e) + " " + std::to_string(d.a) + " " + value_to_edn(interner, Idents(), d.v).to_string() +
         (d.added ? " +" : " -");
}

// The datoms of a report as EDN rows [e a v added] with keyword values
// resolved, so tests compare texts.
std::vector<std::string> rows(std::string_view datoms_wire) {
  // Each call decodes into an interner of its own, so keyword ids need not match those inside the
  // fake. Only the printed names are compared.
  KeywordInterner interner;
  auto datoms = wire::decode_datoms(datoms_wire, interner);
  EXPECT_TRUE(datoms.has_value());
  std::vector<std::string> out;
  if (!datoms) return out;
  for (const Datom& d : *datoms) {
    // The instant datom that comes with each transaction is left out, so expected rows name only
    // what the forms themselves changed.
    if (d.a != kTxInstantAttr) out.push_back(datom_text(d, interner));
  }
  return out;
}

TEST(FakeTransactor, transactions_come_back_as_reports_of_a_subscription) {
  auto fake = start_fake();
  auto channel = channel_to(*fake);
  auto stub = v1::Transactor::NewStub(channel);

  auto r1 = transact(*stub, R"([{:db/id "ann" :person/name "Ann" :person/age 31 :person/tags [:a :b]}])");
  // A basis of 0 means an empty log; the first commit moves it to 1.
  EXPECT_EQ(r1.basis_before(), 0u);
  EXPECT_EQ(r1.basis_t(), 1u);
  EXPECT_EQ(r1.tx_instant(), 1'700'000'001'000);
  auto ids = tempids_of(r1);
  ASSERT_EQ(ids.size(), 1u);
  const int64_t ann = ids.at("ann");
  // The partition sits in the high bits of an entity id, so the shift drops the counter and leaves
  // the partition number.
  EXPECT_EQ(static_cast<uint64_t>(ann) >> kPartitionShift, kUserPartition);

  // Cardinality one replaces; an upsert through the unique identity finds Ann.
  auto r2 = transact(*stub, R"([{:db/id "x" :person/name "Ann" :person/age 32}])");
  // The name "Ann" already belongs to an entity, so the new tempid "x" resolves to that one
  // instead of drawing a fresh id.
  EXPECT_EQ(tempids_of(r2).at("x"), ann);
  const std::string e = std::to_string(ann);
  // Attribute ids follow the order of the demo schema from 100 on, which makes 102 :person/age.
  // The old value is retracted before the new one is added, and the repeated name yields no row at
  // all.
  EXPECT_EQ(rows(r2.tx_data()), (std::vector<std::string>{e + " 102 31 -", e + " 102 32 +"}));

  auto r3 = transact(*stub, "[[:db/retract " + e + " :person/tags :a] [:db/add " + e + " :person/tags :b]]");
  EXPECT_EQ(r3.basis_before(), 2u);
  // Adding :b changes nothing because Ann already has it, so the retraction of :a is the only row.
  // 104 is :person/tags.
  EXPECT_EQ(rows(r3.tx_data()), (std::vector<std::string>{e + " 104 :a -"}));

  grpc::Status bad;
  transact(*stub, "[[:db/add 1 :no/such 1]]", &bad);
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The refused transaction used up no t. It took no reading of the clock either, as the instant
  // of the next commit confirms further down.
  EXPECT_EQ(fake->basis_t(), 3u);

  // A subscription from 0: handshake, the three reports, then live ones.
  v1::SubscribeRequest req;
  req.set_database("test");
  req.set_protocol_version(3);
  grpc::ClientContext ctx;
  auto reader = stub->Subscribe(&ctx, req);
  v1::SubscribeItem item;
  ASSERT_TRUE(reader->Read(&item));
  ASSERT_TRUE(item.has_handshake());
  EXPECT_EQ(item.handshake().basis_t(), 3u);
  auto schema = wire::decode_schema_section(item.handshake().schema());
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  // The handshake carries the schema, so a subscriber learns attribute names and types before the
  // first report reaches it.
  EXPECT_EQ(schema->idents.id_of(Keyword::parse("person/name")), 100u);
  EXPECT_EQ(schema->schema.attribute(103)->value_type, ValueType::Ref);
  for (uint64_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(reader->Read(&item));
    ASSERT_TRUE(item.has_tx_report());
    EXPECT_EQ(item.tx_report().t(), t);
  }
  // After the loop item still holds the report of t 3. Its datoms must read the same as those in
  // the direct reply to that transaction.
  EXPECT_EQ(rows(item.tx_report().datoms()), rows(r3.tx_data()));

  // The empty item is sent before Bob's transaction and has to arrive before its report, which
  // shows that broadcasts and reports share one ordered stream.
  fake->broadcast(empty_item());
  ASSERT_TRUE(fake->transact_text(R"([[:db/add "bob" :person/name "Bob"]])").has_value());
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_EQ(item.item_case(), v1::SubscribeItem::ITEM_NOT_SET);
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_EQ(item.tx_report().t(), 4u);
  // This is the fourth commit, hence the fourth step of the clock.
  EXPECT_EQ(item.tx_report().tx_instant(), 1'700'000'004'000);

  fake->drop_streams(grpc::StatusCode::UNAVAILABLE, "going away");
  // Read must have returned false before Finish is called, as the status comes after the last
  // item.
  EXPECT_FALSE(reader->Read(&item));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "going away");

  // A subscription from basis 2 gets only what came after it.
  grpc::ClientContext ctx2;
  req.set_basis_t(2);
  auto reader2 = stub->Subscribe(&ctx2, req);
  std::vector<uint64_t> ts;
  ASSERT_TRUE(reader2->Read(&item));
  EXPECT_TRUE(item.has_handshake());
  // The handshake gives the current basis, 4, and not the basis 2 that the subscriber asked to
  // start from.
  EXPECT_EQ(item.handshake().basis_t(), 4u);
  ASSERT_TRUE(reader2->Read(&item));
  ts.push_back(item.tx_report().t());
  ASSERT_TRUE(reader2->Read(&item));
  ts.push_back(item.tx_report().t());
  EXPECT_EQ(ts, (std::vector<uint64_t>{3, 4}));
  // The stream is still open at this point; cancelling ends it from the client's side without
  // waiting for further items.
  ctx2.TryCancel();
}

TEST(FakeTransactor, sync_storage_info_and_failure_injection) {
  FakeTransactorOptions options;
  options.storage = store::StorageConnection{store::FilesystemStorage{"/data/x"}};
  auto fake = start_fake(std::move(options));
  auto channel = channel_to(*fake);
  auto tx = v1::Transactor::NewStub(channel);
  auto catalog = v1::Catalog::NewStub(channel);

  transact(*tx, R"([[:db/add "a" :person/name "A"]])");
  {
    grpc::ClientContext ctx;
    v1::SyncRequest req;
    v1::SyncResponse resp;
    ASSERT_TRUE(tx->Sync(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.basis_t(), 1u);
  }
  auto storage_info = [&]() {
    grpc::ClientContext ctx;
    v1::GetStorageInfoRequest req;
    v1::GetStorageInfoResponse resp;
    EXPECT_TRUE(catalog->GetStorageInfo(&ctx, req, &resp).ok());
    return resp;
  };
  // Three states of the storage answer are told apart: a known backend, a storage message with no
  // backend set, and no storage message at all. Each set_storage shows in the next call without a
  // restart.
  EXPECT_EQ(storage_info().storage().filesystem().data_dir(), "/data/x");
  fake->set_storage(store::StorageConnection{});
  EXPECT_TRUE(storage_info().has_storage());
  EXPECT_EQ(storage_info().storage().backend_case(), v1::StorageConnection::BACKEND_NOT_SET);
  fake->set_storage(std::nullopt);
  EXPECT_FALSE(storage_info().has_storage());

  fake->fail_next_transacts(2, grpc::StatusCode::FAILED_PRECONDITION, "transactor is standby");
  for (int i = 0; i < 2; ++i) {
    grpc::Status st;
    transact(*tx, R"([[:db/add "b" :person/name "B"]])", &st);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "transactor is standby");
  }
  // The third attempt passes and gets t 2, so the two failed calls committed nothing.
  EXPECT_EQ(transact(*tx, R"([[:db/add "b" :person/name "B"]])").basis_t(), 2u);
  // One successful call, two injected failures and one more success make 4: failed calls are
  // recorded too.
  EXPECT_EQ(fake->server().calls(kTransactorTransact).size(), 4u);
}

TEST(FakeTransactor, token_is_required_when_configured_and_recorded) {
  FakeTransactorOptions options;
  options.token = "s3cret";
  auto fake = start_fake(std::move(options));
  auto stub = v1::Transactor::NewStub(channel_to(*fake));
  // Tries no header, a wrong token and the right one, in that order, because the recorded calls
  // are checked by position afterwards.
  for (std::optional<std::string> auth : {std::optional<std::string>(), std::optional<std::string>("Bearer nope"),
                                          std::optional<std::string>("Bearer s3cret")}) {
    grpc::ClientContext ctx;
    if (auth) ctx.AddMetadata("authorization", *auth);
    v1::SyncRequest req;
    v1::SyncResponse resp;
    grpc::Status st = stub->Sync(&ctx, req, &resp);
    // An empty optional never equals the text, so the case without a header falls on the refused
    // side.
    EXPECT_EQ(st.error_code(), auth == "Bearer s3cret" ? grpc::StatusCode::OK : grpc::StatusCode::UNAUTHENTICATED);
  }
  auto calls = fake->server().calls(kTransactorSync);
  ASSERT_EQ(calls.size(), 3u);
  // A rejected call is recorded as well, with exactly the header it carried or with none.
  EXPECT_FALSE(calls[0].authorization.has_value());
  EXPECT_EQ(calls[1].authorization, "Bearer nope");
  EXPECT_EQ(calls[2].authorization, "Bearer s3cret");
}

TEST(FakeTransactor, heartbeats_arrive_at_the_interval) {
  FakeTransactorOptions options;
  options.heartbeat_interval_ms = 20;
  options.send_heartbeats = true;
  auto fake = start_fake(std::move(options));
  auto stub = v1::Transactor::NewStub(channel_to(*fake));
  grpc::ClientContext ctx;
  auto reader = stub->Subscribe(&ctx, v1::SubscribeRequest());
  v1::SubscribeItem item;
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_EQ(item.handshake().heartbeat_interval_ms(), 20u);
  // Nothing was ever committed, so there is no report to send and the item after the handshake can
  // only be a heartbeat. The second one shows that they repeat.
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_TRUE(item.has_heartbeat());
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_TRUE(item.has_heartbeat());
  EXPECT_EQ(fake->live_streams(), 1u);
  ctx.TryCancel();
}

// Reads a whole published snapshot back with the store's readers.
TEST(FakeTransactor, published_snapshot_reads_back_with_the_store_readers) {
  auto fake = start_fake();
  // The two maps make one transaction: Bob refers to Ann by the tempid "a", which both forms
  // share.
  ASSERT_TRUE(fake->transact_text(R"([{:db/id "a" :person/name "Ann" :person/tags [:x :y]}
                                      {:db/id "b" :person/name "Bob" :person/friend "a"}])")
                  .has_value());
  ASSERT_TRUE(fake->transact_text(R"([[:db/retract [:person/name "Ann"] :person/tags :x]])").has_value());

  auto dir = std::filesystem::temp_directory_path() / ("velmor-fake-publish-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(fake->publish_fs(dir).has_value());

  auto root = store::FilesystemStore::read_root_blocking(dir, "db:test");
  // The outer check covers a read error, the inner one a root that does not exist.
  ASSERT_TRUE(root.has_value() && root->has_value());
  auto published = store::PublishedRoot::parse((*root)->span());
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->basis_t, 2u);
  ASSERT_TRUE(published->index_roots.has_value());

  auto meta = store::FilesystemStore::read_root_blocking(dir, "meta:test");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  auto blob = wire::decode_schema_blob((*meta)->view());
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_EQ(blob->idents.id_of(Keyword::parse("person/friend")), 103u);

  // The first index root is the one for EAVT, which is why its chunks are decoded with that index
  // kind below.
  auto eavt = store::FilesystemStore::read_blob_blocking(dir, (*published->index_roots)[0]);
  ASSERT_TRUE(eavt.has_value() && eavt->has_value());
  auto chunks = store::segment::split_chunks((*eavt)->span());
  ASSERT_TRUE(chunks.has_value());
  // The index is sorted by entity and attribute while the log is in commit order, so both sides
  // are gathered as sets of texts.
  std::set<std::string> read_back;
  for (const SharedBytes& chunk : *chunks) {
    auto d = datom::decode_key(IndexKind::EAVT, chunk.view());
    ASSERT_TRUE(d.has_value());
    // Keyword values are printed through the published keyword list, on this side and for the log
    // below. The comparison thus also depends on the list giving each keyword the id it has in the
    // log.
    read_back.insert(datom_text(*d, blob->interner));
  }
  std::set<std::string> logged;
  for (const CommittedTx& c : fake->log()) {
    for (const Datom& d : c.datoms) logged.insert(datom_text(d, blob->interner));
  }
  EXPECT_EQ(read_back, logged);
  // The snapshot holds history: the retraction of :x is stored as a datom of its own next to the
  // addition.
  EXPECT_EQ(read_back.count(std::to_string(fake->log()[0].tempids.at("a")) + " 104 :x -"), 1u);
  std::filesystem::remove_all(dir);
}

TEST(FakeTransactor, refuses_to_publish_a_database_whose_name_is_a_path) {
  FakeTransactorOptions options;
  // The database name becomes part of a root's file name, so this one would lead out of the target
  // directory.
  options.database = "../../escape";
  auto fake = start_fake(std::move(options));
  auto dir = std::filesystem::temp_directory_path() / ("velmor-fake-escape-" + std::to_string(::getpid()));
  auto r = fake->publish_fs(dir / "store");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot be a file name"), std::string::npos);
  // The parent directory is checked, not just the store in it: the refusal has to come before
  // anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace velmor::testing::link
