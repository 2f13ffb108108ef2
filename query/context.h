// EvalContext: the state of one query run, carried through every clause,
// every nested not/or body and every rule evaluation of the run: the
// sources, the rule set, the fuel budget and step counter, the rule memo,
// the optional function provider and unsealer, and the compiled clauses.
//
// A context belongs to one run on one thread and is changed in place; the
// database values and the unsealer it points to are shared and only read.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/container/node_hash_map.h"
#include "core/block_cache.h"
#include "db/db.h"
#include "query/ast.h"
#include "query/builtins.h"
#include "query/compiled.h"
#include "query/error.h"

namespace velmor {

class Unsealer;
namespace exec {
struct ScanCache;
}

// Answers function and predicate names that are not builtins.
class FunctionProvider {
 public:
  virtual ~FunctionProvider() = default;
  // Nothing when the name is not this provider's; otherwise the result a
  // builtin call would give, or an error.
  virtual std::optional<QueryResult<CallResult>> call(std::string_view name, std::span<const Value> args) = 0;
};

// One rule call's key: the rule name and one value per argument, Absent
// for an unbound variable or `_`. Keys are equal when the names are equal
// and the arguments are equal position by position (value equality, so
// Long 5 and Ref 5 differ).
struct RuleKey {
  std::string name;
  // Inline for the usual few arguments: a key is made for every call.
  absl::InlinedVector<Value, 3> args;

  friend bool operator==(const RuleKey& a, const RuleKey& b) {
    return a.name == b.name && a.args.size() == b.args.size() && optional_value_rows_eq(a.args, b.args);
  }
  template <typename H>
  friend H AbslHashValue(H h, const RuleKey& k) {
    h = H::combine(std::move(h), k.name);
    for (const Value& v : k.args) h = H::combine(std::move(h), v.hash());
    return h;
  }
  size_t compute_hash() const { return absl::Hash<RuleKey>()(*this); }
};

struct TupleStore;

// The stores of one memo and the count of the tuples they hold. A rule run
// makes a store for most keys it evaluates and keeps nearly all of them to
// its end, so stores are carved from blocks that go all at once with the
// pool (freeing them one by one was a good part of a run's cost), and the
// block of a store whose last set let go of it serves the next store made.
// Sanitizer builds give each store a heap block of its own, so a use after
// release still shows.
//
// A pool belongs to one memo and is used by one thread at a time; it must
// outlive its stores.
class TupleStores {
 public:
  TupleStores() = default;
  TupleStores(const TupleStores&) = delete;
  TupleStores& operator=(const TupleStores&) = delete;

  // Tuples held by the live stores, each once however many sets share it.
  size_t stored() const { return stored_; }
  size_t& stored() { return stored_; }

  TupleStore* make(uint32_t width);
  void release(TupleStore* s);

 private:
  size_t stored_ = 0;
  void* free_ = nullptr;  // released stores' blocks, linked through their first word
  std::pmr::monotonic_buffer_resource blocks_;
};

// The tuples derived for one key. A key's tuples agree with the key at
// every position the key binds, so a set stores only the other positions
// (its free columns, in argument order); a key binding every argument
// stores tuples of width 0.
//
// The tuples live in a TupleStore: flat rows in the order they were added,
// with a hash index, only ever appended to. A set is a prefix of a store,
// and several sets may share one store: a key whose tuples include all of
// another key's tuples can take that key's store and append its own after
// them, instead of copying them. A prefix of a set's order is what the set
// held at an earlier moment, which is how a rule call reads the tuples it
// saw; appending to a store never changes a prefix, and a set that is not
// the longest view of its store copies its prefix to a store of its own
// before it adds a tuple.
//
// Stores count the tuples they hold in their pool (TupleStores), the
// memory the memo actually uses.
struct TupleStore {
  TupleStore(uint32_t w, TupleStores* from) : width(w), home(from) {}
  TupleStore(const TupleStore&) = delete;
  TupleStore& operator=(const TupleStore&) = delete;
  ~TupleStore() { home->stored() -= size; }

