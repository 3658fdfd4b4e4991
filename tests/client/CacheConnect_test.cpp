// Reaching the daemon: the local endpoint (named by TMP or given), TCP, connection
// failures, and the one-shot page read, against a scripted daemon that listens.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "client/CacheAPI.h"
#include "client/FakeServer.h"
#include "transport/NetStream.h"

using namespace corvane;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A scratch directory, and TMP pointing at it (with a second directory after ';')
// for the length of the test.
class LocalDaemonDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/corvane-conn-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("TMP");
    hadTmp_ = old != nullptr;
    // Copied, because the memory getenv points to may change when setenv runs below.
    if (hadTmp_) oldTmp_ = old;
    ::setenv("TMP", (dir_ + ";/somewhere/else").c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      ::setenv("TMP", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMP");
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  std::string oldTmp_;
  // Keeps an unset TMP apart from an empty one, so that TearDown can remove the variable instead
  // of leaving it set.
  bool hadTmp_ = false;
};

// Accepts one connection on a listening stream and runs the script over it.
template <typename Listener>
std::thread serve_one(Listener* listener, std::function<void(RecordStream&)> script) {
  // The thread holds the listener only by pointer, so the listener must live until the join. The
  // script is copied, but whatever it captures by reference must live as long.
  return std::thread([listener, script] {
    std::unique_ptr<SocketStream> conn(listener->accept_stream());
    ASSERT_NE(conn, nullptr);
    // Declared after conn and so destroyed before it. When the script returns, both go and the
    // connection closes.
    RecordStream s(conn.get(), 10);
    script(s);
  });
}

void serve_session(RecordStream& s, int status) {
  // The full life of a bound session as the daemon sees it: the bind, then CacheTerm and the end
  // code as two separate records.
  fake::serve_bind(s, status);
  EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{SessionCmd::CacheTerm});
  EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{ConnectionCmd::End});
}

TEST_F(LocalDaemonDir, LocalhostGoesThroughTheEndpointNamedByTmp) {
  // Only the part of TMP before ';' counts. The separator is a backslash, which POSIX treats as an
  // ordinary character of the file name.
  EXPECT_EQ(default_local_name(), String((dir_ + "\\zilk_corvane").c_str()));
  std::unique_ptr<UnixStream> listener(UnixStream::create(1, 0));
  // Listening starts before the client connects, so the connection waits in the queue even if the
  // server thread has not reached its accept yet.
  ASSERT_EQ(listener->listen_on(default_local_name().c_str(), 5), 0);
  std::thread server = serve_one(listener.get(), [](RecordStream& s) { serve_session(s, 1); });
  // Port 1: nothing listens there, so only the local endpoint can answer.
  CacheHandle* handle = CacheInit("localhost", 1, "c", 5);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CacheHandleStatus(handle), 1);
  EXPECT_EQ(handle->pipeName, String((dir_ + "\\zilk_corvane").c_str()));
  CacheExit(handle);
  server.join();
}

// A handle that was never bound has no session: code 1 would reach the daemon as
// CacheInit without a name, so exiting sends the end code alone and switching binds
// without a CacheTerm first.
TEST_F(LocalDaemonDir, UnboundHandleSendsNoCacheTerm) {
  std::string name = dir_ + "/explicit.sock";
  std::unique_ptr<UnixStream> listener(UnixStream::create(1, 0));
  ASSERT_EQ(listener->listen_on(name.c_str(), 5), 0);
  // The failed read after the end code shows that the client closed the connection and sent no
  // further record.
  auto end_only = [](RecordStream& s) {
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{ConnectionCmd::End});
    int v;
    s.set_decode();
    EXPECT_FALSE(s.put_get_int(v)) << "nothing after the end code";
  };
  std::thread server = serve_one(listener.get(), end_only);
  CacheHandle* handle = CacheConnect(nullptr, 1, name.c_str(), 5);
  ASSERT_NE(handle, nullptr);
  // An unbound handle reports 0, the same value as a bind answered with 0, so the status alone
  // does not tell the two apart.
  EXPECT_EQ(CacheHandleStatus(handle), 0);
  CacheExit(handle);
  server.join();

  // The thread object may be reused only because it was joined; assigning to a joinable
  // std::thread ends the program.
  server = serve_one(listener.get(), [](RecordStream& s) {
    EXPECT_EQ(fake::serve_bind(s, InitBoundHashing), "later");
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{SessionCmd::CacheTerm});
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{ConnectionCmd::End});
  });
  handle = CacheConnect(nullptr, 1, name.c_str(), 5);
  ASSERT_NE(handle, nullptr);
  // The switch goes straight to the bind record. A CacheTerm sent first would be read by
  // serve_bind and fail the script.
  EXPECT_EQ(CacheSwitch(handle, "later"), handle);
  EXPECT_EQ(CacheHandleStatus(handle), 1);
  CacheExit(handle);
  server.join();
}

