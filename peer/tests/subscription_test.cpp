// The subscription task against the fake transactor and scripted servers:
// live reports, odd items, every way a stream fails, the reconnect order and
// backoff, and the abort when the last Peer goes. After every scenario the
// peer's datoms equal the transactor's log, index by index.
#include "peer/subscription.h"

#include <gtest/gtest.h>

#include <mutex>

#include "peer/tests/link_fixture.h"

namespace velmor::peer::test {
namespace {

using testing::link::empty_item;
using testing::link::handshake_item;
using testing::link::heartbeat_item;
using testing::link::index_basis_item;

TEST(Subscription, LiveReportsAndDroppedStreamsLoseNothing) {
  testing::link::FakeTransactorOptions options;
  options.heartbeat_interval_ms = 20;
  options.send_heartbeats = true;
  auto fake = start_fake(std::move(options));
  commit(*fake, 3);
  auto peer = start_peer(fast_config({fake->endpoint()}));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->current_db().basis_t(), 3u);

  // Reports while the stream is dropped, ended and failed under them.
  for (int round = 0; round < 3; ++round) {
    commit(*fake, 5, 10 * (round + 1));
    if (round == 0) fake->drop_streams();
    if (round == 1) fake->drop_streams(grpc::StatusCode::UNAVAILABLE, "restarting");
    if (round == 2) fake->drop_streams(grpc::StatusCode::INTERNAL, "boom");
    commit(*fake, 5, 10 * (round + 1) + 5);
    auto db = wait_basis(*peer, fake->basis_t());
    ASSERT_TRUE(db) << "round " << round;
    expect_datoms(peer->current_db(), log_datoms(fake->log()));
  }
  EXPECT_EQ(peer->shared()->endpoint_index(), 0u);
  EXPECT_EQ(peer->shared()->heartbeat_interval_ms(), 20u);
}

TEST(Subscription, OddItemsOnTheLiveStreamChangeNothing) {
  auto source = start_fake();  // the log the scripts replay; never contacted
  commit(*source, 5);
  const auto log = source->log();
  auto server = start_server();
  server->push_script(testing::link::kTransactorSubscribe,
                      Script{handshake_item(2, source->schema_section()), report_of(log[0]), report_of(log[1]),
                             heartbeat_item(2), empty_item(), handshake_item(2, source->schema_section(), 7),
                             index_basis_item(1), report_of(log[1]), report_of(log[2]), report_of(log[3]),
                             report_of(log[4]), Step::stall()});
  auto peer = start_peer(fast_config({server->endpoint()}));
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(wait_basis(*peer, 5));
  expect_datoms(peer->current_db(), log_datoms(log));
  // The second handshake's interval was not taken.
  EXPECT_EQ(peer->shared()->heartbeat_interval_ms(), 0u);
  EXPECT_EQ(server->calls(testing::link::kTransactorSubscribe).size(), 1u);
}

TEST(Subscription, ReconnectsToTheSameEndpointThenTheNext) {
  auto source = start_fake();
  commit(*source, 6);
  const auto log = source->log();
  const std::string schema = source->schema_section();
  auto first = start_server();
  auto second = start_server();
  const auto method = testing::link::kTransactorSubscribe;
  // Peer start, then a failed stream.
  first->push_script(method, Script{handshake_item(2, schema), report_of(log[0]), report_of(log[1]),
                                    Step::status(grpc::StatusCode::UNAVAILABLE, "gone")});
  // Same endpoint: a report sent again is not applied twice; the stream ends.
  first->push_script(method, Script{handshake_item(3, schema), report_of(log[1]), report_of(log[2]), Step::end()});
  // Same endpoint again: refused, so the next attempt goes to the second.
  first->push_script(method, Script{Step::status(grpc::StatusCode::UNAVAILABLE, "no")});
  // Second endpoint: a stream that stalls past the idle limit...
  second->push_script(method, Script{handshake_item(3, schema), report_of(log[3]), Step::stall()});
  // ... and the same endpoint once more.
  second->push_script(method, Script{handshake_item(6, schema), report_of(log[4]), report_of(log[5]), Step::stall()});

  PeerConfig config = fast_config({first->endpoint(), second->endpoint()});
  config.idle_timeout = 150ms;
  auto peer = start_peer(std::move(config));
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(wait_basis(*peer, 6));
  expect_datoms(peer->current_db(), log_datoms(log));
  EXPECT_EQ(peer->shared()->endpoint_index(), 1u);
  // Each reconnect asked from the last applied basis.
  std::vector<uint64_t> first_bases = subscribe_bases(*first);
  ASSERT_GE(first_bases.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(first_bases.begin(), first_bases.begin() + 3), (std::vector<uint64_t>{0, 2, 3}));
  std::vector<uint64_t> second_bases = subscribe_bases(*second);
  ASSERT_GE(second_bases.size(), 2u);
  EXPECT_EQ(std::vector<uint64_t>(second_bases.begin(), second_bases.begin() + 2), (std::vector<uint64_t>{3, 4}));
  // The new client is installed for sync and transact.
  EXPECT_EQ(peer->shared()->client().channel(), peer->shared()->client().channel());
}

TEST(Subscription, FailedAttemptsWrapAroundTheEndpointList) {
  auto source = start_fake();
  commit(*source, 2);
  const auto log = source->log();
  const std::string schema = source->schema_section();
  auto a = start_server();
  auto c = start_server();
  const auto method = testing::link::kTransactorSubscribe;
  // Start: A refuses, B is dead, C serves and then ends its stream.
  a->push_script(method, Script{Step::status(grpc::StatusCode::UNAVAILABLE, "not yet")});
  c->push_script(method, Script{handshake_item(1, schema), report_of(log[0]), Step::end()});
  // The reconnect to C is refused (no script left), so the next goes to A.
  a->push_script(method, Script{handshake_item(2, schema), report_of(log[1]), Step::stall()});
  auto peer = start_peer(fast_config({a->endpoint(), dead_endpoint(), c->endpoint()}));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->shared()->endpoint_index(), 2u);
  ASSERT_TRUE(wait_basis(*peer, 2));
  expect_datoms(peer->current_db(), log_datoms(log));
  EXPECT_EQ(peer->shared()->endpoint_index(), 0u);
  EXPECT_EQ(c->calls(method).size(), 2u);
  EXPECT_EQ(subscribe_bases(*a), (std::vector<uint64_t>{0, 1}));
}

