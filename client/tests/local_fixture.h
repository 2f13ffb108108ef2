// Fixtures of the local client tests: small database values written as EDN
// text over several transactions, a key source that hands out a fixed
// Unsealer, and renderers that turn read results into text so cases can be
// tables of strings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/local_database.h"
#include "db/db.h"
#include "db/protect.h"
#include "runtime/async_runtime.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/db/db_builder.h"

namespace velmor::client::testing {

using velmor::testing::edn;

// A database over several transactions: the schema as the test database
// builder reads it (attribute ids 100, 101, ... in the schema map's sorted
// order), then transactions of [e :attr value] (assert) or [e :attr value
// false] (retract), each at its own t and instant.
class TestDb {
 public:
  explicit TestDb(std::string_view schema_text) : b_(schema_text) {}

  // An ident that names no attribute.
  TestDb& ident(std::string_view name, uint64_t id) {
    b_.idents.insert(Keyword::parse(name), id);
    return *this;
  }
  uint64_t attr(std::string_view name) const { return b_.attr(name); }
  Schema& schema() { return b_.schema; }
  KeywordInterner& interner() { return b_.interner; }

  TestDb& tx(uint64_t t, int64_t instant, std::string_view datoms_text) {
    std::vector<Datom> datoms;
    Edn all = edn(datoms_text);
    for (const Edn& d : all.items()) {
      auto it = d.items();
      std::string name = it[1].as_keyword().display().substr(1);
      bool added = it.size() < 4 || it[3].as_bool();
      datoms.push_back(
          Datom{static_cast<EntityId>(it[0].as_long()), attr(name), b_.value(name, it[2]), tx_entity(t), added});
    }
    for (Datom& d : extra_) {
      d.tx = tx_entity(t);
      datoms.push_back(std::move(d));
    }
    extra_.clear();
    pending_.push_back({t, instant, std::move(datoms)});
    return *this;
  }
  // A datom (a sealed value, say) that joins the next transaction.
  TestDb& with(Datom d) {
    extra_.push_back(std::move(d));
    return *this;
  }

  Db build() const {
    Db db = Db::with_idents(Db::new_(b_.schema), b_.idents, b_.interner);
    for (const auto& p : pending_) db = db.apply_tx(p.t, p.instant, p.datoms);
    return db;
  }

 private:
  struct Pending {
    uint64_t t;
    int64_t instant;
    std::vector<Datom> datoms;
  };
  velmor::testing::DbBuilder b_;
  std::vector<Pending> pending_;
  std::vector<Datom> extra_;
};

// Hands out one Unsealer, or a fixed failure; counts the loads.
class FixedKeys final : public UnsealerSource {
 public:
  explicit FixedKeys(ClassKeys keys = {}) : unsealer_(std::make_shared<Unsealer>(std::move(keys))) {}

  asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, peer::PeerError>> load_unsealer() override {
    ++loads;
    if (failure) co_return std::unexpected(*failure);
    co_return unsealer_;
  }

  std::atomic<int> loads{0};
  std::optional<peer::PeerError> failure;

 private:
  std::shared_ptr<const Unsealer> unsealer_;
};

template <class T>
ClientResult<T> await(ClientOp<T> op) {
  return runtime::block_on(std::move(op));
}

// "error: <message>" or the EDN text of the value.
inline std::string render(const ClientResult<Edn>& r) {
  return r ? r->to_string() : "error: " + r.error().message();
}
inline std::string render(const ClientResult<QueryOutput>& r) {
  return r ? r->value.to_string() : "error: " + r.error().message();
}
// Rows as "[e a v tx added]" joined by spaces.
inline std::string render(const ClientResult<std::vector<DatomRow>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const DatomRow& row : *r) {
    if (!out.empty()) out += ' ';
    out += "[" + std::to_string(row.e) + " " + std::to_string(row.a) + " " + row.v.to_string() + " " +
           std::to_string(row.tx & ((uint64_t{1} << 42) - 1)) + (row.added ? "" : " false") + "]";
  }
  return out;
}

}  // namespace velmor::client::testing