  std::span<const Value> tuple(size_t i) const { return {cells.data() + i * width, width}; }
  static size_t hash_of(std::span<const Value> tuple) {
    size_t h = 0;
    for (const Value& v : tuple) h = (h ^ v.hash()) * 0x9e3779b97f4a7c15ull;
    return h;
  }
  // The position of an equal tuple, or size when there is none.
  size_t find(std::span<const Value> tuple, size_t h) const {
    if (size <= kScanned) {
      for (size_t i = 0; i < size; ++i)
        if (hashes[i] == h && value_rows_eq(this->tuple(i), tuple)) return i;
      return size;
    }
    const size_t s = probe(tuple, h);
    return slots[s] == 0 ? size : static_cast<uint32_t>(slots[s]) - 1;
  }
  // Appends the tuple unless an equal one is there; true when appended.
  bool add(std::span<const Value> tuple, size_t h) {
    if (size < kScanned) {
      if (find(tuple, h) < size) return false;
      append(tuple, h);
      // A store reserved for many tuples indexes from the start.
      if (!slots.empty()) place(h, size - 1);
      return true;
    }
    rebuild_index(size + 1);
    const size_t s = probe(tuple, h);
    if (slots[s] != 0) return false;
    slots[s] = slot_of(h, size);
    append(tuple, h);
    return true;
  }
  // Appends a tuple known to be missing, leaving the index to the caller.
  void append(std::span<const Value> tuple, size_t h) {
    for (const Value& v : tuple) cells.push_back(v);
    hashes.push_back(h);
    ++size;
    ++home->stored();
  }
  // Room for `n` tuples in all. Growth stays geometric: a store that keeps
  // taking other sets' tuples is not copied whole for each of them.
  void reserve(size_t n) {
    if (n <= hashes.capacity()) return;
    n = std::max(n, 2 * hashes.capacity());
    cells.reserve(n * width);
    hashes.reserve(n);
    if (n > kScanned) rebuild_index(n);
  }
  // Adds the first `n` tuples of `from` that are missing, in their order;
  // returns how many were added.
  size_t add_from(const TupleStore& from, size_t n) {
    reserve(size + n);
    const size_t before = size;
    if (size + n <= kScanned) {
      for (size_t i = 0; i < n; ++i) add(from.tuple(i), from.hashes[i]);
      return size - before;
    }
    // Index room for all of them at once; the loop then only probes.
    rebuild_index(size + n);
    for (size_t i = 0; i < n; ++i) {
      const size_t h = from.hashes[i];
      const std::span<const Value> t = from.tuple(i);
      const size_t s = probe(t, h);
      if (slots[s] != 0) continue;
      slots[s] = slot_of(h, size);
      append(t, h);
    }
    return size - before;
  }
  // Indexes the tuples appended so far (the caller appended them with
  // `append`, knowing them distinct).
  void index_all() {
    if (size >= kScanned || !slots.empty()) place_all(std::max(slots.size(), capacity_for(size)));
  }
  // Stores this small are searched without their index, which they lack.
  static constexpr size_t kScanned = 8;

  uint32_t width;
  size_t size = 0;
  // The sets that view the store (see StoreRef).
  uint32_t refs = 0;
  // The pool that counts the store's tuples and takes it back with its
  // last reference.
  TupleStores* home;
  // Inline room for the few tuples most stores hold: such a store is one
  // allocation.
  absl::InlinedVector<Value, 4> cells;
  absl::InlinedVector<size_t, 4> hashes;
  // The index of a store past kScanned tuples: open addressing with linear
  // probing, at most three quarters full. A slot holds the low 32 bits of
  // a tuple's hash above its position + 1 (0 for an empty slot), so probes
  // skip most other tuples, and growing re-places the tuples from `hashes`
  // in order without comparing any.
  std::vector<uint64_t> slots;
  int shift = 64;  // 64 - log2(slots.size()): the hash's top bits pick the home slot

