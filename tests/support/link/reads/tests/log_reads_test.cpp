// PeerServer reads served from the fake transactor's log, through the
// generated PeerServer stub.
#include "tests/support/link/reads/log_reads.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include "core/edn_convert.h"
#include "core/wire.h"
#include "core/wire_datoms.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/velmor.grpc.pb.h"

namespace velmor::testing::link {
namespace {

// Each test gets its own server with a log of two transactions. The first adds Ann, aged 31 with
// two tags, and Bob, aged 40; the second sets Ann's age to 32. Basis 1 therefore answers 31 and
// basis 2 answers 32, and the expected values and basis numbers below rest on that.
class LogReads : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTransactorOptions options;
    // Needed by the last block of pull_datoms_and_stats, which calls Transact through the
    // PeerServer stub.
    options.serve_peer_server_transact = true;
    auto fake = FakeTransactor::start(std::move(options));
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    // Installed before the stub exists, so no read can reach the server without its handler.
    serve_reads_from_log(*fake_);
    stub_ = v1::PeerServer::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(fake_->port()), grpc::InsecureChannelCredentials()));
    // The string ids join entities within one transaction: Bob's friend "ann" resolves to the
    // entity that the first map creates.
    ASSERT_TRUE(fake_->transact_text(R"([{:db/id "ann" :person/name "Ann" :person/age 31 :person/tags [:a :b]}
                                         {:db/id "bob" :person/name "Bob" :person/age 40 :person/friend "ann"}])")
                    .has_value());
    // The lookup ref finds the Ann of the first transaction, so this changes her age and adds no
    // third person.
    ASSERT_TRUE(fake_->transact_text(R"([[:db/add [:person/name "Ann"] :person/age 32]])").has_value());
  }

  // The query's chunks: (shape, decoded rows) each, and the final status.
  std::pair<std::vector<std::pair<int32_t, Edn>>, grpc::Status> query(std::string_view q, std::string_view args,
                                                                       uint64_t as_of = 0) {
    v1::QueryRequest req;
    auto* sel = req.add_selectors();
    sel->set_database("test");
    // An as_of of 0 leaves the field unset, which selects the current view.
    if (as_of) sel->set_as_of(as_of);
    req.set_query(wire::encode_value(edn(q)));
    req.set_inputs(wire::encode_value(edn(args)));
    grpc::ClientContext ctx;
    auto reader = stub_->Query(&ctx, req);
    std::vector<std::pair<int32_t, Edn>> chunks;
    v1::QueryResultChunk chunk;
    while (reader->Read(&chunk)) chunks.emplace_back(chunk.shape(), wire::decode_value(chunk.rows()).value());
    // Finish comes after Read has returned false, and gives the status that ended the stream. A
    // refused query yields no chunks and an error here.
    return {chunks, reader->Finish()};
  }

  // Declared before stub_, so it is destroyed after it: the client side goes first, then the
  // server.
  std::unique_ptr<FakeTransactor> fake_;
  std::unique_ptr<v1::PeerServer::Stub> stub_;
};

TEST_F(LogReads, queries_answer_by_find_shape_and_view) {
  // Ann is in the result only because her current age, 32, is above 31; her first age would fail
  // the test on ?min.
  auto [rel, st] = query("[:find ?n ?a :in $ ?min :where [?e :person/name ?n] [?e :person/age ?a] [(> ?a ?min)]]",
                         "[31]");
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].first, 1);
  EXPECT_EQ(rel[0].second, edn(R"([["Ann" 32] ["Bob" 40]])"));

  // The dot after ?a asks for a scalar, hence shape 4. As of basis 1 the change to 32 has not
  // happened yet.
  auto [as_of, st2] = query("[:find ?a . :where [?e :person/name \"Ann\"] [?e :person/age ?a]]", "[]", 1);
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(as_of.at(0).first, 4);
  EXPECT_EQ(as_of.at(0).second, edn("31"));

  // The query declares ?y but the inputs are empty, so the read fails before any row is sent.
  auto [bad, st3] = query("[:find ?x :in $ ?y :where [?x :person/age ?y]]", "[]");
  EXPECT_EQ(st3.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st3.error_message().find("arity"), std::string::npos) << st3.error_message();
}

TEST_F(LogReads, large_relations_stream_in_chunks) {
  std::string forms = "[";
  // Maps without :db/id each become a new entity.
  for (int i = 0; i < 2500; ++i) forms += "{:person/name \"p" + std::to_string(i) + "\"}";
  ASSERT_TRUE(fake_->transact_text(forms + "]").has_value());
  auto [chunks, st] = query("[:find ?n :where [_ :person/name ?n]]", "[]");
  ASSERT_TRUE(st.ok());
  // With Ann and Bob there are 2502 names: chunks of 1000, 1000 and 502 rows.
  ASSERT_EQ(chunks.size(), 3u);
  size_t rows = 0;
  for (auto& [shape, value] : chunks) rows += value.items().size();
  EXPECT_EQ(rows, 2502u);
}

TEST_F(LogReads, pull_datoms_and_stats) {
  {
    v1::PullRequest req;
    req.mutable_selector()->set_database("test");
    req.set_pattern(wire::encode_value(edn("[:person/name {:person/friend [:person/name]}]")));
    req.set_entity(wire::encode_value(edn(R"([:person/name "Bob"])")));
    grpc::ClientContext ctx;
    v1::PullResponse resp;
    ASSERT_TRUE(stub_->Pull(&ctx, req, &resp).ok());
    EXPECT_EQ(wire::decode_value(resp.result()).value(),
              edn(R"({:person/name "Bob" :person/friend [{:person/name "Ann"}]})"));
  }
  {
    v1::DatomsRequest req;
    req.mutable_selector()->set_database("test");
    req.set_index("aevt");
    req.set_components(wire::encode_value(edn("[:person/tags]")));
    // Ann has the tags :a and :b, so the limit cuts the scan to the first in index order, :a.
    req.set_limit(1);
    grpc::ClientContext ctx;
    auto reader = stub_->Datoms(&ctx, req);
    v1::DatomChunk chunk;
    std::vector<std::string> values;
    while (reader->Read(&chunk)) {
      // Keyword values are resolved through the interner that decoding filled, so their text is
      // taken before it goes out of scope.
      KeywordInterner interner;
      auto decoded = wire::decode_datoms(chunk.datoms(), interner);
      ASSERT_TRUE(decoded.has_value());
      for (const Datom& d : *decoded) {
        values.push_back(value_to_edn(interner, Idents(), d.v).to_string());
      }
    }
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(values, std::vector<std::string>{":a"});
  }
  {
    v1::DbStatsRequest req;
    req.mutable_selector()->set_database("test");
    grpc::ClientContext ctx;
    v1::DbStatsResponse resp;
    ASSERT_TRUE(stub_->DbStats(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.basis_t(), 2u);
    EXPECT_GT(resp.datom_count(), 0u);
  }
  {
    // Transact through the peer server commits to the same log.
    v1::TransactRequest req;
    req.set_tx_data(wire::encode_value(edn(R"([[:db/add "c" :person/name "Cy"]])")));
    grpc::ClientContext ctx;
    v1::TransactResponse resp;
    ASSERT_TRUE(stub_->Transact(&ctx, req, &resp).ok());
    // SetUp made transactions 1 and 2, so this one is 3.
    EXPECT_EQ(resp.basis_t(), 3u);
  }
}

}  // namespace
}  // namespace velmor::testing::link