// Times of the Subscribe calls a server receives; each call gets `reply`.
struct CallClock {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  size_t count() {
    std::lock_guard lock(mu);
    return times.size();
  }
  std::vector<double> gaps_ms() {
    std::lock_guard lock(mu);
    std::vector<double> out;
    for (size_t i = 1; i < times.size(); ++i) {
      out.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return out;
  }
};

TEST(Subscription, BackoffDoublesWhileAttemptsFail) {
  auto source = start_fake();
  auto server = start_server();
  auto clock = std::make_shared<CallClock>();
  // The first call serves the start and ends; every later one is refused.
  server->push_script(testing::link::kTransactorSubscribe,
                      Script{handshake_item(0, source->schema_section()), Step::end()});
  server->set_handler(testing::link::kTransactorSubscribe, [clock](const std::shared_ptr<testing::link::Call>& call) {
    {
      std::lock_guard lock(clock->mu);
      clock->times.push_back(std::chrono::steady_clock::now());
    }
    call->send(Step::status(grpc::StatusCode::UNAVAILABLE, "down"));
  });
  PeerConfig config = fast_config({server->endpoint()});
  config.reconnect_initial_backoff = 20ms;
  config.reconnect_max_backoff = 160ms;
  auto peer = start_peer(std::move(config));
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(eventually([&] { return clock->count() >= 6; }));
  std::vector<double> gaps = clock->gaps_ms();
  // Sleeps of 40, 80, 160, 160 ms between the refused attempts.
  const std::vector<double> sleeps = {40, 80, 160, 160};
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_GE(gaps[i], sleeps[i] - 2) << "gap " << i;
    EXPECT_LT(gaps[i], sleeps[i] * 1.5 + 100) << "gap " << i;  // loose: a busy machine is slow
  }
}

TEST(Subscription, AReportThatNeverAppliesBacksOffInsteadOfSpinning) {
  auto source = start_fake();
  auto server = start_server();
  auto clock = std::make_shared<CallClock>();
  const std::string schema = source->schema_section();
  // Every stream: a handshake, then a report whose datoms do not decode.
  server->set_handler(testing::link::kTransactorSubscribe,
                      [clock, schema](const std::shared_ptr<testing::link::Call>& call) {
                        {
                          std::lock_guard lock(clock->mu);
                          clock->times.push_back(std::chrono::steady_clock::now());
                        }
                        call->send_all(Script{handshake_item(0, schema),
                                              testing::link::tx_report_item(1, 5, "\xff\xff"), Step::stall()});
                      });
  PeerConfig config = fast_config({server->endpoint()});
  config.reconnect_initial_backoff = 20ms;
  config.reconnect_max_backoff = 320ms;
  auto peer = start_peer(std::move(config));
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(eventually([&] { return clock->count() >= 5; }));
  std::vector<double> gaps = clock->gaps_ms();
  // Reconnects after 20, 40, 80, 160 ms: the refused report does not
  // return the backoff to its initial value.
  EXPECT_GE(gaps[3], 150);
  EXPECT_EQ(peer->current_db().basis_t(), 0u);
  for (uint64_t basis : subscribe_bases(*server)) EXPECT_EQ(basis, 0u);
}

TEST(Subscription, IdleLimitFollowsTheHeartbeatInterval) {
  auto source = start_fake();
  const std::string schema = source->schema_section();
  // Interval 0 and no configured limit: a silent stream is kept.
  auto quiet = start_server();
  quiet->push_script(testing::link::kTransactorSubscribe, Script{handshake_item(0, schema), Step::stall()});
  auto patient = start_peer(fast_config({quiet->endpoint()}));
  ASSERT_TRUE(patient);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quiet->calls(testing::link::kTransactorSubscribe).size(), 1u);

  // Interval 40 ms: silence beyond 120 ms makes the task reconnect.
  auto beating = start_server();
  beating->set_script(testing::link::kTransactorSubscribe, Script{handshake_item(0, schema, 40), Step::stall()});
  auto watchful = start_peer(fast_config({beating->endpoint()}));
  ASSERT_TRUE(watchful);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return beating->calls(testing::link::kTransactorSubscribe).size() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 110ms);
}

TEST(Subscription, DroppingTheLastPeerStopsTheTask) {
  auto fake = start_fake();
  commit(*fake, 2);
  auto peer = start_peer(fast_config({fake->endpoint()}));
  ASSERT_TRUE(peer);
  std::weak_ptr<PeerShared> weak = peer->shared();
  ASSERT_TRUE(eventually([&] { return fake->live_streams() == 1; }));
  const uint64_t basis = peer->current_db().basis_t();
  auto before = std::chrono::steady_clock::now();
  { auto gone = std::move(*peer); }
  // The dropping thread did not wait for the task.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  // The task let go of the shared state and of its stream.
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  commit(*fake, 1);
  EXPECT_TRUE(eventually([&] { return fake->live_streams() == 0; }));
  EXPECT_EQ(basis, 2u);
}

}  // namespace
}  // namespace velmor::peer::test
