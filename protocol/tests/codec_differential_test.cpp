// The codec against the protoc-generated classes of the test support, an
// encoder and decoder written independently of ours: random well-formed
// responses (and concatenations of them, which Protocol Buffers merges)
// must decode to the records the generated parser sees, and our requests
// must be byte-for-byte what the generated serializer writes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/codec.h"
#include "tests/support/link/velmor.pb.h"

namespace velmor::protocol {
namespace {

namespace pb = ::velmor::v1;

// Feeds the codec random messages and uses the protoc-generated classes as the reference in both
// directions. Gen draws the values, the fill overloads put them into generated messages, and the
// record overloads turn parsed messages into the codec's own records for comparison. check_type
// does this for well-formed bytes and check_mutations for damaged ones; the request test builds
// each request twice from the same values and compares the bytes. Seeds are fixed, so a failing
// case number can be reproduced, but adding or reordering a draw changes the cases after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Mixes ranges because uniform 64-bit values would almost always be huge. The cases give zero,
  // values up to 299 (one- and two-byte varints, which part at 128), values of varying bit width,
  // and full-width ones.
  uint64_t u64() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return rng_() % 300;
      case 2: return rng_() >> (rng_() % 64);
      default: return rng_();
    }
  }
  // Values of 2^63 and above wrap to negative numbers, so signed fields get both signs.
  int64_t i64() { return static_cast<int64_t>(u64()); }
  bool coin() { return rng_() % 2 == 0; }
  // Returns 0 to n - 1; n must not be zero, since it is the divisor.
  size_t below(size_t n) { return rng_() % n; }

  // Up to 39 bytes of any value, NUL included, and empty at least a quarter of the time.
  std::string bytes() {
    std::string s(below(4) == 0 ? 0 : below(40), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // Valid UTF-8 of one to four bytes per code point.
  std::string text() {
    // Strings are put together from whole characters because a Protocol Buffers string field has
    // to hold valid UTF-8; random bytes belong in bytes fields only.
    static const char* pieces[] = {"a", "Z", "/", "é", "€", "😀", " ", "\x7f", "ß"};
    std::string s;
    size_t n = below(4) == 0 ? 0 : below(12);
    for (size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// ---- Random generated messages ----

void fill(Gen& g, pb::SubscribeItem& m) {
  switch (g.below(5)) {
    // Leaves the oneof unset, so the message serializes to nothing and must decode to a record
    // without an item.
    case 0: break;
    case 1: {
      auto* h = m.mutable_handshake();
      h->set_basis_t(g.u64());
      h->set_index_basis_t(g.u64());
      h->set_schema(g.bytes());
      h->set_heartbeat_interval_ms(g.u64());
      break;
    }
    case 2: {
      auto* r = m.mutable_tx_report();
      r->set_t(g.u64());
      r->set_tx_instant(g.i64());
      r->set_datoms(g.bytes());
      break;
    }
    case 3: m.mutable_index_basis()->set_index_basis_t(g.u64()); break;
    default: m.mutable_heartbeat()->set_basis_t(g.u64()); break;
  }
}

void fill(Gen& g, pb::GetStorageInfoResponse& m) {
  m.set_basis_t(g.u64());
  // No storage field at all, which differs from case 0 of the switch below: there
  // mutable_storage() has already made the field present, with no backend chosen.
  if (g.below(4) == 0) return;
  auto* s = m.mutable_storage();
  switch (g.below(6)) {
    case 0: break;
    // Calling the mutable accessor is enough to select this backend, even though nothing is set in
    // it.
    case 1: s->mutable_memory(); break;
    case 2: s->mutable_filesystem()->set_data_dir(g.text()); break;
    case 3: s->mutable_postgres()->set_connection_string(g.text()); break;
    case 4: s->mutable_turso()->set_path(g.text()); break;
    default: {
      auto* s3 = s->mutable_s3();
      s3->set_bucket(g.text());
      s3->set_prefix(g.text());
      s3->set_access_key_id(g.text());
      s3->set_secret_access_key(g.text());
      s3->set_session_token(g.text());
      s3->set_region(g.text());
      s3->set_endpoint_url(g.text());
      s3->set_expires_unix_seconds(g.i64());
    }
  }
}

void fill(Gen& g, pb::TransactResponse& m) {
  m.set_basis_before(g.u64());
  m.set_basis_t(g.u64());
  m.set_tx_instant(g.i64());
  m.set_tempids(g.bytes());
  m.set_tx_data(g.bytes());
}

void fill(Gen& g, pb::QueryResultChunk& m) {
  // Keeps the low 32 bits, so shape can be negative or a number that stands for no known shape;
  // the codec has to pass it through unchanged.
  m.set_shape(static_cast<int32_t>(g.u64()));
  m.set_rows(g.bytes());
  m.set_last(g.coin());
}

void fill(Gen& g, pb::DatomChunk& m) {
  m.set_datoms(g.bytes());
  m.set_last(g.coin());
}

void fill(Gen& g, pb::DbStatsResponse& m) {
  m.set_basis_t(g.u64());
  m.set_datom_count(g.u64());
  m.set_entity_count(g.u64());
  m.set_attribute_count(g.u64());
}

void fill(Gen& g, pb::SyncResponse& m) { m.set_basis_t(g.u64()); }
void fill(Gen& g, pb::PullResponse& m) { m.set_result(g.bytes()); }

// ---- Generated messages as our records ----

SubscribeItem record(const pb::SubscribeItem& m) {
  SubscribeItem r;
  switch (m.item_case()) {
    case pb::SubscribeItem::kHandshake: {
      const auto& h = m.handshake();
      r.item = Handshake{h.basis_t(), h.index_basis_t(), h.schema(), h.heartbeat_interval_ms()};
      break;
    }
    case pb::SubscribeItem::kTxReport:
      r.item = TxReport{m.tx_report().t(), m.tx_report().tx_instant(), m.tx_report().datoms()};
      break;
    case pb::SubscribeItem::kIndexBasis: r.item = IndexBasis{m.index_basis().index_basis_t()}; break;
    case pb::SubscribeItem::kHeartbeat: r.item = Heartbeat{m.heartbeat().basis_t()}; break;
    // An unset oneof leaves the record's item at its default value.
    default: break;
  }
  return r;
}

GetStorageInfoResponse record(const pb::GetStorageInfoResponse& m) {
  GetStorageInfoResponse r;
  r.basis_t = m.basis_t();
  // Returns with storage empty, so the comparison can tell a missing storage message from one that
  // is present without a backend.
  if (!m.has_storage()) return r;
  StorageConnection s;
  const auto& ps = m.storage();
  switch (ps.backend_case()) {
    case pb::StorageConnection::kMemory: s.backend = MemoryStorage{}; break;
    case pb::StorageConnection::kFilesystem: s.backend = FilesystemStorage{ps.filesystem().data_dir()}; break;
    case pb::StorageConnection::kPostgres: s.backend = PostgreSqlStorage{ps.postgres().connection_string()}; break;
    case pb::StorageConnection::kTurso: s.backend = TursoStorage{ps.turso().path()}; break;
    case pb::StorageConnection::kS3: {
      const auto& p = ps.s3();
      s.backend = S3Storage{p.bucket(), p.prefix(), p.access_key_id(), p.secret_access_key(),
                            p.session_token(), p.region(), p.endpoint_url(), p.expires_unix_seconds()};
      break;
    }
    // No backend was chosen, but storage is still assigned below, because the message itself was
    // present.
    default: break;
  }
  r.storage = s;
  return r;
}

TransactResponse record(const pb::TransactResponse& m) {
  // The values are matched to the record's members by position, and several share a type, so a new
  // or moved member has to be changed here too or values land in the wrong place without a compile
  // error.
  return {m.basis_before(), m.basis_t(), m.tx_instant(), m.tempids(), m.tx_data()};
}
QueryResultChunk record(const pb::QueryResultChunk& m) { return {m.shape(), m.rows(), m.last()}; }
DatomChunk record(const pb::DatomChunk& m) { return {m.datoms(), m.last()}; }
DbStatsResponse record(const pb::DbStatsResponse& m) {
  return {m.basis_t(), m.datom_count(), m.entity_count(), m.attribute_count()};
}
SyncResponse record(const pb::SyncResponse& m) { return {m.basis_t()}; }
PullResponse record(const pb::PullResponse& m) { return {m.result()}; }

template <class Pb, class Rec>
void check_type(uint64_t seed) {
  Gen g(seed);
  for (int i = 0; i < 400; ++i) {
    // One to three messages back to back: the parser merges them.
    std::string wire;
    size_t parts = 1 + g.below(3);
    for (size_t p = 0; p < parts; ++p) {
      Pb m;
      fill(g, m);
      // Concatenated messages parse as one: for a scalar such as basis_t the last value on the
      // wire wins, so 5 followed by 7 reads as 7, and a heartbeat after a handshake replaces it in
      // the oneof.
      wire += m.SerializeAsString();
    }
    // The expected record comes from parsing the joined bytes, not from m, since the merged result
    // can differ from every single part.
    Pb parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    auto ours = decode_response<Rec>(wire);
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_TRUE(*ours == record(parsed)) << Pb::descriptor()->name() << " case " << i;
  }
}

TEST(CodecDifferential, RandomResponsesDecodeAsTheGeneratedParserReadsThem) {
  check_type<pb::SubscribeItem, SubscribeItem>(1);
  check_type<pb::GetStorageInfoResponse, GetStorageInfoResponse>(2);
  check_type<pb::TransactResponse, TransactResponse>(3);
  check_type<pb::QueryResultChunk, QueryResultChunk>(4);
  check_type<pb::DatomChunk, DatomChunk>(5);
  check_type<pb::DbStatsResponse, DbStatsResponse>(6);
  check_type<pb::SyncResponse, SyncResponse>(7);
  check_type<pb::PullResponse, PullResponse>(8);
}

// Damaged replies: whatever our decoder accepts, the generated parser
// accepts too and reads as the same record; everything else fails with the
// decode status, never anything worse.
template <class Pb, class Rec>
void check_mutations(uint64_t seed) {
  Gen g(seed);
  // Separate from g although the seed is the same, so the damage choices do not affect which
  // messages are generated.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    Pb m;
    fill(g, m);
    std::string wire = m.SerializeAsString();
    switch (rng() % 4) {
      case 0:
        // An empty message has no byte to overwrite, cut or flip, and the checks also keep the
        // modulo from dividing by zero. Only the insertion below works on empty input.
        if (!wire.empty()) wire[rng() % wire.size()] = static_cast<char>(rng());
        break;
      case 1:
        // The new length is at least one byte shorter: a message of 10 bytes is cut to between 0
        // and 9. A cut between two fields leaves a shorter but well-formed message.
        if (!wire.empty()) wire.resize(rng() % wire.size());
        break;
      // The + 1 lets the new byte also go after the last one.
      case 2: wire.insert(rng() % (wire.size() + 1), 1, static_cast<char>(rng())); break;
      default:
        // Flips one random bit up to three times; picking the same bit twice restores it, so some
        // inputs stay intact and must then decode normally.
        for (int k = 0; k < 3 && !wire.empty(); ++k) wire[rng() % wire.size()] ^= static_cast<char>(1u << (rng() % 8));
    }
    auto ours = decode_response<Rec>(wire);
    // A refusal is judged by its form alone, code 13 (Internal) and the fixed prefix, and the
    // generated parser is not asked about it.
    if (!ours) {
      EXPECT_EQ(ours.error().code, 13);
      EXPECT_TRUE(ours.error().message.starts_with(kDecodeFailurePrefix)) << ours.error().message;
      continue;
    }
    Pb parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire)) << Pb::descriptor()->name() << " case " << i;
    EXPECT_TRUE(*ours == record(parsed)) << Pb::descriptor()->name() << " case " << i;
  }
}

TEST(CodecDifferential, DamagedRepliesNeverDecodeToSomethingElse) {
  check_mutations<pb::SubscribeItem, SubscribeItem>(11);
  check_mutations<pb::GetStorageInfoResponse, GetStorageInfoResponse>(12);
  check_mutations<pb::TransactResponse, TransactResponse>(13);
  check_mutations<pb::QueryResultChunk, QueryResultChunk>(14);
  check_mutations<pb::DatomChunk, DatomChunk>(15);
  check_mutations<pb::DbStatsResponse, DbStatsResponse>(16);
}

// ---- Requests ----

DatabaseSelector random_selector(Gen& g) {
  DatabaseSelector s;
  s.database = g.text();
  switch (g.below(6)) {
    case 0: break;
    case 1: s.view = AsOf{g.u64()}; break;
    case 2: s.view = Since{g.u64()}; break;
    case 3: s.view = History{}; break;
    case 4: s.view = AsOfInstant{g.i64()}; break;
    default: s.view = SinceInstant{g.i64()}; break;
  }
  return s;
}

// The view holds one alternative at a time, so at most one setter runs. History carries no value
// of its own and is written as true.
void fill_pb(const DatabaseSelector& s, pb::DatabaseSelector& p) {
  p.set_database(s.database);
  if (auto* v = std::get_if<AsOf>(&s.view)) p.set_as_of(v->t);
  if (auto* v = std::get_if<Since>(&s.view)) p.set_since(v->t);
  if (std::holds_alternative<History>(s.view)) p.set_history(true);
  if (auto* v = std::get_if<AsOfInstant>(&s.view)) p.set_as_of_instant(v->ms);
  if (auto* v = std::get_if<SinceInstant>(&s.view)) p.set_since_instant(v->ms);
}

TEST(CodecDifferential, RequestsAreWhatTheGeneratedSerializerWrites) {
  Gen g(99);
  for (int i = 0; i < 300; ++i) {
    // Members in a braced list are initialized from left to right, so the order of the draws is
    // fixed and the seed gives the same request on each run.
    SubscribeRequest sub{g.text(), static_cast<uint32_t>(g.u64()), g.u64()};
    pb::SubscribeRequest psub;
    psub.set_database(sub.database);
    psub.set_protocol_version(sub.protocol_version);
    psub.set_basis_t(sub.basis_t);
    // Comparing bytes instead of parsed values also pins the order of fields and which default
    // values are left out.
    EXPECT_EQ(encode(sub), psub.SerializeAsString());

    TransactRequest tx{g.text(), static_cast<uint32_t>(g.u64()), g.bytes()};
    pb::TransactRequest ptx;
    ptx.set_database(tx.database);
    ptx.set_protocol_version(tx.protocol_version);
    ptx.set_tx_data(tx.tx_data);
    EXPECT_EQ(encode(tx), ptx.SerializeAsString());

    QueryRequest q;
    pb::QueryRequest pq;
    // Draws the count once, giving zero to two selectors, so the empty list is covered as well as
    // repeated entries.
    for (size_t n = g.below(3); n > 0; --n) {
      q.selectors.push_back(random_selector(g));
      fill_pb(q.selectors.back(), *pq.add_selectors());
    }
    q.query = g.bytes();
    q.inputs = g.bytes();
    q.fuel = g.u64();
    pq.set_query(q.query);
    pq.set_inputs(q.inputs);
    pq.set_fuel(q.fuel);
    EXPECT_EQ(encode(q), pq.SerializeAsString());

    DatomsRequest d;
    pb::DatomsRequest pd;
    // When the coin says no, neither side has a selector. When it says yes, mutable_selector()
    // makes the field present even if the selector turns out empty, and encode must then write it
    // too.
    if (g.coin()) {
      d.selector = random_selector(g);
      fill_pb(*d.selector, *pd.mutable_selector());
    }
    d.index = g.text();
    d.components = g.bytes();
    d.limit = g.u64();
    pd.set_index(d.index);
    pd.set_components(d.components);
    pd.set_limit(d.limit);
    EXPECT_EQ(encode(d), pd.SerializeAsString());

    PullRequest p;
    pb::PullRequest pp;
    p.selector = random_selector(g);
    fill_pb(*p.selector, *pp.mutable_selector());
    p.pattern = g.bytes();
    p.entity = g.bytes();
    pp.set_pattern(p.pattern);
    pp.set_entity(p.entity);
    EXPECT_EQ(encode(p), pp.SerializeAsString());

    // The selector is always set here, as it is for PullRequest above; the absent case is tried
    // with DatomsRequest only.
    DbStatsRequest st{random_selector(g)};
    pb::DbStatsRequest pst;
    fill_pb(*st.selector, *pst.mutable_selector());
    EXPECT_EQ(encode(st), pst.SerializeAsString());
  }
  // These requests carry only a database name, so one fixed value each is compared outside the
  // loop.
  SyncRequest sync{"db"};
  pb::SyncRequest psync;
  psync.set_database("db");
  EXPECT_EQ(encode(sync), psync.SerializeAsString());
  GetStorageInfoRequest info{"x"};
  pb::GetStorageInfoRequest pinfo;
  pinfo.set_database("x");
  EXPECT_EQ(encode(info), pinfo.SerializeAsString());
}

}  // namespace
}  // namespace velmor::protocol