TEST_F(LocalDaemonDir, UnknownCacheOverTheEndpointGivesErrnoTwo) {
  std::unique_ptr<UnixStream> listener(UnixStream::create(1, 0));
  ASSERT_EQ(listener->listen_on(default_local_name().c_str(), 5), 0);
  std::thread server = serve_one(listener.get(), [](RecordStream& s) {
    fake::serve_bind(s, InitNoCache);
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{0});
    int v;
    s.set_decode();
    EXPECT_FALSE(s.put_get_int(v)) << "the client closed the connection";
  });
  // Zeroed so that the 2 must come from this call.
  errno = 0;
  EXPECT_EQ(CacheInit("localhost", 1, "nope", 5), nullptr);
  EXPECT_EQ(errno, 2);
  server.join();
}

TEST_F(LocalDaemonDir, ConnectionFailuresAreReported) {
  // Nothing was ever created under this name, so connecting to it fails.
  std::string name = dir_ + "/nobody.sock";
  CaptureStderr();
  EXPECT_EQ(CacheInit("localhost", 1, name.c_str(), "c", 5), nullptr);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Cannot connect to pipe \"" + name + "\", errno = ", 0), 0u) << err;

  // A TCP port nobody listens on.
  std::unique_ptr<InetStream> probe(InetStream::create(1, 0));
  // Port 0 lets the system pick a free port. The number is noted and the listener closed, so
  // connecting to that port is refused.
  ASSERT_EQ(probe->listen_on(0, nullptr, 1), 0);
  int port = probe->local_port();
  probe.reset();
  CaptureStderr();
  EXPECT_EQ(CacheInit("127.0.0.1", port, "c", 5), nullptr);
  err = GetCapturedStderr();
  // The cause is known to be ECONNREFUSED, so the whole message is compared, unlike the endpoint
  // message above, where the number is left open.
  EXPECT_EQ(err,
            "Cannot connect to host \"127.0.0.1\", errno = " + std::to_string(ECONNREFUSED) + "\n");
}

TEST(CacheConnectTcp, TcpConnectionSetsNoDelay) {
  std::unique_ptr<InetStream> listener(InetStream::create(1, 0));
  ASSERT_EQ(listener->listen_on(0, nullptr, 5), 0);
  std::thread server = serve_one(listener.get(), [](RecordStream& s) { serve_session(s, 0); });
  CacheHandle* handle = CacheInit("127.0.0.1", listener->local_port(), "c", 5);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CacheHandleStatus(handle), 0);
  int on = 0;
  socklen_t len = sizeof on;
  // Read from the client's own socket while the session is open. Any value other than 0 means the
  // option is on.
  ASSERT_EQ(::getsockopt(handle->endpoint->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  CacheExit(handle);
  server.join();
}

// ---- Page read -----------------------------------------------------------------------

// Serves one CachePage request: the found flag, the token and the first chunk in one
// record, then the remaining chunks, then expects the client's end code.
void serve_page(RecordStream& s, const std::string& item, int claimedLength, long created) {
  EXPECT_EQ(fake::get_int(s), ConnectionCmd::CachePage);
  EXPECT_EQ(fake::get_string(s), "pages");
  EXPECT_EQ(fake::get_bytes(s), "url");
  fake::end(s);
  CorvaneToken t("url", 3, claimedLength);
  // The item is marked expired on purpose: the page read should still deliver it and report
  // CacheFound.
  t.result = CacheExpired;
  t.created = created;
  s.set_encode();
  int one = 1;
  EXPECT_TRUE(s.put_get_int(one) && t.xdr(s));
  size_t off = 0;
  // An empty item sends a chunk length of 0 and ends there, with no acknowledgement to wait for.
  if (item.empty()) {
    int zero = 0;
    EXPECT_TRUE(s.put_get_int(zero) && s.end_of_record(true));
  } else {
    // The first chunk holds MaxChunk bytes or the whole item if that is smaller.
    int n = static_cast<int>(std::min<size_t>(MaxChunk, item.size()));
    EXPECT_TRUE(s.put_get_int(n) && s.put_get_opaque(const_cast<char*>(item.data()), n) &&
                s.end_of_record(true));
    // The client acknowledges the first record before the remaining chunks go out, so the script
    // must read that integer first.
    int ack = 0;
    EXPECT_TRUE(receive_int_record(s, ack));
    off = static_cast<size_t>(n);
    fake::send_chunks(s, item.substr(off));
  }
  EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{ConnectionCmd::End});
}

