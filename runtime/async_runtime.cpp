#include "runtime/async_runtime.h"

#include <pthread.h>

#include <thread>

namespace velmor::runtime {

AsyncRuntime& AsyncRuntime::instance() {
  // Leaked: see the header. The static is initialised once, thread-safely.
  static AsyncRuntime* const runtime = new AsyncRuntime();
  return *runtime;
}

namespace {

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
      // The work guard keeps run() going for the life of the process.
      io_.run();
    }).detach();
  }
}

}  // namespace velmor::runtime
