// FakeServer: a real gRPC server on 127.0.0.1 for tests, answering every
// method at the byte level, so a test can send well-formed replies made by
// the generated velmor.v1 classes as well as malformed, oversized or empty
// ones. The fake transactor and the fake peer server are built on it.
//
// Each incoming call is recorded (method path, request bytes, the
// `authorization` metadata or its absence) and handed to the first of:
//   1. the next script pushed for its method (push_script; used once, FIFO);
//   2. the handler set for its method (set_handler; every call);
//   3. otherwise the call ends with UNIMPLEMENTED.
// A handler receives the live Call and sends Steps on it, now or later from
// any thread: messages (encoded or raw bytes), pauses, stalls, gates, and a
// final status. A Call ends with OK after its last step once the handler
// has called close(); a status step ends it at once.
//
// The server listens on 127.0.0.1 only, on a port the system chooses, with
// or without TLS (PEM certificate and key). It sets no receive or send limit
// of its own, so it can send messages of any size. Destroying it cancels
// the calls still running (stalled calls included) and waits for them.
//
// Thread safety: every method may be called from any thread. Handlers run
// on gRPC's threads and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

namespace google::protobuf {
class MessageLite;
}

namespace velmor::testing::link {

// The method paths of the three services.
inline constexpr std::string_view kTransactorSubscribe = "/velmor.v1.Transactor/Subscribe";
inline constexpr std::string_view kTransactorSync = "/velmor.v1.Transactor/Sync";
inline constexpr std::string_view kTransactorTransact = "/velmor.v1.Transactor/Transact";
inline constexpr std::string_view kCatalogGetStorageInfo = "/velmor.v1.Catalog/GetStorageInfo";
inline constexpr std::string_view kPeerServerTransact = "/velmor.v1.PeerServer/Transact";
inline constexpr std::string_view kPeerServerQuery = "/velmor.v1.PeerServer/Query";
inline constexpr std::string_view kPeerServerPull = "/velmor.v1.PeerServer/Pull";
inline constexpr std::string_view kPeerServerDatoms = "/velmor.v1.PeerServer/Datoms";
inline constexpr std::string_view kPeerServerDbStats = "/velmor.v1.PeerServer/DbStats";

// The largest reply message a client accepts.
inline constexpr size_t kMaxReplyBytes = 4'194'304;

// One step of a reply.
struct Step {
  enum class Kind { Message, Delay, Stall, Gate, Finish };
  Kind kind = Kind::Message;
  std::string bytes;                // Message: sent as one message, unchanged
  std::chrono::milliseconds delay{0};  // Delay
  std::string gate;                 // Gate: waits until release(gate)
  grpc::StatusCode code = grpc::StatusCode::OK;  // Finish
  std::string status_message;                    // Finish

  static Step message(const google::protobuf::MessageLite& m);  // its serialized bytes
  static Step raw(std::string bytes);
  static Step delay_for(std::chrono::milliseconds d);
  // Sends nothing more until the client cancels or the server stops.
  static Step stall();
  static Step wait_gate(std::string name);
  // Ends the call with this status; the steps after it are dropped.
  static Step status(grpc::StatusCode code, std::string message);
  static Step end() { return status(grpc::StatusCode::OK, ""); }
};
using Script = std::vector<Step>;

// `message` followed by one field of an undeclared number (length-delimited
// bytes), so that the whole is exactly `total` bytes: a reply that decodes
// to the same record at any size. total must exceed message.size() + 4.
std::string padded_to(std::string message, size_t total);

struct RecordedCall {
  std::string method;   // the method path
  std::string request;  // the request message bytes (empty when none came)
  std::optional<std::string> authorization;  // absent when not sent
};

class FakeServer;
struct ServerCore;
class CallReactor;

// The outgoing side of one live call. Shared by the reactor and whoever
// sends on it; outlives the call harmlessly (sends to a finished call are
// dropped).
class Call : public std::enable_shared_from_this<Call> {
 public:
  const RecordedCall& info() const { return info_; }
  void send(Step step);
  void send_all(Script script);
  // No more steps will come: the call ends with OK after the queued ones.
  void close();
  // True once the call has ended (finished by us or cancelled by the client).
  bool ended() const;

  // Internal: made by the server.
  Call(std::shared_ptr<ServerCore> core, RecordedCall info) : core_(std::move(core)), info_(std::move(info)) {}
  void attach(CallReactor* r);
  void pump();
  void on_write_done(bool ok);
  void on_cancel();
  void on_done();

 private:
  std::shared_ptr<ServerCore> core_;
  RecordedCall info_;
  mutable std::mutex mu_;
  CallReactor* reactor_ = nullptr;  // guarded by mu_; null once done
  std::vector<Step> queue_;         // guarded by mu_
  size_t next_ = 0;                 // guarded by mu_: first unsent step
  bool closed_ = false;             // guarded by mu_
  bool writing_ = false;            // guarded by mu_
  enum class Wait { None, Timer, Stall, Gate };
  Wait waiting_ = Wait::None;       // guarded by mu_: what holds the queue
  std::string waiting_gate_;        // guarded by mu_
  bool cancelled_ = false;          // guarded by mu_
  bool finished_ = false;           // guarded by mu_: Finish has been called
  bool done_ = false;               // guarded by mu_
};

using Handler = std::function<void(const std::shared_ptr<Call>&)>;

struct ServerOptions {
  // Both present: the server speaks TLS with this certificate and key.
  std::optional<std::string> tls_cert_pem;
  std::optional<std::string> tls_key_pem;
  // 0: a port the system chooses; otherwise this one (a server restarted
  // on the port of an earlier one).
  uint16_t port = 0;
};

class FakeServer {
 public:
  static std::expected<std::unique_ptr<FakeServer>, std::string> start(ServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>", or https with TLS.
  std::string endpoint() const;

  void set_handler(std::string_view method, Handler handler);
  // Every call of `method` replies with `script`.
  void set_script(std::string_view method, Script script);
  // The next call of `method` replies with `script` instead of the handler.
  void push_script(std::string_view method, Script script);
  // Opens a gate for good: calls waiting at it go on, later ones pass.
  void release(std::string_view gate);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view method) const;
  // Waits until at least n calls of `method` have been recorded.
  bool wait_for_calls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const;
  // Runs fn on the server's timer thread after `delay` (dropped after stop).
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Cancels running calls and stops listening; the destructor does it too.
  void stop();

 private:
  FakeServer() = default;
  std::shared_ptr<ServerCore> core_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace velmor::testing::link
