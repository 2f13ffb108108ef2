// BlockCache: a per-thread cache of freed heap blocks of one size.
//
// Code that frees and allocates blocks of a few fixed sizes at a steady
// rate (persistent map nodes, the cell buffers of query relations) would
// send each block through the general allocator's slower shared bins, as its
// small per-thread caches overflow. A block freed on one thread may be
// reused by another; each thread keeps at most kKeep blocks of a size and
// hands the rest, and all of them when it ends, back to the allocator.
//
// Every member is static and touches only the calling thread's cache, so
// any thread may call them without synchronization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_SANITIZED true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMOR_SANITIZED true
#endif
#endif
#ifndef VELMOR_SANITIZED
#define VELMOR_SANITIZED false
#endif

namespace velmor {

// Sanitizer builds: blocks that code would keep for reuse go back to the
// allocator instead, so a use after free still shows.
inline constexpr bool kSanitizedBuild = VELMOR_SANITIZED;

template <std::size_t Size>
class BlockCache {
  static_assert(Size >= sizeof(void*));
  static constexpr std::uint32_t kKeep = 256;

 public:
  static void* allocate() {
    Local& l = local;
    if (l.head == nullptr) return ::operator new(Size);
    void* block = l.head;
    l.head = *static_cast<void**>(block);
    --l.count;
    return block;
  }
  static void deallocate(void* block) noexcept {
    Local& l = local;
    if (kSanitizedBuild || l.count == kKeep || l.closed) {
      ::operator delete(block);
      return;
    }
    if (!l.armed) arm();
    *static_cast<void**>(block) = l.head;
    l.head = block;
    ++l.count;
  }

 private:
  // Trivially destructible, so blocks freed while the thread's objects are
  // destroyed still find it (closed by then, they go to the allocator).
  struct Local {
    void* head = nullptr;
    std::uint32_t count = 0;
    bool armed = false;
    bool closed = false;
  };
  // Hands the cached blocks back when the thread ends.
  struct Drain {
    ~Drain() {
      Local& l = local;
      l.closed = true;
      while (l.head != nullptr) {
        void* next = *static_cast<void**>(l.head);
        ::operator delete(l.head);
        l.head = next;
      }
      l.count = 0;
    }
  };
  static void arm() {
    thread_local Drain drain;
    static_cast<void>(drain);
    local.armed = true;
  }

  static thread_local Local local;
};

template <std::size_t Size>
thread_local typename BlockCache<Size>::Local BlockCache<Size>::local;

// Blocks of any size: up to kMaxCachedBytes from the block cache of the
// smallest power-of-two size class that holds them (64 bytes, 128, ...),
// larger ones from the allocator. A block goes back with the size it was
// asked for, which picks the same class.
class SizedBlocks {
 public:
  static constexpr std::size_t kMaxCachedBytes = 1024;

  static void* allocate(std::size_t bytes) { return allocate_from<kMinClass>(bytes); }
  static void deallocate(void* block, std::size_t bytes) noexcept { deallocate_to<kMinClass>(block, bytes); }

 private:
  static constexpr std::size_t kMinClass = 64;

  template <std::size_t Size>
  static void* allocate_from(std::size_t bytes) {
    if constexpr (Size > kMaxCachedBytes) {
      return ::operator new(bytes);
    } else {
      if (bytes <= Size) return BlockCache<Size>::allocate();
      return allocate_from<2 * Size>(bytes);
    }
  }
  template <std::size_t Size>
  static void deallocate_to(void* block, std::size_t bytes) noexcept {
    if constexpr (Size > kMaxCachedBytes) {
      ::operator delete(block);
    } else {
      if (bytes <= Size) return BlockCache<Size>::deallocate(block);
      deallocate_to<2 * Size>(block, bytes);
    }
  }
};

}  // namespace velmor
