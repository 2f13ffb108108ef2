// BlockingPool runs jobs that may block (file reads, PostgreSQL calls) on
// threads of their own, so that no worker of the AsyncRuntime ever waits on
// the disk or the network.
//
// Threads are started on demand, up to a fixed maximum, and leave after a
// spell of idleness; jobs beyond the maximum wait in a FIFO queue. submit()
// may be called from any thread at any time. Destroying a pool lets its
// threads drain the queue and exit on their own; it does not wait for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmor::runtime {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. A job must not throw; run_blocking wraps callers' code so
  // that it never does.
  void submit(Job job);

  size_t max_threads() const noexcept;
  // Threads alive at this moment (busy or idle); for tests and diagnostics.
  size_t thread_count() const;

 private:
  struct Shared;
  static void worker_loop(std::shared_ptr<Shared> s);

  std::shared_ptr<Shared> shared_;
};

}  // namespace velmor::runtime
