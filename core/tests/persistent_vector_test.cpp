#include "core/persistent_vector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmor {
namespace {

template <class T>
void expect_equal(const PersistentVector<T>& vec, const std::vector<T>& model) {
  ASSERT_EQ(vec.size(), model.size());
  ASSERT_EQ(vec.empty(), model.empty());
  std::size_t i = 0;
  for (const T& item : vec) {
    ASSERT_LT(i, model.size());
    ASSERT_EQ(item, model[i]);
    ASSERT_EQ(vec[i], model[i]);
    ++i;
  }
  ASSERT_EQ(i, model.size());
  EXPECT_EQ(vec.at(model.size()), nullptr);
}

// Appends through both the version-returning and the in-place operation,
// past the sizes where the tail first enters the trie (32) and where the
// trie grows a level (32 + 32^2, 32 + 32^3). Versions branched from older
// snapshots share nodes with later ones and must still hold their contents.
TEST(PersistentVectorTest, AppendsKeepEveryVersionIntact) {
  std::mt19937_64 rng(11);
  PersistentVector<std::string> vec;
  std::vector<std::string> model;
  std::vector<std::pair<PersistentVector<std::string>, std::vector<std::string>>> snapshots;
  for (int i = 0; i < 34000; ++i) {
    std::string item = "item-" + std::to_string(i) + "-with-heap-bytes";
    if (rng() % 2 == 0) {
      vec = vec.push_back(item);
    } else {
      vec.append(item);
    }
    model.push_back(std::move(item));
    const std::size_t n = model.size();
    if (n <= 70 || n % 12007 == 0 || n == 1056 || n == 1057 || n == 32800 || n == 32801) {
      snapshots.emplace_back(vec, model);
    }
    // Branch from an old version now and then: appending to it must not
    // disturb the versions that grew from it.
    if (i % 5000 == 4999) {
      auto& [old_vec, old_model] = snapshots[rng() % snapshots.size()];
      PersistentVector<std::string> branch = old_vec;
      std::vector<std::string> branch_model = old_model;
      for (int j = 0; j < 100; ++j) {
        branch.append("branch-" + std::to_string(j));
        branch_model.push_back("branch-" + std::to_string(j));
      }
      expect_equal(branch, branch_model);
    }
  }
  expect_equal(vec, model);
  for (const auto& [old_vec, old_model] : snapshots) expect_equal(old_vec, old_model);
}

TEST(PersistentVectorTest, EmptyVectorAndBounds) {
  PersistentVector<int> vec;
  EXPECT_TRUE(vec.empty());
  EXPECT_TRUE(vec.begin() == vec.end());
  EXPECT_EQ(vec.at(0), nullptr);
  const auto one = vec.push_back(7);
  EXPECT_TRUE(vec.empty());
  ASSERT_NE(one.at(0), nullptr);
  EXPECT_EQ(*one.at(0), 7);
  EXPECT_EQ(one.at(1), nullptr);
}

// Iterators refer to nodes, so they survive a move of the vector object.
TEST(PersistentVectorTest, IteratorSurvivesMoveOfItsVector) {
  PersistentVector<int> vec;
  for (int i = 0; i < 100; ++i) vec.append(i);
  auto it = vec.begin();
  const auto end = vec.end();
  const PersistentVector<int> moved = std::move(vec);
  int expect = 0;
  for (; it != end; ++it) ASSERT_EQ(*it, expect++);
  EXPECT_EQ(expect, 100);
  EXPECT_EQ(moved.size(), 100u);
}

struct Tracked {
  static inline std::atomic<int> live{0};
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  Tracked(Tracked&& other) noexcept : value(other.value) { ++live; }
  ~Tracked() { --live; }
  int value;
};

// Every element copy is destroyed once, whatever the order versions die in.
TEST(PersistentVectorTest, SharedVersionsReleaseEveryElement) {
  {
    std::mt19937_64 rng(5);
    std::vector<PersistentVector<Tracked>> versions(1);
    for (int i = 0; i < 5000; ++i) {
      auto next = versions[rng() % versions.size()];
      if (rng() % 2 == 0) {
        next.append(Tracked(i));
      } else {
        next = next.push_back(Tracked(i));
      }
      if (versions.size() < 30) {
        versions.push_back(std::move(next));
      } else {
        versions[rng() % versions.size()] = std::move(next);
      }
    }
    EXPECT_GT(Tracked::live.load(), 0);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Readers index and iterate one version while writers append to copies of
// it, moving reference counts on the shared nodes.
TEST(PersistentVectorTest, ReadersOfOneVersionWhileWritersAppend) {
  PersistentVector<std::uint64_t> base;
  for (std::uint64_t i = 0; i < 5000; ++i) base.append(i * 7);

  std::atomic<bool> readers_failed{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      for (int round = 0; round < 30; ++round) {
        std::uint64_t i = 0;
        for (const std::uint64_t item : base) {
          if (item != i++ * 7) readers_failed = true;
        }
        const std::size_t k = rng() % base.size();
        if (base[k] != k * 7) readers_failed = true;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int round = 0; round < 40; ++round) {
        PersistentVector<std::uint64_t> version = base;
        for (std::uint64_t i = 0; i < 100; ++i) version.append(i);
        auto other = version.push_back(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(readers_failed.load());
}

}  // namespace
}  // namespace velmor
