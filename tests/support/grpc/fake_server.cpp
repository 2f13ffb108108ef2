/*
 * Serves every gRPC method through one generic service and plays back queued steps as the reply. A
 * CallReactor reads the single request, wraps it in a Call and passes that to
 * ServerCore::dispatch(), which records it and picks a script or handler. Steps then wait in the
 * Call, whose pump() starts one gRPC operation at a time and is run again by new steps, a finished
 * write, a timer, an opened gate or a cancellation. A Call's mutex is taken before those of
 * ServerCore and TimerThread, so code holding either of the latter must not enter a Call.
 */
#include "tests/support/grpc/fake_server.h"

#include <deque>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <google/protobuf/message_lite.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "core/varint.h"

namespace velmor::testing::link {

Step Step::message(const google::protobuf::MessageLite& m) { return raw(m.SerializeAsString()); }

Step Step::raw(std::string bytes) {
  Step s;
  s.kind = Kind::Message;
  s.bytes = std::move(bytes);
  return s;
}

Step Step::delay_for(std::chrono::milliseconds d) {
  Step s;
  s.kind = Kind::Delay;
  s.delay = d;
  return s;
}

Step Step::stall() {
  Step s;
  s.kind = Kind::Stall;
  return s;
}

Step Step::wait_gate(std::string name) {
  Step s;
  s.kind = Kind::Gate;
  s.gate = std::move(name);
  return s;
}

Step Step::status(grpc::StatusCode code, std::string message) {
  Step s;
  s.kind = Kind::Finish;
  s.code = code;
  s.status_message = std::move(message);
  return s;
}

std::string padded_to(std::string message, size_t total) {
  // Field 2047 is declared by no velmor.v1 message; wire type 2.
  constexpr uint64_t kPadKey = (uint64_t{2047} << 3) | 2;
  std::string key;
  varint::put(kPadKey, key);
  size_t fixed = message.size() + key.size();
  // The padding length n depends on how many bytes its own varint takes, so each size is tried
  // until both agree. For an empty message and total 200, the key takes 2 bytes; one length byte
  // would leave n = 197, which needs two, so the second pass settles on n = 196, and 2 + 2 + 196 =
  // 200.
  for (size_t len_bytes = 1; len_bytes <= 10; ++len_bytes) {
    if (total < fixed + len_bytes) break;
    size_t n = total - fixed - len_bytes;
    std::string len;
    varint::put(n, len);
    if (len.size() != len_bytes) continue;
    message += key;
    message += len;
    message.append(n, '\0');
    return message;
  }
  throw std::invalid_argument("padded_to: total too small for the message");
}

// ---- The server's shared state ----

// A thread that runs callbacks at their time; stopped once, by the server.
class TimerThread {
 public:
  TimerThread() : thread_([this] { run(); }) {}
  ~TimerThread() { stop(); }

  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // After stop() the callback is dropped without being run.
    if (stopped_) return;
    jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    // The new job may be due before the one the thread is sleeping for, so the thread must wake
    // and look at the front again.
    cv_.notify_all();
  }

