#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmor::runtime {

// The state lives as long as the pool or any of its threads, whichever is
// last, so a pool may be destroyed while its threads still finish jobs.
struct BlockingPool::Shared {
  const size_t max_threads;
  const std::chrono::milliseconds keep_alive;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> queue;   // guarded by mu
  size_t threads = 0;      // guarded by mu
  size_t idle = 0;         // guarded by mu
  bool closing = false;    // guarded by mu

  Shared(size_t max, std::chrono::milliseconds keep) : max_threads(max), keep_alive(keep) {}
};

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>(max_threads == 0 ? 1 : max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->wake.notify_all();
}

size_t BlockingPool::max_threads() const noexcept { return shared_->max_threads; }

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

void BlockingPool::submit(Job job) {
  bool start_thread = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push_back(std::move(job));
    // An idle thread will take the job; otherwise grow up to the maximum and
    // let the job wait for a thread when the pool is full.
    if (shared_->idle < shared_->queue.size() && shared_->threads < shared_->max_threads) {
      ++shared_->threads;
      start_thread = true;
    }
  }
  if (start_thread) std::thread(worker_loop, shared_).detach();
  shared_->wake.notify_one();
}

void BlockingPool::worker_loop(std::shared_ptr<Shared> s) {
  pthread_setname_np(pthread_self(), "velmor-blocking");
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      if (s->closing) break;
      ++s->idle;
      bool woke = s->wake.wait_for(lock, s->keep_alive, [&] { return !s->queue.empty() || s->closing; });
      --s->idle;
      if (!woke) break;  // idle for the whole keep-alive: leave
      continue;
    }
    Job job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    // Destroy what the job captured before taking the lock again.
    job = nullptr;
    lock.lock();
  }
  --s->threads;
}

}  // namespace velmor::runtime
