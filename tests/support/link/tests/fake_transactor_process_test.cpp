// The standalone fake transactor as pytest and demos use it: started as a
// process, its port read from the first line, driven through stdin; and
// snapshots published into PostgreSQL.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/wire.h"
#include "store/published_root.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/fake_transactor.h"
#include "tests/support/link/velmor.grpc.pb.h"
#include "tests/support/store/pg_server.h"

namespace velmor::testing::link {
namespace {

// The executable with pipes on stdin and stdout.
class Process {
 public:
  // Builds the argument vector before the fork, so that the child only has to call dup2 and execv.
  // The path of the executable is put in front of the given arguments because it serves both as
  // the file to run and as argv[0].
  explicit Process(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_FAKE_TRANSACTOR_BIN);
    int in[2], out[2];
    // With O_CLOEXEC the original four descriptors vanish in the child at execv, while the copies
    // dup2 makes on 0 and 1 stay open. Otherwise the child would hold the write end of its own
    // stdin and would not see end of file when the parent closes its side.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Closes the pipes first, then kills and reaps the child unless wait() has already collected it.
  // A test that stops at a failed ASSERT therefore leaves no process behind.
  ~Process() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Blocks until the child has written a line, and strips the newline. End of file comes back as
  // the text "<eof>", which an empty line cannot be confused with. A line of more than 4095
  // characters would be spread over several calls.
  std::string line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, from_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends one command and takes the next output line as its reply, so this pairing holds only
  // while each command answers with exactly one line.
  std::string command(const std::string& c) {
    std::fputs((c + "\n").c_str(), to_);
    // The stream over the pipe is buffered. Without the flush the command could stay in this
    // process while line() waits for an answer to it.
    std::fflush(to_);
    return line();
  }
  // Returns the exit code, or -1 when a signal ended the child. It blocks until the child is gone,
  // so the child must first have been told to quit or have failed on its own.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // After waitpid the pid may be given to another process, so the destructor must no longer send
    // it a signal.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(FakeTransactorProcess, prints_its_port_and_obeys_commands) {
  auto dir = std::filesystem::temp_directory_path() / ("velmor-fake-process-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The --tx transaction is committed at startup, which is why the first Sync below already sees
  // basis 1.
  Process p({"--publish-fs", dir.string(), "--token", "tok", "--tx", R"([[:db/add "a" :person/name "Ann"]])"});
  std::string port = p.line();
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "<eof>");
  auto channel = grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials());
  auto tx = v1::Transactor::NewStub(channel);
  auto catalog = v1::Catalog::NewStub(channel);

  // Folds both outcomes into one number: the basis on success, the negated status code on failure.
  // UNAUTHENTICATED is 16 in gRPC, so a call without a token yields -16, which no basis can equal.
  auto sync = [&](const char* token) {
    grpc::ClientContext ctx;
    if (token) ctx.AddMetadata("authorization", std::string("Bearer ") + token);
    v1::SyncResponse resp;
    grpc::Status st = tx->Sync(&ctx, v1::SyncRequest(), &resp);
    return st.ok() ? static_cast<int64_t>(resp.basis_t()) : -st.error_code();
  };
  EXPECT_EQ(sync("tok"), 1);
  EXPECT_EQ(sync(nullptr), -grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(p.command("fail Sync 1 ABORTED try again"), "ok");
  EXPECT_EQ(sync("tok"), -grpc::StatusCode::ABORTED);
  // The injected failure had a count of 1 and is used up, so the same call works again.
  EXPECT_EQ(sync("tok"), 1);
  EXPECT_EQ(p.command("fail NoSuch 1 ABORTED x"), "error unknown method NoSuch");

  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer tok");
    v1::GetStorageInfoResponse resp;
    ASSERT_TRUE(catalog->GetStorageInfo(&ctx, v1::GetStorageInfoRequest(), &resp).ok());
    EXPECT_EQ(resp.storage().filesystem().data_dir(), dir.string());
  }

  EXPECT_EQ(p.command(R"(transact [{:db/id "b" :person/name "Bob"}])"), "ok 2");
  // rfind with position 0 tests for the prefix only, since the rest of the message is free to
  // change. The refused transaction must not advance the basis, and the publish after it still
  // answers 2.
  EXPECT_EQ(p.command("transact [[:db/add 1 :nope 1]]").rfind("error ", 0), 0u);
  EXPECT_EQ(p.command("publish"), "ok 2");
  EXPECT_TRUE(std::filesystem::exists(dir / "store" / "roots" / "db:test"));