  void stop() {
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      dropped.swap(jobs_);
      cv_.notify_all();
    }
    // The join waits for a callback that is already running, so none runs once this returns.
    if (thread_.joinable()) thread_.join();
    // The dropped callbacks are destroyed here, outside the lock.
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (jobs_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = jobs_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A wake-up proves nothing by itself: the loop checks stopped_ and the earliest job again,
        // which covers an earlier job, a stop and a spurious wake-up.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // The job leaves the map before the lock is released, because schedule() and stop() may
      // change the map while fn runs. Running it unlocked also lets fn call schedule() itself.
      std::function<void()> fn = std::move(first->second);
      jobs_.erase(first);
      lock.unlock();
      fn();
      // Destroys what the callback captured before the lock is taken again.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                                                            // guarded by mu_
  // Declared last so that the mutex, the condition variable and the job map exist before run()
  // starts using them.
  std::thread thread_;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  mutable std::mutex mu;
  mutable std::condition_variable calls_cv;
  std::map<std::string, Handler, std::less<>> handlers;                  // guarded by mu
  std::map<std::string, std::deque<Script>, std::less<>> pushed;         // guarded by mu
  std::vector<RecordedCall> calls;                                       // guarded by mu
  std::set<std::string, std::less<>> open_gates;                         // guarded by mu
  // Weak, because a Call owns a reference to this core; a strong one here would form a cycle for a
  // gate that is never released.
  std::vector<std::pair<std::string, std::weak_ptr<Call>>> gate_waiters;  // guarded by mu
  TimerThread timers;

  // Declared before server, so it is destroyed after it: the server uses the registered service
  // without owning it.
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;

  bool gate_open(std::string_view name) {
    std::lock_guard lock(mu);
    return open_gates.contains(name);
  }
  void wait_at_gate(std::string gate, std::weak_ptr<Call> call) {
    std::lock_guard lock(mu);
    gate_waiters.emplace_back(std::move(gate), std::move(call));
  }

  // Records the call and starts its reply.
  void dispatch(const std::shared_ptr<Call>& call) {
    // The reply is chosen under mu but started after its release, since sending reaches
    // Call::pump(), which may lock mu again through gate_open().
    std::optional<Script> script;
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Recorded before any reply starts, so a client that has seen a reply will find its call in
      // calls().
      calls.push_back(call->info());
      calls_cv.notify_all();
      auto p = pushed.find(call->info().method);
      if (p != pushed.end() && !p->second.empty()) {
        script = std::move(p->second.front());
        p->second.pop_front();
      } else if (auto h = handlers.find(call->info().method); h != handlers.end()) {
        handler = h->second;
      }
    }
    if (script) {
      call->send_all(std::move(*script));
      call->close();
    } else if (handler) {
      handler(call);
    } else {
      call->send(Step::status(grpc::StatusCode::UNIMPLEMENTED, "method not served by this fake: " + call->info().method));
    }
  }
};

// ---- One call ----

class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(std::shared_ptr<ServerCore> core, grpc::GenericCallbackServerContext* ctx)
      : core_(std::move(core)), ctx_(ctx) {
    // This is the only read ever started, so OnReadDone() runs once and each Call has at most one
    // request message.
    StartRead(&request_);
  }

  void write(std::string_view bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    // The slice copies the bytes, so the caller's buffer may go away; out_ is a member because
    // gRPC needs the buffer until OnWriteDone().
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  void OnReadDone(bool ok) override {
    RecordedCall info;
    info.method = ctx_->method();
    // A failed read, as when the client sends no message, leaves the request empty, and the call
    // is still recorded and dispatched.
    if (ok) {
      std::vector<grpc::Slice> slices;
      if (request_.Dump(&slices).ok()) {
        for (const grpc::Slice& s : slices) info.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    const auto& md = ctx_->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      info.authorization = std::string(it->second.data(), it->second.size());
    }
    auto call = std::make_shared<Call>(core_, std::move(info));
    call->attach(this);
    bool cancelled;
    {
      // A cancellation can arrive before the Call exists. Under mu_, either OnCancel() finds call_
      // set and forwards it, or this block sees cancelled_ and forwards it below, so it is not
      // lost.
      std::lock_guard lock(mu_);
      call_ = call;
      cancelled = cancelled_;
    }
    // The call is finished here but still dispatched, so it is recorded; steps sent to it are then
    // dropped.
    if (cancelled) call->on_cancel();
    core_->dispatch(call);
  }

  void OnWriteDone(bool ok) override { current()->on_write_done(ok); }

  void OnCancel() override {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      call = call_;
    }
    if (call) call->on_cancel();
  }

  void OnDone() override {
    // Clears the Call's pointer to this reactor before the deletion, because a test may hold the
    // Call and send on it later.
    if (auto call = current()) call->on_done();
    delete this;
  }

 private:
  std::shared_ptr<Call> current() {
    std::lock_guard lock(mu_);
    return call_;
  }

  std::shared_ptr<ServerCore> core_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer out_;  // the message being written; one write at a time
  std::mutex mu_;
  std::shared_ptr<Call> call_;  // guarded by mu_
  bool cancelled_ = false;      // guarded by mu_
};

// Must come before dispatch(), since pump() does nothing while reactor_ is null.
void Call::attach(CallReactor* r) {
  std::lock_guard lock(mu_);
  reactor_ = r;
}

void Call::send(Step step) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || done_) return;
    queue_.push_back(std::move(step));
  }
  pump();
}

void Call::send_all(Script script) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || done_) return;
    // The whole script is queued under one lock, so steps sent by another thread cannot land in
    // the middle of it.
    for (Step& s : script) queue_.push_back(std::move(s));
  }
  pump();
}

void Call::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  pump();
}

