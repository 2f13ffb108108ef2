/*
 * Splits, prints and orders keywords, and maps them to numeric ids and back. KeywordInterner
 * searches its own maps first, without a lock, and turns to the mutex-guarded local table only on
 * a miss. Insertions write a by-keyword and a by-id map together, so lookups work in both
 * directions.
 */
#include "core/keyword.h"

#include "core/shared_bytes.h"

namespace velmor {

Keyword Keyword::make(std::optional<std::string_view> ns, std::string_view name) {
  Keyword k;
  if (ns) k.ns = std::string(*ns);
  k.name = std::string(name);
  return k;
}

Keyword Keyword::parse(std::string_view text) {
  size_t slash = text.find('/');
  // "a/b/c" becomes namespace "a" and name "b/c", while "/x", "x/" and "/" stay whole as names.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size())
    return make(std::nullopt, text);
  return make(text.substr(0, slash), text.substr(slash + 1));
}

void Keyword::display_to(std::string& out) const {
  out.push_back(':');
  if (ns) {
    out.append(*ns);
    out.push_back('/');
  }
  out.append(name);
}

std::string Keyword::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) noexcept {
  if (a.ns.has_value() != b.ns.has_value()) return a.ns.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Both sides now have a namespace or neither does, so testing a alone makes reading *b.ns valid.
  if (a.ns) {
    if (auto c = SharedBytes::compare_bytes(*a.ns, *b.ns); c != 0) return c;
  }
  return SharedBytes::compare_bytes(a.name, b.name);
}

std::optional<uint64_t> Idents::id_of(const Keyword& k) const {
  if (const uint64_t* id = by_keyword_.find(k)) return *id;
  return std::nullopt;
}

std::optional<Keyword> Idents::keyword_of(uint64_t id) const {
  if (const Keyword* k = by_id_.find(id)) return *k;
  return std::nullopt;
}

void Idents::insert(const Keyword& k, uint64_t id) {
  by_id_.set(id, k);
  by_keyword_.set(k, id);
}

KeywordInterner::KeywordInterner() : local_(std::make_shared<LocalKeywords>()) {}

// Only this object switches tables; copies made earlier keep sharing the old one.
void KeywordInterner::reset_local() { local_ = std::make_shared<LocalKeywords>(); }

std::optional<uint64_t> KeywordInterner::lookup(const Keyword& k) const {
  if (const uint64_t* id = by_keyword_.find(k)) return *id;
  std::lock_guard lock(local_->mu);
  if (const uint64_t* id = local_->by_keyword.find(k)) return *id;
  return std::nullopt;
}

uint64_t KeywordInterner::intern(const Keyword& k) const {
  if (const uint64_t* id = by_keyword_.find(k)) return *id;
  std::lock_guard lock(local_->mu);
  // Searching and adding under one lock hold gives threads that intern the same keyword at once
  // the same id.
  if (const uint64_t* id = local_->by_keyword.find(k)) return *id;
  // Local entries are never removed, so the size yields the next free id: 2^56, then 2^56 + 1.
  uint64_t id = kLocalKeywordBase + local_->by_id.size();
  local_->by_keyword.set(k, id);
  local_->by_id.set(id, k);
  return id;
}

uint64_t KeywordInterner::insert(const Keyword& k) {
  if (const uint64_t* id = by_keyword_.find(k)) return *id;
  uint64_t id = next_++;
  by_id_.set(id, k);
  by_keyword_.set(k, id);
  return id;
}

std::optional<Keyword> KeywordInterner::resolve(uint64_t id) const {
  if (const Keyword* k = by_id_.find(id)) return *k;
  std::lock_guard lock(local_->mu);
  // The keyword is copied out under the lock, because a later intern may move the entry that k
  // points to.
  if (const Keyword* k = local_->by_id.find(id)) return *k;
  return std::nullopt;
}

}  // namespace velmor
