#include "runtime/async_runtime.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmor::runtime {

AsyncRuntime& AsyncRuntime::instance() {
  // Leaked: see the header. The static is initialised once, thread-safely.
  static AsyncRuntime* const runtime = new AsyncRuntime();
  return *runtime;
}

namespace {

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

size_t processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

AsyncRuntime::AsyncRuntime()
    : io_(static_cast<int>(processor_count())),
      keep_running_(io_.get_executor()),
      blocking_(kMaxBlockingThreads, kBlockingKeepAlive),
      workers_(processor_count()) {
  for (size_t i = 0; i < workers_; ++i) {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "velmor-worker");
      work();
    }).detach();
  }
}

namespace {

// Whether the handler this worker has just run already polled for handed
// over jobs (see AsyncRuntime::run_job).
thread_local bool polled_in_handler = false;

// How long a worker goes on running handed-over jobs inside one handler:
// handlers posted meanwhile wait for it to return when no other worker is
// free (a runtime of one worker has none).
constexpr std::chrono::milliseconds kJobsInHandlerLimit{1};

}  // namespace

void AsyncRuntime::work() {
  // The work guard keeps the context running for the life of the process,
  // so run_one() returns after each handler.
  while (io_.run_one() != 0) {
    if (std::exchange(polled_in_handler, false)) continue;
    // Then stay awake for a moment as the polling worker. A job handed over
    // meanwhile is posted from here and, most often, run here at once like
    // any handler (inside the context, so what it dispatches runs inline),
    // followed by whatever it made ready.
    while (std::move_only_function<void()> job = take_handoff()) {
      post_job(std::move(job));
      while (io_.poll_one() != 0) {
      }
      // The job, run here, went on polling until it found none.
      if (std::exchange(polled_in_handler, false)) break;
    }
  }
}

void AsyncRuntime::post_job(std::move_only_function<void()> job) {
  asio::post(io_, [this, job = std::move(job)]() mutable { run_job(job); });
}

void AsyncRuntime::run_job(std::move_only_function<void()>& job) {
  job();
  job = nullptr;
  // Poll for the next job from inside this handler: a job run here is
  // inside the context, so neither it nor what it dispatches is posted,
  // and a post is what wakes a sleeping worker.
  auto limit = std::chrono::steady_clock::now() + kJobsInHandlerLimit;
  while (std::chrono::steady_clock::now() < limit) {
    std::move_only_function<void()> next = take_handoff();
    if (!next) break;
    next();
  }
  polled_in_handler = true;
}

std::move_only_function<void()> AsyncRuntime::take_handoff() {
  {
    std::lock_guard lock(handoff_mu_);
    if (spinning_) return {};  // another worker polls
    spinning_ = true;
  }
  std::move_only_function<void()> job;
  auto deadline = std::chrono::steady_clock::now() + kSpinAfterWork;
  while (!handoff_pending_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 8; ++i) cpu_relax();
  }
  // The role ends with the first job: while this worker runs it (and what
  // follows, however long), jobs are posted as usual instead of waiting.
  std::deque<std::move_only_function<void()>> others;
  {
    std::lock_guard lock(handoff_mu_);
    spinning_ = false;
    if (!handoff_.empty()) {
      job = std::move(handoff_.front());
      handoff_.pop_front();
    }
    others.swap(handoff_);
    handoff_pending_.store(false, std::memory_order_release);
  }
  for (auto& other : others) asio::post(io_, std::move(other));
  return job;
}

void AsyncRuntime::execute(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(handoff_mu_);
    if (spinning_) {
      handoff_.push_back(std::move(job));
      handoff_pending_.store(true, std::memory_order_release);
      return;
    }
  }
  post_job(std::move(job));
}

}  // namespace velmor::runtime
