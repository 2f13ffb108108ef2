// SharedBytes is an immutable byte string shared by reference count. Text
// and byte payloads of values, EDN strings and sealed bodies live in one
// block each, so copying a value bumps one atomic count and never copies
// bytes. The bytes never change after the block is made, so any number of
// threads may read and copy one SharedBytes at once.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmor {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  explicit SharedBytes(std::string_view bytes) : block_(make(bytes.data(), bytes.size())) {}
  SharedBytes(const void* data, size_t size) : block_(make(data, size)) {}
  static SharedBytes from(std::span<const uint8_t> bytes) { return SharedBytes(bytes.data(), bytes.size()); }

  SharedBytes(const SharedBytes& o) noexcept : block_(o.block_) { retain(); }
  SharedBytes(SharedBytes&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    SharedBytes tmp(o);
    std::swap(block_, tmp.block_);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    SharedBytes tmp(std::move(o));
    std::swap(block_, tmp.block_);
    return *this;
  }
  ~SharedBytes() { release(); }

  size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  const uint8_t* data() const noexcept { return block_ ? block_->bytes() : nullptr; }
  std::string_view view() const noexcept {
    return block_ ? std::string_view(reinterpret_cast<const char*>(block_->bytes()), block_->size) : std::string_view();
  }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  // True when both handles share one block (cheap identity test).
  bool same_block(const SharedBytes& o) const noexcept { return block_ == o.block_; }

  // Unsigned lexicographic byte order, then the shorter first.
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
    return compare_bytes(a.view(), b.view());
  }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }

  static std::strong_ordering compare_bytes(std::string_view a, std::string_view b) noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }

  // Low-level access for types that pack the handle into a tagged union.
  void* into_raw() noexcept { return std::exchange(block_, nullptr); }
  static SharedBytes adopt_raw(void* raw) noexcept {
    SharedBytes s;
    s.block_ = static_cast<Block*>(raw);
    return s;
  }
  static void retain_raw(void* raw) noexcept {
    if (raw) static_cast<Block*>(raw)->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void drop_raw(void* raw) noexcept { adopt_raw(raw); }
  static std::string_view view_raw(const void* raw) noexcept {
    auto* b = static_cast<const Block*>(raw);
    return b ? std::string_view(reinterpret_cast<const char*>(b->bytes()), b->size) : std::string_view();
  }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t pad;
    size_t size;
    const uint8_t* bytes() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
  };
  static Block* make(const void* data, size_t size) {
    void* mem = ::operator new(sizeof(Block) + size);
    auto* b = new (mem) Block{{1}, 0, size};
    if (size) std::memcpy(b->bytes(), data, size);
    return b;
  }
  void retain() noexcept { retain_raw(block_); }
  void release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(block_);
    }
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

}  // namespace velmor