bool Call::ended() const {
  std::lock_guard lock(mu_);
  // A failed write counts as ended too, because on_write_done() records it as a cancellation.
  return finished_ || done_ || cancelled_;
}

// Decides the next gRPC operation under the lock and starts it after
// releasing the lock: gRPC may run a reaction inline, which locks again.
// At most one write is outstanding, and Finish comes only when none is, so
// the reactor cannot be deleted while an operation is being started.
void Call::pump() {
  enum class Action { None, Write, Finish };
  Action action = Action::None;
  std::string bytes;
  grpc::Status status;
  CallReactor* reactor = nullptr;
  {
    std::lock_guard lock(mu_);
    // While a write is outstanding nothing else may start; on_write_done() pumps again, so a step
    // or cancellation that arrives meanwhile is picked up then.
    if (done_ || finished_ || writing_ || !reactor_) return;
    // Cancellation comes before the wait check and the queue, which is how a stalled, delayed or
    // gated call still gets its Finish.
    if (cancelled_) {
      finished_ = true;
      action = Action::Finish;
      status = grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
    } else {
      if (waiting_ == Wait::Gate && core_->gate_open(waiting_gate_)) waiting_ = Wait::None;
      // Open gates are passed in the same run, until a step gives an operation or a wait. For an
      // open gate, a message and a status, the first pump passes the gate and writes; the pump
      // after that write finishes the call.
      while (action == Action::None && waiting_ == Wait::None) {
        if (next_ >= queue_.size()) {
          // An empty queue ends the call just when close() has been called; otherwise the call
          // stays open for later steps.
          if (closed_) {
            finished_ = true;
            action = Action::Finish;
            status = grpc::Status::OK;
          }
          break;
        }
        Step& step = queue_[next_++];
        switch (step.kind) {
          case Step::Kind::Message:
            bytes = std::move(step.bytes);
            // Set under the lock, before the write starts, so a concurrent pump() returns early
            // instead of starting a second write.
            writing_ = true;
            action = Action::Write;
            break;
          case Step::Kind::Delay: {
            waiting_ = Wait::Timer;
            // Weak, so a pending delay does not keep the Call alive. The callback needs mu_, so
            // even a zero delay takes effect after this pump() has released the lock.
            std::weak_ptr<Call> self = weak_from_this();
            core_->timers.schedule(step.delay, [self] {
              if (auto c = self.lock()) {
                {
                  std::lock_guard l(c->mu_);
                  if (c->waiting_ == Wait::Timer) c->waiting_ = Wait::None;
                }
                c->pump();
              }
            });
            break;
          }
          case Step::Kind::Stall:
            // Nothing resets this wait, so only cancellation moves the call on, and a client
            // cancel or a server shutdown supplies it.
            waiting_ = Wait::Stall;
            break;
          case Step::Kind::Gate:
            if (!core_->gate_open(step.gate)) {
              waiting_ = Wait::Gate;
              waiting_gate_ = step.gate;
              core_->wait_at_gate(step.gate, weak_from_this());
            }
            break;
          case Step::Kind::Finish:
            // Later pumps return at once when this is set, so the steps still queued behind the
            // status are not sent.
            finished_ = true;
            action = Action::Finish;
            status = grpc::Status(step.code, step.status_message);
            break;
        }
      }
    }
    reactor = reactor_;
    // Sent steps are not needed any more; keep memory flat on long streams.
    if (next_ == queue_.size()) {
      // Cleared only when every step has been taken, which keeps next_ valid: with 5 steps queued
      // and 3 taken, the vector keeps all 5 and next_ stays 3.
      queue_.clear();
      next_ = 0;
    }
  }
  if (action == Action::Write) {
    reactor->write(bytes);
  } else if (action == Action::Finish) {
    reactor->Finish(status);
  }
}

void Call::on_write_done(bool ok) {
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    // A failed write means the stream can carry no more messages, so the rest of the queue is
    // abandoned and pump() goes straight to Finish.
    if (!ok) cancelled_ = true;
  }
  pump();
}

void Call::on_cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  pump();
}

void Call::on_done() {
  std::lock_guard lock(mu_);
  done_ = true;
  reactor_ = nullptr;
}

// ---- The server ----

namespace {

class GenericService : public grpc::CallbackGenericService {
 public:
  explicit GenericService(std::weak_ptr<ServerCore> core) : core_(std::move(core)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The lock succeeds while the server runs, because FakeServer holds core_ until stop() has
    // waited for the calls to end.
    return new CallReactor(core_.lock(), ctx);
  }