 private:
  static uint64_t slot_of(size_t h, size_t i) {
    return (uint64_t{static_cast<uint32_t>(h)} << 32) | static_cast<uint32_t>(i + 1);
  }
  // The slot of an equal tuple, or the empty slot ending its probe.
  size_t probe(std::span<const Value> tuple, size_t h) const {
    const size_t mask = slots.size() - 1;
    const uint64_t tag = uint64_t{static_cast<uint32_t>(h)} << 32;
    for (size_t s = h >> shift;; s = (s + 1) & mask) {
      const uint64_t slot = slots[s];
      if (slot == 0) return s;
      if ((slot & ~uint64_t{0xFFFFFFFF}) == tag) {
        const size_t i = static_cast<uint32_t>(slot) - 1;
        if (hashes[i] == h && value_rows_eq(this->tuple(i), tuple)) return s;
      }
    }
  }
  static size_t capacity_for(size_t n) {
    size_t cap = 16;
    while (4 * n > 3 * cap) cap *= 2;
    return cap;
  }
  // Makes room in the index for `n` tuples.
  void rebuild_index(size_t n) {
    if (4 * n > 3 * slots.size()) place_all(capacity_for(n));
  }
  // Indexes every tuple held afresh, in `cap` slots.
  void place_all(size_t cap) {
    slots.assign(cap, 0);
    shift = 64 - std::countr_zero(cap);
    for (size_t i = 0; i < size; ++i) place(hashes[i], i);
  }
  // Indexes the i-th tuple, known to be missing from the index.
  void place(size_t h, size_t i) {
    const size_t mask = slots.size() - 1;
    size_t s = h >> shift;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = slot_of(h, i);
  }
};

inline TupleStore* TupleStores::make(uint32_t width) {
  if constexpr (kSanitizedBuild) return new TupleStore(width, this);
  void* block = free_;
  if (block) {
    free_ = *static_cast<void**>(block);
  } else {
    block = blocks_.allocate(sizeof(TupleStore), alignof(TupleStore));
  }
  return new (block) TupleStore(width, this);
}

inline void TupleStores::release(TupleStore* s) {
  if constexpr (kSanitizedBuild) {
    delete s;
    return;
  }
  s->~TupleStore();
  *reinterpret_cast<void**>(s) = free_;
  free_ = s;
}

// A counted reference to a store, the store going with its last reference.
// A run's memo is used by one thread at a time, so the count is a plain
// one: copying a reference costs no atomic operation.
class StoreRef {
 public:
  StoreRef() = default;
  explicit StoreRef(TupleStore* s) : s_(s) {
    if (s_) ++s_->refs;
  }
  StoreRef(const StoreRef& o) : StoreRef(o.s_) {}
  StoreRef(StoreRef&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  StoreRef& operator=(StoreRef o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~StoreRef() {
    if (s_ && --s_->refs == 0) s_->home->release(s_);
  }

  TupleStore* operator->() const { return s_; }
  TupleStore& operator*() const { return *s_; }
  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const StoreRef& a, const StoreRef& b) { return a.s_ == b.s_; }

 private:
  TupleStore* s_ = nullptr;
};

class TupleSet {
 public:
  explicit TupleSet(uint32_t width) : width_(width) {}
  TupleSet(const TupleSet&) = delete;
  TupleSet& operator=(const TupleSet&) = delete;

  uint32_t width() const { return width_; }
  size_t size() const { return size_; }
  // The free columns of the i-th tuple.
  std::span<const Value> tuple(size_t i) const { return store_->tuple(i); }

  // Adds the tuple (its free columns); false when an equal one is there.
  bool insert(std::span<const Value> tuple, TupleStores& stores) {
    return insert_hashed(tuple, TupleStore::hash_of(tuple), stores);
  }

