// Keywords and the two keyword tables of a database value:
//  - Idents maps ident keywords to entity ids and back.
//  - KeywordInterner maps keywords to the 64-bit ids held by Keyword values
//    and back, plus a lock-guarded table of keywords this process interned
//    on its own (ids from 2^56).
//
// Keyword is a plain value type. An Idents or KeywordInterner is built by one
// owner; once readers hold it, its own maps never change and are read
// without locks. Only the shared `local` table grows afterwards, under its
// own mutex; copies of an interner share that table. Copying either type is
// cheap: the maps are persistent and share structure.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/persistent_map.h"

namespace velmor {

struct Keyword {
  std::optional<std::string> ns;  // namespace; absent differs from empty
  std::string name;

  static Keyword make(std::optional<std::string_view> ns, std::string_view name);
  // Splits at the first slash unless it is the first or last character.
  static Keyword parse(std::string_view text);
  // ":name" or ":ns/name"; nothing escaped.
  std::string display() const;
  void display_to(std::string& out) const;

  friend bool operator==(const Keyword&, const Keyword&) = default;
  // No namespace first; then namespace bytes; then name bytes.
  friend std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) noexcept;
};

// The id that an unknown keyword converts to; no interner hands it out.
inline constexpr uint64_t kUnknownKeywordId = ~uint64_t{0};
// Local ids start here.
inline constexpr uint64_t kLocalKeywordBase = uint64_t{1} << 56;

class Idents {
 public:
  std::optional<uint64_t> id_of(const Keyword& k) const;
  std::optional<Keyword> keyword_of(uint64_t id) const;
  const Keyword* keyword_ptr(uint64_t id) const { return by_id_.find(id); }
  // Sets both directions; a keyword that the id had before keeps mapping to
  // the id in by_keyword.
  void insert(const Keyword& k, uint64_t id);
  size_t size() const { return by_id_.size(); }
  const PersistentMap<Keyword, uint64_t>& by_keyword() const { return by_keyword_; }
  const PersistentMap<uint64_t, Keyword>& by_id() const { return by_id_; }

 private:
  PersistentMap<Keyword, uint64_t> by_keyword_;
  PersistentMap<uint64_t, Keyword> by_id_;
};

class KeywordInterner {
 public:
  KeywordInterner();

  // Own maps first (no lock), then the local table under its lock.
  std::optional<uint64_t> lookup(const Keyword& k) const;
  // Like lookup, but enters an unknown keyword into the local table.
  uint64_t intern(const Keyword& k) const;
  // For an interner that one caller owns and no reader holds: the keyword's
  // id, giving it `next` when it is new. Never looks at the local table.
  uint64_t insert(const Keyword& k);
  std::optional<Keyword> resolve(uint64_t id) const;

  uint64_t next() const { return next_; }
  size_t size() const { return by_id_.size(); }
  const PersistentMap<Keyword, uint64_t>& by_keyword() const { return by_keyword_; }
  const PersistentMap<uint64_t, Keyword>& by_id() const { return by_id_; }
  // A fresh, empty local table (for a newly decoded interner).
  void reset_local();

 private:
  struct LocalKeywords {
    std::mutex mu;
    PersistentMap<Keyword, uint64_t> by_keyword;  // guarded by mu
    PersistentMap<uint64_t, Keyword> by_id;       // guarded by mu
  };

  PersistentMap<Keyword, uint64_t> by_keyword_;
  PersistentMap<uint64_t, Keyword> by_id_;
  uint64_t next_ = 0;
  std::shared_ptr<LocalKeywords> local_;
};

}  // namespace velmor