  EXPECT_EQ(p.command("fail-transact 1 UNAVAILABLE connect failed"), "ok");
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer tok");
    v1::TransactRequest req;
    // The transaction is empty because its content plays no part: the injected failure answers the
    // call.
    req.set_tx_data(wire::encode_value(edn("[]")));
    v1::TransactResponse resp;
    grpc::Status st = tx->Transact(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "connect failed");
  }
  // The count is 1 although two transact commands came before: those went through stdin, and only
  // the gRPC call is counted, failed or not.
  EXPECT_EQ(p.command("calls Transact"), "ok 1");

  // A live stream, then dropped with a status from the control channel.
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer tok");
  auto reader = tx->Subscribe(&ctx, v1::SubscribeRequest());
  v1::SubscribeItem item;
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_EQ(item.handshake().basis_t(), 2u);
  // The report of t 1 is read and passed over; the next Read brings t 2.
  ASSERT_TRUE(reader->Read(&item));
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_EQ(item.tx_report().t(), 2u);
  EXPECT_EQ(p.command("heartbeat"), "ok");
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_TRUE(item.has_heartbeat());
  EXPECT_EQ(p.command("drop-streams UNAVAILABLE bye"), "ok");
  // Read turns false once the stream has ended, and only then does Finish deliver the status given
  // to drop-streams.
  EXPECT_FALSE(reader->Read(&item));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  EXPECT_EQ(p.command("refuse-subscribe 1 PERMISSION_DENIED no"), "ok");
  grpc::ClientContext ctx2;
  ctx2.AddMetadata("authorization", "Bearer tok");
  auto refused = tx->Subscribe(&ctx2, v1::SubscribeRequest());
  EXPECT_FALSE(refused->Read(&item));
  EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);

  EXPECT_EQ(p.command("bogus"), "error unknown command bogus");
  EXPECT_EQ(p.command("quit"), "ok");
  EXPECT_EQ(p.wait(), 0);
  std::filesystem::remove_all(dir);
}

TEST(FakeTransactorProcess, bad_options_exit_with_a_usage_message) {
  Process p({"--no-such-option"});
  // Nothing arrives on stdout, so a caller waiting for the port sees end of file instead of taking
  // the usage text for a port.
  EXPECT_EQ(p.line(), "<eof>");
  // Exit code 2 tells a refused option apart from 127, which the child returns when execv itself
  // fails.
  EXPECT_EQ(p.wait(), 2);
}

TEST(FakeTransactor, publishes_snapshots_into_postgresql) {
  std::string why;
  PgServer* pg = shared_pg_server(&why);
  // The reason filled in by shared_pg_server becomes the skip message on machines where no server
  // can be had.
  if (!pg) GTEST_SKIP() << why;
  ASSERT_TRUE(pg->create_store_database("fake_publish").has_value());
  auto fake = FakeTransactor::start();
  ASSERT_TRUE(fake.has_value());
  ASSERT_TRUE((*fake)->transact_text(R"([[:db/add "a" :person/name "Ann"]])").has_value());
  std::string conninfo = pg->conninfo("fake_publish");
  ASSERT_TRUE((*fake)->publish_pg(conninfo).has_value());
  ASSERT_TRUE((*fake)->transact_text(R"([[:db/add "b" :person/name "Bob"]])").has_value());
  ASSERT_TRUE((*fake)->publish_pg(conninfo).has_value());  // replaces the roots, keeps the blobs

  auto names = pg->exec("fake_publish", "SELECT name FROM velmor_roots ORDER BY name");
  ASSERT_TRUE(names.has_value()) << names.error();
  // Two publishes still leave one row per root name, here the database root and the schema root.
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0][0], "db:test");
  EXPECT_EQ((*names)[1][0], "meta:test");
  auto root = pg->exec("fake_publish", "SELECT convert_from(data, 'UTF8') FROM velmor_roots WHERE name = 'db:test'");
  ASSERT_TRUE(root.has_value()) << root.error();
  const std::string& text = *(*root)[0][0];
  // The span points into the query result, so root has to outlive the parse.
  auto published = store::PublishedRoot::parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->basis_t, 2u);
  auto blobs = pg->exec("fake_publish", "SELECT count(*), count(DISTINCT id) FROM velmor_blobs");
  ASSERT_TRUE(blobs.has_value());
  // Equal counts mean that no blob id was stored twice by the second publish.
  EXPECT_EQ((*blobs)[0][0], (*blobs)[0][1]);
}

}  // namespace
}  // namespace velmor::testing::link