  // Adds the first `n` tuples of `other`, whose free columns are this
  // set's in the same order; returns how many were new. A set that no call
  // has read yet may change its order: when `other` is the larger and the
  // longest view of its store, this set takes that store and adds its own
  // tuples after, so each tuple is copied only when it joins a set at
  // least twice its size.
  size_t insert_all(const TupleSet& other, size_t n, TupleStores& stores) {
    const size_t before = size_;
    if (n == 0 || &other == this) return 0;
    if (store_ == other.store_) {
      // Both are prefixes of one store: the longer one is the union, and
      // this set's order stays a prefix of it.
      if (n <= size_) return 0;
      size_ = n;
      return n - before;
    }
    if (size_ == 0) {
      store_ = other.store_;
      size_ = n;
      return n;
    }
    if (read_ == 0 && n > size_ && n == other.store_->size) {
      StoreRef mine = std::move(store_);
      store_ = other.store_;
      size_ = n;
      for (size_t i = 0; i < before; ++i) insert_hashed(mine->tuple(i), mine->hashes[i], stores);
      return size_ - before;
    }
    // The two stores differ here, so appending to ours leaves the tuples
    // read from `other` in place.
    if (store_ && store_->size == size_) {
      size_ += store_->add_from(*other.store_, n);
      return size_ - before;
    }
    for (size_t i = 0; i < n; ++i) insert_hashed(other.tuple(i), other.store_->hashes[i], stores);
    return size_ - before;
  }

  // A call read the first `n` tuples: their order is now fixed.
  void mark_read(size_t n) { read_ = std::max(read_, n); }

 private:
  bool insert_hashed(std::span<const Value> tuple, size_t h, TupleStores& stores) {
    if (store_ && store_->size == size_) {
      if (!store_->add(tuple, h)) return false;
      ++size_;
      return true;
    }
    // Not the longest view: an equal tuple may lie past this set's end.
    if (store_ && store_->find(tuple, h) < size_) return false;
    own(stores);
    store_->add(tuple, h);
    ++size_;
    return true;
  }

  // Makes this set the longest view of a store it may append to.
  void own(TupleStores& stores) {
    if (store_ && store_->size == size_) return;
    StoreRef fresh(stores.make(width_));
    // Room for a few tuples at once rather than growing one by one.
    fresh->reserve(std::max<size_t>(size_, 4));
    if (store_) {
      fresh->cells.assign(store_->cells.begin(), store_->cells.begin() + static_cast<std::ptrdiff_t>(size_ * width_));
      fresh->hashes.assign(store_->hashes.begin(), store_->hashes.begin() + static_cast<std::ptrdiff_t>(size_));
      fresh->size = size_;
      fresh->index_all();
      stores.stored() += size_;
    }
    store_ = std::move(fresh);
  }

  uint32_t width_;
  size_t size_ = 0;
  size_t read_ = 0;
  StoreRef store_;
};

struct RuleEntry;

// One rule call made by the bodies of a key's own evaluation (calls made
// inside the evaluations it starts belong to those keys): the datoms the
// key's own scans took since the previous call, the entry called, how far
// the call sat below the key in body nesting, whether it sat inside a `not`
// body (where a call runs a fixpoint of its own), and how many tuples it
// then read.
struct RuleCallEvent {
  uint64_t steps_before = 0;
  RuleEntry* callee = nullptr;
  uint32_t depth_offset = 0;
  bool in_not = false;
  size_t seen = 0;
};

// What the last evaluation of a key did. Evaluation is deterministic in the
// tuples its calls read, so when a later pass finds every call reading the
// same tuples again, the bodies would take the same datoms, make the same
// calls and derive nothing new; the pass then repeats the calls and spends
// the recorded fuel instead of evaluating the bodies.
struct RuleTrace {
  bool valid = false;
  absl::InlinedVector<RuleCallEvent, 2> events;
  uint64_t tail_steps = 0;          // datoms taken after the last call
  uint32_t max_depth_offset = 0;    // deepest body nesting of the key's own bodies
};

// The memo entry of one key: its tuples, whether its evaluation is under
// way (the cycle cut), the pass in which it was last evaluated and the
// trace of that evaluation.
struct RuleEntry {
  // `width`: the key's free columns, the arguments it leaves unbound.
  RuleEntry(const RuleKey* k, uint32_t width) : key(k), tuples(width) {}
  const RuleKey* key;
  TupleSet tuples;
  bool in_progress = false;
  uint64_t evaluated_pass = 0;
  RuleTrace trace;
  // The definitions of the key's rule, found at its first evaluation.
  const std::vector<CRule>* rules = nullptr;
};

// The entries of one run by key, and whether the current pass added any
// tuple. Entries never move (each has a node of its own), so evaluations
// hold pointers to them. Nothing reads the keys in an order, so a hash set
// of the nodes serves.
struct RuleMemo {
  RuleMemo() = default;
  RuleMemo(RuleMemo&& other) noexcept
      : stores(std::move(other.stores)),
        arena(std::move(other.arena)),
        index(std::move(other.index)),
        nodes(std::move(other.nodes)),
        changed(other.changed) {}
  // The entries live in the arena of their memo.
  RuleMemo& operator=(RuleMemo&&) = delete;
  // The nodes go in the order they were made, which is their order in the
  // arena: one pass through memory instead of a jump per hash slot.
  ~RuleMemo() {
    index.clear();
    for (Node* n : nodes) n->~Node();
    nodes.clear();
  }

