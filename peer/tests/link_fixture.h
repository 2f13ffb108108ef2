// Helpers of the peer tests that run against the fake transactor and
// scripted gRPC servers on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/datom_key.h"
#include "peer/peer.h"
#include "peer/start.h"
#include "runtime/async_runtime.h"
#include "tests/support/grpc/fake_server.h"
#include "tests/support/link/fake_transactor.h"
#include "tests/support/link/replies.h"
#include "tests/support/link/velmor.pb.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer::test {

using namespace std::chrono_literals;
using testing::link::CommittedTx;
using testing::link::FakeServer;
using testing::link::FakeTransactor;
using testing::link::Script;
using testing::link::Step;

inline std::unique_ptr<FakeTransactor> start_fake(testing::link::FakeTransactorOptions options = {}) {
  auto fake = FakeTransactor::start(std::move(options));
  if (!fake) ADD_FAILURE() << fake.error();
  return fake ? std::move(*fake) : nullptr;
}

inline std::unique_ptr<FakeServer> start_server() {
  auto server = FakeServer::start();
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

// An endpoint where nothing listens.
inline std::string dead_endpoint() { return "http://127.0.0.1:1"; }

// Settings with test timings: short backoffs and connect timeout.
inline PeerConfig fast_config(std::vector<std::string> endpoints, std::string database = "test") {
  PeerConfig config = PeerConfig::make(std::move(endpoints), std::move(database));
  config.reconnect_initial_backoff = 10ms;
  config.reconnect_max_backoff = 80ms;
  config.connect_timeout = 2s;
  return config;
}

inline std::expected<Peer, PeerError> start_peer(PeerConfig config) {
  return runtime::block_on(start(std::move(config)));
}

// Commits `n` transactions of one new person each, numbered from `first`.
inline void commit(FakeTransactor& fake, int n, int first = 0) {
  for (int i = first; i < first + n; ++i) {
    std::string tx = "[{:db/id \"p\" :person/name \"person " + std::to_string(i) +
                     "\" :person/age " + std::to_string(i) + "}]";
    auto r = fake.transact_text(tx);
    ASSERT_TRUE(r) << r.error();
  }
}

// The datoms of the log's transactions after `after`, in log order.
inline std::vector<Datom> log_datoms(const std::vector<CommittedTx>& log, uint64_t after = 0) {
  std::vector<Datom> out;
  for (const CommittedTx& c : log) {
    if (c.t > after) out.insert(out.end(), c.datoms.begin(), c.datoms.end());
  }
  return out;
}

// What a peer started from a snapshot at `basis` holds: the snapshot's
// datoms in EAVT key order, then the later transactions in log order.
inline std::vector<Datom> snapshot_then_log(const std::vector<CommittedTx>& log, uint64_t basis) {
  std::vector<Datom> snap;
  for (const CommittedTx& c : log) {
    if (c.t <= basis) snap.insert(snap.end(), c.datoms.begin(), c.datoms.end());
  }
  std::sort(snap.begin(), snap.end(), [](const Datom& a, const Datom& b) {
    return datom::index_key(a, IndexKind::EAVT) < datom::index_key(b, IndexKind::EAVT);
  });
  std::vector<Datom> rest = log_datoms(log, basis);
  snap.insert(snap.end(), rest.begin(), rest.end());
  return snap;
}

// The peer's datom log equals `expected`, index by index.
inline void expect_datoms(const Db& db, const std::vector<Datom>& expected) {
  ASSERT_EQ(db.recorded().size(), expected.size());
  size_t i = 0;
  for (const Datom& d : db.recorded()) {
    ASSERT_EQ(d, expected[i]) << "datom " << i;
    ++i;
  }
}

// wait_for_basis with a limit of a few seconds.
inline std::optional<Db> wait_basis(const Peer& peer, uint64_t t, std::chrono::milliseconds limit = 5s) {
  using namespace asio::experimental::awaitable_operators;
  auto task = [&]() -> asio::awaitable<std::optional<Db>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (peer.wait_for_basis(t) || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
    co_return *std::get<0>(r);
  };
  return runtime::block_on(task());
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

inline Step report_of(const CommittedTx& c) { return testing::link::tx_report_item(c.t, c.tx_instant, c.datoms_wire); }

// The basis_t of each recorded Subscribe request of `server`.
inline std::vector<uint64_t> subscribe_bases(const FakeServer& server) {
  std::vector<uint64_t> out;
  for (const auto& call : server.calls(testing::link::kTransactorSubscribe)) {
    velmor::v1::SubscribeRequest req;
    EXPECT_TRUE(req.ParseFromString(call.request));
    out.push_back(req.basis_t());
  }
  return out;
}

}  // namespace velmor::peer::test