 private:
  // Weak because the core owns this service; a shared pointer would keep both alive forever.
  std::weak_ptr<ServerCore> core_;
};

}  // namespace

std::expected<std::unique_ptr<FakeServer>, std::string> FakeServer::start(ServerOptions options) {
  // gRPC shuts its library down when its last object goes, joining a poller
  // that may sleep for up to ten seconds; a test that destroys its last
  // server and channel would wait for it. Keep the library up for the life
  // of the process.
  static const bool kKeepGrpc = (grpc_init(), true);
  (void)kKeepGrpc;
  std::unique_ptr<FakeServer> fake(new FakeServer());
  fake->core_ = std::make_shared<ServerCore>();
  fake->core_->service = std::make_unique<GenericService>(fake->core_);
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options.tls_cert_pem && options.tls_key_pem) {
    grpc::SslServerCredentialsOptions ssl;
    // The pair takes the private key first and the certificate second.
    ssl.pem_key_cert_pairs.push_back({*options.tls_key_pem, *options.tls_cert_pem});
    creds = grpc::SslServerCredentials(ssl);
    fake->tls_ = true;
  } else if (options.tls_cert_pem || options.tls_key_pem) {
    return std::unexpected("TLS needs both a certificate and a key");
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  int port = 0;
  // BuildAndStart() writes the bound port into port, which is how a system-chosen one becomes
  // known; it stays 0 when binding fails, hence the check below.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds, &port);
  builder.RegisterCallbackGenericService(fake->core_->service.get());
  // -1 lifts gRPC's limit; without it, received messages would be capped at the library's default
  // size.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  fake->core_->server = builder.BuildAndStart();
  if (!fake->core_->server || port <= 0) return std::unexpected("the fake server could not listen on 127.0.0.1");
  fake->port_ = static_cast<uint16_t>(port);
  return fake;
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  // A second stop() returns here, because the first one resets server; the destructor relies on
  // this after an explicit stop.
  if (!core_ || !core_->server) return;
  // Cancels every running call at once; stalled calls end with CANCELLED.
  core_->server->Shutdown(std::chrono::system_clock::now());
  core_->server->Wait();
  core_->server.reset();
  // Timers stop last, once no call can need them any more.
  core_->timers.stop();
}

std::string FakeServer::endpoint() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::set_handler(std::string_view method, Handler handler) {
  std::lock_guard lock(core_->mu);
  core_->handlers[std::string(method)] = std::move(handler);
}

void FakeServer::set_script(std::string_view method, Script script) {
  set_handler(method, [script = std::move(script)](const std::shared_ptr<Call>& call) {
    // The captured script is const here, so each call gets its own copy and the original stays
    // whole for the next.
    call->send_all(script);
    call->close();
  });
}

void FakeServer::push_script(std::string_view method, Script script) {
  std::lock_guard lock(core_->mu);
  core_->pushed[std::string(method)].push_back(std::move(script));
}

void FakeServer::release(std::string_view gate) {
  std::vector<std::weak_ptr<Call>> waiters;
  {
    std::lock_guard lock(core_->mu);
    // The gate stays in the set, so a call that reaches it later passes without waiting.
    core_->open_gates.insert(std::string(gate));
    std::erase_if(core_->gate_waiters, [&](auto& w) {
      if (w.first != gate) return false;
      waiters.push_back(std::move(w.second));
      return true;
    });
  }
  // Pumped after mu is released, because pump() locks the Call first and then mu through
  // gate_open(). Calls that no longer exist are skipped.
  for (auto& w : waiters) {
    if (auto c = w.lock()) c->pump();
  }
}

std::vector<RecordedCall> FakeServer::calls() const {
  std::lock_guard lock(core_->mu);
  return core_->calls;
}

std::vector<RecordedCall> FakeServer::calls(std::string_view method) const {
  std::lock_guard lock(core_->mu);
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : core_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool FakeServer::wait_for_calls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  // Counts all calls since the server started, including those recorded before this wait. To wait
  // for one more after two, pass n = 3. The result is false if the timeout passes with fewer.
  return core_->calls_cv.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const RecordedCall& c : core_->calls) k += c.method == method;
    return k >= n;
  });
}

void FakeServer::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Shares its thread with the Delay steps, so a slow fn holds those up.
  core_->timers.schedule(delay, std::move(fn));
}

}  // namespace velmor::testing::link