  // The stores of the entries' sets and the count of the tuples they hold
  // (see TupleStores); declared first, so it outlives the sets.
  std::unique_ptr<TupleStores> stores = std::make_unique<TupleStores>();
  // The entries' nodes: entries are never removed, so they are carved from
  // blocks that go all at once with the memo.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena = std::make_unique<std::pmr::monotonic_buffer_resource>();
  struct Node {
    Node(const RuleKey& k, uint32_t width) : key(k), entry(&key, width) {}
    RuleKey key;
    RuleEntry entry;
  };
  // The table holds each node with its key's hash, so growing it reads no
  // node; a key looked up is a Probe with its hash computed once.
  struct Slot {
    size_t hash;
    Node* node;
  };
  struct Probe {
    const RuleKey* key;
    size_t hash;
  };
  struct NodeHash {
    using is_transparent = void;
    size_t operator()(const Slot& s) const { return s.hash; }
    size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct NodeEq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.node == b.node; }
    bool operator()(const Slot& a, const Probe& p) const { return a.hash == p.hash && a.node->key == *p.key; }
    bool operator()(const Probe& p, const Slot& a) const { return (*this)(a, p); }
  };
  absl::flat_hash_set<Slot, NodeHash, NodeEq, std::pmr::polymorphic_allocator<Slot>> index{
      0, NodeHash(), NodeEq(), std::pmr::polymorphic_allocator<Slot>(arena.get())};
  // Every node, in the order made.
  std::pmr::vector<Node*> nodes{std::pmr::polymorphic_allocator<Node*>(arena.get())};
  bool changed = false;

  // The entry of `key`, made empty when missing (with a copy of the key).
  RuleEntry& entry(const RuleKey& key) {
    const Probe probe{&key, key.compute_hash()};
    auto pos = index.lazy_emplace(probe, [&](const auto& make) {
      uint32_t width = 0;
      for (const Value& v : key.args) width += v.is_absent() ? 1 : 0;
      if (nodes.size() == nodes.capacity()) nodes.reserve(std::max<size_t>(64, 2 * nodes.size()));
      Node* n = new (arena->allocate(sizeof(Node), alignof(Node))) Node(key, width);
      nodes.push_back(n);
      make(Slot{probe.hash, n});
    });
    return pos->node->entry;
  }
  const TupleSet* tuples(const RuleKey& key) const {
    auto it = index.find(Probe{&key, key.compute_hash()});
    return it == index.end() ? nullptr : &it->node->entry.tuples;
  }
};

// Records the calls of the key under evaluation; see RuleTrace.
struct RuleRecorder {
  RuleTrace* trace = nullptr;
  int base_depth = 0;
  uint64_t mark = 0;  // ctx.steps after the previous call
  // Calls that a replay of the same key already made before it found a
  // call reading different tuples: the evaluation that follows takes their
  // tuple counts instead of calling again.
  std::vector<RuleCallEvent> resume;
  size_t resume_pos = 0;
};

// What a fixpoint pass shows about the pass that would follow it. When
// every key the pass reached can be replayed (its trace is valid and the
// depth allows it), no nested fixpoint ran, and every read of a key under
// way (the cut) still sees all of that key's tuples at the end of the pass,
// then every call of the next pass would read what it read in this one:
// the next pass would replay every key in the same order, derive nothing
// and spend exactly the steps this pass spent.
struct PassLog {
  bool repeatable = true;
  // Reads of keys under way: the entry and how many tuples the call read.
  std::vector<std::pair<const RuleEntry*, size_t>> cut_reads;
};

inline constexpr uint64_t kUnboundedFuel = ~uint64_t{0};

// How deep bodies may nest during evaluation: not/or bodies and rule
// bodies within rule calls. A rule whose calls keep producing new keys
// would otherwise recurse without end. Deep evaluation moves to a thread
// whose stack holds this depth with room to spare (see eval.cpp); a
// simple recursive rule nests one body per call, so chains of 100000
// calls and more evaluate.
inline constexpr int kMaxEvalDepth = 200'000;

struct EvalContext {
  std::shared_ptr<FunctionProvider> functions;
  std::map<std::string, Db, std::less<>> sources;
  std::map<std::string, std::vector<RuleDef>> rules;
  uint64_t steps = 0;
  uint64_t fuel = kUnboundedFuel;
  RuleMemo memo;
  std::shared_ptr<const Unsealer> unsealer;

