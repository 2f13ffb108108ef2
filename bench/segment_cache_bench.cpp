// Cost of admissions to the segment cache: a cold load that admits N new
// segments into an empty cache large enough to need no eviction. Every
// admission saves the whole index twice (each save a write, a sync and a
// rename), so the bytes written grow with the square of N.
//
// Reported per run: segments admitted per second, all bytes the process
// wrote (from /proc/self/io), the part of them that was index text, and the
// segment bytes. Runs once per size: the cost is the point, not the noise.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/segment_cache.h"

namespace {

namespace fs = std::filesystem;
using velmor::store::blob_id_of;
using velmor::store::SegmentCache;

constexpr size_t kSegmentBytes = 8 * 1024;

// Bytes this process has handed to write() so far.
uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

std::string segment(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

void BM_ColdLoadAdmissions(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<std::string> segments;
  segments.reserve(count);
  for (size_t i = 0; i < count; ++i) segments.push_back(segment(kSegmentBytes, i));
  std::string tmpl = (fs::temp_directory_path() / "segcache-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const fs::path dir = fs::path(tmpl) / "cache";
  uint64_t written = 0, elapsed_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    auto cache = SegmentCache::open({dir, uint64_t{1} << 40, 0});
    if (!cache) {
      state.SkipWithError(cache.error().message().c_str());
      break;
    }
    uint64_t before = bytes_written_by_process();
    auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (const auto& s : segments) {
      (*cache)->admit(blob_id_of(s), {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }
    state.PauseTiming();
    auto elapsed = std::chrono::steady_clock::now() - start;
    elapsed_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    written += bytes_written_by_process() - before;
    if ((*cache)->stats()->admissions.load() != count) state.SkipWithError("an admission failed");
    cache->reset();
    state.ResumeTiming();
  }
  fs::remove_all(tmpl);
  const double runs = static_cast<double>(state.iterations());
  const double segment_bytes = static_cast<double>(count * kSegmentBytes);
  state.counters["segments_per_s"] = benchmark::Counter(static_cast<double>(count) * runs / (elapsed_ns / 1e9));
  state.counters["bytes_written"] = benchmark::Counter(written / runs);
  state.counters["index_bytes_written"] = benchmark::Counter(written / runs - segment_bytes);
  state.counters["segment_bytes"] = benchmark::Counter(segment_bytes);
}

BENCHMARK(BM_ColdLoadAdmissions)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