TEST_F(LocalDaemonDir, PageReadOfAnExpiredItemReturnsAllItsBytes) {
  // An item's real size, the length its token claims, and what the caller should get back. The
  // last case claims 2147483647 bytes but sends 10: those 10 are returned, with CacheNo as the
  // status.
  struct Case {
    size_t size;
    int claimed;  // -1: the real size
    int received;
    int status;
  };
  for (Case c : {Case{70000, -1, 70000, CacheFound}, Case{0, -1, 0, CacheFound},
                 Case{10, 0x7fffffff, 10, CacheNo}}) {
    std::unique_ptr<UnixStream> listener(UnixStream::create(1, 0));
    ASSERT_EQ(listener->listen_on(default_local_name().c_str(), 5), 0);
    std::string item(c.size, 'p');
    // Values run from 0 to 250 and start again. 251 is prime, so the pattern does not line up with
    // chunk sizes that are powers of two, and the zero bytes would expose any handling as text.
    for (size_t i = 0; i < c.size; ++i) item[i] = static_cast<char>(i % 251);
    // Set 100 seconds in the past, so the age should be at least 100; the check below allows 10
    // seconds more for a slow run.
    long created = static_cast<long>(std::time(nullptr)) - 100;
    int claimed = c.claimed < 0 ? static_cast<int>(c.size) : c.claimed;
    // The script refers to this round's variables, so the join has to come before the round ends.
    std::thread server =
        serve_one(listener.get(), [&](RecordStream& s) { serve_page(s, item, claimed, created); });
    char* data = nullptr;
    int age = -1, status = -1;
    int got = CachePageRead("localhost", 1, "pages", 5, "url", 3, &data, &age, &status);
    server.join();
    EXPECT_EQ(got, c.received) << c.size;
    EXPECT_EQ(status, c.status) << c.size;
    // A buffer is returned even for the item of 0 bytes, and the caller frees it in each case.
    ASSERT_NE(data, nullptr) << c.size;
    EXPECT_EQ(std::string(data, static_cast<size_t>(got)), item) << c.size;
    if (c.status == CacheFound) {
      EXPECT_GE(age, 100);
      EXPECT_LE(age, 110);
    }
    std::free(data);
  }
}

TEST_F(LocalDaemonDir, PageReadMissAndNoDaemon) {
  std::unique_ptr<UnixStream> listener(UnixStream::create(1, 0));
  ASSERT_EQ(listener->listen_on(default_local_name().c_str(), 5), 0);
  std::thread server = serve_one(listener.get(), [](RecordStream& s) {
    // Only the command is read and the rest of the request is dropped. The 0 sent back means a
    // miss, after which the client still sends its end code.
    fake::record_ints(s, 1);
    fake::reply_int(s, 0);
    EXPECT_EQ(fake::record_ints(s, 2), std::vector<int>{ConnectionCmd::End});
  });
  // A marker that is never dereferenced: finding null afterwards proves that the call itself wrote
  // the pointer.
  char* data = reinterpret_cast<char*>(1);
  int age = -1, status = -1;
  EXPECT_EQ(CachePageRead("localhost", 1, "pages", 5, "url", 3, &data, &age, &status), 0);
  server.join();
  EXPECT_EQ(status, CacheNo);
  EXPECT_EQ(data, nullptr);
  // With the listener gone, the next call cannot connect.
  listener.reset();

  CaptureStderr();
  data = reinterpret_cast<char*>(1);
  EXPECT_EQ(CachePageRead("localhost", 1, "pages", 5, "url", 3, &data, &age, &status), 0);
  GetCapturedStderr();
  // CacheNA tells a caller that no daemon was reached, while CacheNo above means the daemon
  // answered that it has no such item.
  EXPECT_EQ(status, CacheNA);
  EXPECT_EQ(age, 0);
  EXPECT_EQ(data, nullptr);
}

}  // namespace
