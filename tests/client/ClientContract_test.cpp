// The client library's promises to its caller, against the real corvaned: where its
// message lines go, which failures free a handle and how the caller tells, the
// time-out's errno, a stream token without a descriptor, and the administration calls
// of corvane/admin.h. Every test fails when the daemon does not start.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "client/CacheAPI.h"
#include "corvane/admin.h"
#include "support/Harness.h"
#include "transport/NetStream.h"

using namespace corvane;

namespace {

// A listening socket on 127.0.0.1 and a port the system chose (*port), or -1.
int loopback_listener(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Collects the library's message lines while it lives; restores standard error after.
class Messages {
 public:
  Messages() { CacheSetMessageHandler(&Messages::take, this); }
  ~Messages() { CacheSetMessageHandler(nullptr, nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool has(const std::string& line) const {
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  static void take(const char* line, void* context) {
    static_cast<Messages*>(context)->lines_.push_back(line);
  }
  std::vector<std::string> lines_;
};

class ClientContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.start(d_.memory_cache("web", true))) << "log:\n"
                                                        << d_.log() << "\nstderr:\n"
                                                        << d_.stderr_text();
  }
  void TearDown() override {
    if (d_.running()) { EXPECT_EQ(0, d_.stop()); }
  }
  CacheHandle* bind(int timeout = 10) { return CacheInit("127.0.0.1", d_.port(), "web", timeout); }
  CacheHandle* admin() { return CacheConnect("127.0.0.1", d_.port(), nullptr, 10); }

  int put(CacheHandle* h, const std::string& key, std::string data) {
    ClientToken* t =
        CacheNewBufferToken(key.data(), static_cast<int>(key.size()), data.data(),
                            static_cast<int>(data.size()), static_cast<int>(data.size()));
    int stored = -1;
    if (CacheOpen(t, h, CacheWO) == CacheFound) stored = CacheWrite(t);
    CacheClose(t);
    CacheFreeToken(t);
    return stored;
  }

  TestDaemon d_;
};

TEST_F(ClientContract, MessagesGoToTheHandlerWithoutLineFeedAndBackToStandardError) {
  {
    Messages m;
    EXPECT_EQ(0, CacheRead(nullptr));
    EXPECT_EQ(0, CacheWrite(nullptr));
    ASSERT_EQ(2u, m.lines().size());
    EXPECT_EQ("CacheRead: no token supplied!", m.lines()[0]);
    EXPECT_EQ("CacheWrite: no token supplied!", m.lines()[1]);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, CacheRead(nullptr));
  EXPECT_EQ("CacheRead: no token supplied!\n", ::testing::internal::GetCapturedStderr());
}

// The four calls that free the handle when their request cannot be sent: errno EPIPE
// and the handle gone (a leak or a second free shows under the sanitizers).
TEST_F(ClientContract, AFailedSendFreesTheHandleAndSaysEpipe) {
  struct Case {
    const char* name;
    int (*call)(CacheHandle*);
  };
  const Case cases[] = {
      {"CacheAddDependency", [](CacheHandle* h) { return CacheAddDependency(h, "k", 1, "rec"); }},
      {"CacheDeleteDependency",
       [](CacheHandle* h) { return CacheDeleteDependency(h, "k", 1, "rec"); }},
      {"CacheInvalidateRecord",
       [](CacheHandle* h) { return CacheInvalidateRecord(h, "rec", 1) != nullptr ? 1 : 0; }},
      {"CacheClear", [](CacheHandle* h) { return CacheClear(h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheHandle* h = bind();
    ASSERT_NE(nullptr, h);
    // No more can be written on the connection: the next request fails to go out.
    ASSERT_EQ(0, ::shutdown(h->endpoint->descriptor(), SHUT_WR));
    Messages m;
    errno = 0;
    EXPECT_EQ(0, c.call(h));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(1u, m.lines().size());
  }
}

// A reply that does not come leaves the handle to the caller, with an errno that is
// not EPIPE; a daemon's "no" gives errno 0.
TEST_F(ClientContract, AFailedReplyKeepsTheHandle) {
  int port = 0;
  int listener = loopback_listener(1, &port);
  ASSERT_GE(listener, 0);
  // The peer takes the request and closes without answering.
  std::thread peer([listener] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    pollfd q{fd, POLLIN, 0};
    char buf[256];
    if (::poll(&q, 1, 10000) == 1) (void)::read(fd, buf, sizeof buf);
    ::close(fd);
  });
  CacheHandle* h = CacheConnect("127.0.0.1", port, nullptr, 10);
  ASSERT_NE(nullptr, h);
  Messages m;
  errno = 0;
  EXPECT_EQ(0, CacheClear(h));
  int e = errno;
  peer.join();
  ::close(listener);
  EXPECT_NE(0, e);
  EXPECT_NE(EPIPE, e);
  CacheExit(h);  // still the caller's

  CacheHandle* web = bind();
  ASSERT_NE(nullptr, web);
  errno = EPIPE;
  EXPECT_EQ(CacheNo, CacheAddDependency(web, "absent", 6, "rec"));
  EXPECT_EQ(0, errno);
  CacheExit(web);
}

TEST_F(ClientContract, AnOpenThatTimesOutSaysEtimedout) {
  CacheHandle* writer = bind();
  ASSERT_NE(nullptr, writer);
  char data[4] = {'a', 'b', 'c', 'd'};
  ClientToken* w = CacheNewBufferToken("busy", 4, data, 4, 4);
  ASSERT_EQ(CacheFound, CacheOpen(w, writer, CacheWO));

  CacheHandle* reader = bind(1);
  ASSERT_NE(nullptr, reader);
  char room[16];
  ClientToken* r = CacheNewBufferToken("busy", 4, room, sizeof room, 0);
  errno = 0;
  EXPECT_EQ(CacheNo, CacheOpen(r, reader, CacheRO));
  EXPECT_EQ(ETIMEDOUT, errno);
  // Later calls find the connection gone.
  EXPECT_EQ(CacheNo, CacheOpen(r, reader, CacheRO));
  CacheFreeToken(r);
  CacheExit(reader);

  EXPECT_EQ(4, CacheWrite(w));
  CacheClose(w);
  CacheFreeToken(w);
  CacheExit(writer);
}

// A peer that takes connections and requests and never answers: every call that
// waits for a reply times out, and each says ETIMEDOUT. The calls run side by side,
// each on its own 1-second handle.
TEST(ClientTimeouts, EveryCallThatTimesOutSaysEtimedout) {
  int port = 0;
  int listener = loopback_listener(32, &port);  // connections wait in the queue, unanswered
  ASSERT_GE(listener, 0);

  struct Case {
    const char* name;
    bool (*failed)(CacheHandle*);  // the call, true when it reported a failure
  };
  const Case cases[] = {
      {"CacheOpen",
       [](CacheHandle* h) {
         ClientToken t("k", 1);
         return CacheOpen(&t, h, CacheRO) == CacheNo;
       }},
      {"CachePurgeKey", [](CacheHandle* h) { return CachePurgeKey(h, "k", 1) == 0; }},
      {"CacheAddDependency",
       [](CacheHandle* h) { return CacheAddDependency(h, "k", 1, "r") == 0; }},
      {"CacheDeleteDependency",
       [](CacheHandle* h) { return CacheDeleteDependency(h, "k", 1, "r") == 0; }},
      {"CacheInvalidateRecord",
       [](CacheHandle* h) { return CacheInvalidateRecord(h, "r", 0) == nullptr; }},
      {"CacheClear", [](CacheHandle* h) { return CacheClear(h) == 0; }},
      {"CacheQueryKey", [](CacheHandle* h) { return CacheQueryKey(h, "k", 1) == nullptr; }},
      {"CacheQueryAll", [](CacheHandle* h) { return CacheQueryAll(h) == nullptr; }},
      {"CacheGetStats", [](CacheHandle* h) { return CacheGetStats(h, 0) == nullptr; }},
      {"CacheQuery",
       [](CacheHandle* h) {
         CacheQueryReply q;
         return CacheQuery(h, "web", 0, &q) == -1;  // releases h
       }},
  };
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  std::vector<int> errors(n, 0);
  std::vector<int> failed(n, 0);
  std::vector<std::thread> calls;
  // The lines (from several threads at once) are not looked at.
  CacheSetMessageHandler([](const char*, void*) {}, nullptr);
  for (int i = 0; i < n; ++i) {
    calls.emplace_back([&, i] {
      CacheHandle* h = CacheConnect("127.0.0.1", port, nullptr, 1);
      if (h == nullptr) return;
      errno = 0;
      failed[i] = cases[i].failed(h) ? 1 : 0;
      errors[i] = errno;
      if (std::string(cases[i].name) != "CacheQuery") CacheExit(h);
    });
  }
  for (std::thread& t : calls) t.join();
  CacheSetMessageHandler(nullptr, nullptr);
  ::close(listener);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(1, failed[i]);
    EXPECT_EQ(ETIMEDOUT, errors[i]);
  }
}

TEST_F(ClientContract, ANegativeDescriptorIsReportedAtTheTransfer) {
  CacheHandle* h = bind();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(5, put(h, "item", "hello"));
  Messages m;

  ClientToken* r = CacheNewStreamToken("item", 4, -1, 0);
  EXPECT_EQ(CacheFound, CacheOpen(r, h, CacheRO));
  EXPECT_EQ(0, CacheRead(r));
  EXPECT_TRUE(m.has("CacheStreamRead: file is not open."));
  CacheClose(r);
  CacheFreeToken(r);

  ClientToken* w = CacheNewStreamToken("other", 5, -1, 5);
  EXPECT_EQ(CacheFound, CacheOpen(w, h, CacheWO));
  EXPECT_EQ(0, CacheWrite(w));
  EXPECT_TRUE(m.has("CacheStreamWrite: file is not open."));
  CacheCloseData(w);
  CacheFreeToken(w);

  int result = -1;
  EXPECT_EQ(0, CacheStreamTransfer(h, "item", 4, 0, -1, CacheRO, &result));
  EXPECT_EQ(CacheFound, result);
  // The session is still in step: the item is there as it was.
  ClientItemInfo* info = CacheQueryKey(h, "item", 4);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(5, info->length);
  CacheFreeToken(info);
  CacheExit(h);
}

TEST_F(ClientContract, AdministrationCalls) {
  CacheQueryReply q;
  ASSERT_EQ(0, CacheQuery(admin(), "web", 1, &q));
  EXPECT_EQ(1, q.found);
  EXPECT_EQ(0, q.state);
  EXPECT_EQ(1, q.dependencies);
  EXPECT_EQ(1, q.detailsKnown);
  EXPECT_EQ(1 << 20, q.memSize);
  ASSERT_EQ(0, CacheQuery(admin(), "nosuch", 0, &q));
  EXPECT_EQ(0, q.found);

  EXPECT_EQ(1, CacheDeactivate(admin(), "web"));
  ASSERT_EQ(0, CacheQuery(admin(), "web", 0, &q));
  EXPECT_EQ(2, q.state);
  EXPECT_EQ(nullptr, bind());
  EXPECT_EQ(19, errno);
  EXPECT_EQ(1, CacheActivate(admin(), "web"));
  ASSERT_EQ(0, CacheQuery(admin(), "web", 0, &q));
  EXPECT_EQ(0, q.state);

  // A memory cache without a transaction-log file cannot log.
  EXPECT_EQ(0, CacheSetTranlog(admin(), "web", 1));

  EXPECT_EQ(0, CacheSetStatistics(admin(), "web", 1, 60000));
  ASSERT_EQ(0, CacheQuery(admin(), "web", 0, &q));
  EXPECT_EQ(60000, q.statisticsInterval);
  EXPECT_EQ(0, CacheSetStatistics(admin(), "web", 0, 0));
  ASSERT_EQ(0, CacheQuery(admin(), "web", 0, &q));
  EXPECT_EQ(0, q.statisticsRunning);

  ASSERT_EQ(0, CacheQuery(admin(), "", 1, &q));
  int before = q.traceFlags;
  int bit = (before & 0x4000) != 0 ? 0 : 0x4000;
  EXPECT_EQ(0, CacheSetTraceFlags(admin(), bit, 0));
  ASSERT_EQ(0, CacheQuery(admin(), "", 1, &q));
  EXPECT_EQ(before | bit, q.traceFlags);
  EXPECT_EQ(0, CacheSetTraceFlags(admin(), 0, bit));
  ASSERT_EQ(0, CacheQuery(admin(), "", 1, &q));
  EXPECT_EQ(before & ~bit, q.traceFlags);

  errno = 0;
  EXPECT_EQ(-1, CacheActivate(nullptr, "web"));
  EXPECT_EQ(EINVAL, errno);

  EXPECT_EQ(0, CacheShutdown(admin()));
  EXPECT_EQ(0, d_.wait_exit());
}

}  // namespace