  // Groups the rule definitions by name (each name keeps its definitions in
  // order); steps 0, unbounded fuel, empty memo, no provider or unsealer.
  static EvalContext make(std::map<std::string, Db, std::less<>> sources, std::vector<RuleDef> rules);

  // The compiled run: variables of the query and rules, rules by name.
  VarTable vars;
  std::map<std::string, std::vector<CRule>, std::less<>> compiled_rules;
  // Bodies under evaluation, outermost first.
  int depth = 0;
  // Fixpoint passes: every pass, outermost or nested, gets the next number;
  // a key evaluated at or after the innermost running pass's number is not
  // evaluated again in that pass.
  uint64_t pass_counter = 0;
  uint64_t pass_floor = 0;
  // Inside a `not` body of the current level: rule calls there run their
  // own fixpoint, so the negation sees complete results.
  bool in_not = false;
  // The key under evaluation, when it records its calls.
  RuleRecorder* recorder = nullptr;
  // The log of the innermost running fixpoint pass, if any.
  PassLog* pass_log = nullptr;
  // Tuples the memo's sets hold together, counting a tuple once per set
  // (the rule-work bound compares with it; the memory limit reads the
  // stored tuples, memo.stores).
  size_t memo_size = 0;
  // Tuples read by rule calls so far, for the limit on rule work.
  uint64_t rule_work = 0;
  // The hidden row-number column (VarTable::origin), or kNoVar.
  VarId origin_var = kNoVar;
  // The columns the caller of a conjunction sorts its result by, when the
  // conjunction leaves its last rows unsorted (the query's find and :with
  // variables). The conjunction takes it on entry and shows it only to a
  // scan whose rows keep their order to the end, which may then walk the
  // index whose order saves that sort; null otherwise.
  const std::vector<VarId>* result_order = nullptr;
  // Datoms of attributes that scans probe many times, grouped by entity
  // and by value (see scan.cpp); made on first use.
  std::shared_ptr<exec::ScanCache> scan_cache;

  // Compiles the rule set with `vars`, which must already number every
  // variable of the query and the rules.
  void compile_rules();

  const Db* source(std::string_view name) const {
    auto it = sources.find(name);
    return it == sources.end() ? nullptr : &it->second;
  }
  // The database of calls and conversions: "$" when bound, else the source
  // whose name sorts first, else none.
  const Db* default_db() const {
    if (const Db* db = source("$")) return db;
    return sources.empty() ? nullptr : &sources.begin()->second;
  }
  // Spends one unit of fuel for one step.
  QueryResult<void> spend_step() {
    if (fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
    --fuel;
    ++steps;
    return {};
  }
  // Spends the fuel of `n` steps taken at once.
  QueryResult<void> spend_steps(uint64_t n) {
    if (fuel < n) return std::unexpected(QueryError::fuel_exhausted());
    fuel -= n;
    steps += n;
    return {};
  }
};

}  // namespace velmor
