// The run wrapper and the connection reader over a real socket pair.
#include "daemon/TransAction.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/Daemon.h"
#include "protocol/CommandTable.h"
#include "support/Harness.h"
#include "transport/NetStream.h"
#include "util/Domain.h"
#include "util/Dprintf.h"

using namespace corvane;

namespace {

// Each hook appends its own letter, so one string shows which hooks run() called, how often and in
// what order.
class Recorder : public TransAction {
 public:
  std::string calls;
  void before() override { calls += "b"; }
  int execute() override {
    calls += "e";
    return 42;
  }
  void after() override { calls += "a"; }
};

// The 42 comes from execute(), so run() has to hand that result on even though after() runs later.
TEST(TransActionTest, RunCallsBeforeExecuteAfterAndKeepsTheTimes) {
  Recorder r;
  EXPECT_EQ(42, r.run());
  EXPECT_EQ("bea", r.calls);
  // Folding seconds and microseconds into one count lets the two times compare as single numbers:
  // 2 s and 5 us become 2000005. Equal times pass below, since a short run may start and end in
  // the same microsecond.
  long start = r.start_time().seconds * 1000000L + r.start_time().microseconds;
  long end = r.end_time().seconds * 1000000L + r.end_time().microseconds;
  EXPECT_GT(start, 0);
  EXPECT_LE(start, end);
}

// A framework daemon that identifies every peer as one fixed host (or none).
class FakeDaemon : public Daemon {
 public:
  void parse_args(int, char**) override {}
  void configure() override {}
  void prepare() override {}
  void usage() override {}
  HostRecord* new_host() override { return nullptr; }
  // Hands out the address of the daemon's own member, so a test can check by pointer that handlers
  // got this very host.
  HostRecord* identify_peer(RecordStream&, Peer*) override { return identified ? &host : nullptr; }
  void session_done() override { ++done; }
  int connection_timeout() override { return timeout; }
  int timeout = 30;
  bool identified = true;
  HostRecord host;
  int done = 0;
};

// What the handlers saw.
struct Seen {
  std::vector<int> codes;
  std::vector<int> values;
  HostRecord* host = nullptr;
};
// Global because the handlers are plain functions; SetUp resets it so no test sees another's
// calls.
Seen g_seen;

// Code 5 reads one int and goes on; code 6 ends the connection; code 7 is the
// client's normal end.
int handler5(RecordStream& s, HostRecord* host, void*) {
  int v = 0;
  // Takes one int however long the record is; what remains must be skipped before the next code is
  // read.
  s.put_get_int(v);
  g_seen.codes.push_back(5);
  g_seen.values.push_back(v);
  g_seen.host = host;
  return 1;
}
int handler6(RecordStream&, HostRecord*, void*) {
  g_seen.codes.push_back(6);
  return 0;
}
int handler7(RecordStream&, HostRecord*, void*) {
  g_seen.codes.push_back(7);
  return -1;
}

class StreamTransActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen();
    set_global_logger(new Logger(new FilePrinter(dir_.file("log").c_str()), 1));
    int sv[2];
    // sv[0] stays with the test as the client end; sv[1] goes to the reader through its Peer.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    client_ = sv[0];
    Peer* peer = new Peer(new SocketStream(new InetSocket(sv[1]), 1, 1, 0));
    table_.add(5, "Five", &handler5);
    table_.add(6, "Six", &handler6);
    table_.add(7, "Seven", &handler7);
    reader_ = new StreamTransAction(peer, &table_, &daemon_);
  }
  // Also called by hand, followed by SetUp, where one test needs several connections.
  void TearDown() override {
    delete reader_;
    close(client_);
    set_global_logger(nullptr);
  }
  // Sends records, each a list of ints, then ends the stream.
  void Send(const std::vector<std::vector<int32_t>>& records) {
    for (const auto& r : records) {
      std::vector<uint8_t> bytes(4);
      uint32_t h = htonl(0x80000000u | static_cast<uint32_t>(r.size() * 4));
      // The header's top bit marks a record's last fragment and the low 31 bits give its length in
      // bytes: {5, 10, 99, 98} is sent as 0x80000010 and 16 bytes.
      memcpy(bytes.data(), &h, 4);
      for (int32_t v : r) {
        uint32_t n = htonl(static_cast<uint32_t>(v));
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&n);
        bytes.insert(bytes.end(), p, p + 4);
      }
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(client_, bytes.data(), bytes.size()));
    }
    // Gives the reader an end of stream instead of an endless wait. The records already sit in the
    // socket buffer, so one thread can send first and run the reader afterwards.
    shutdown(client_, SHUT_WR);
  }

  TempDir dir_;
  FakeDaemon daemon_;
  CommandTable table_{24};
  StreamTransAction* reader_ = nullptr;
  int client_ = -1;
};

TEST_F(StreamTransActionTest, EndCodeIsANormalFinishWithoutALogLine) {
  Send({{0}});
  EXPECT_EQ(1, reader_->run());
  EXPECT_EQ(1, daemon_.done);
  EXPECT_EQ("", dir_.read("log"));
}

// The first handler call takes 10; were 99 and 98 not skipped, 99 would be read as the next
// command code.
TEST_F(StreamTransActionTest, ExtraItemsAreSkippedAndHandlersSteerTheLoop) {
  Send({{5, 10, 99, 98}, {5, 11}, {7, 1, 2}});
  EXPECT_EQ(1, reader_->run());
  EXPECT_EQ((std::vector<int>{5, 5, 7}), g_seen.codes);
  EXPECT_EQ((std::vector<int>{10, 11}), g_seen.values);
  EXPECT_EQ(&daemon_.host, g_seen.host);
}

TEST_F(StreamTransActionTest, HandlerResultZeroEndsTheConnection) {
  Send({{6}, {5, 1}});
  EXPECT_EQ(0, reader_->run());
  EXPECT_EQ((std::vector<int>{6}), g_seen.codes);
}

TEST_F(StreamTransActionTest, UnknownCodesAreLoggedAndEndTheConnection) {
  bool first = true;
  // 2 has no handler, 24 equals the number the table was built with, and -1 is negative.
  for (int code : {2, 24, -1}) {
    if (!first) {  // a fresh connection for each code
      TearDown();
      SetUp();
    }
    first = false;
    Send({{code}, {5, 1}});
    EXPECT_EQ(0, reader_->run()) << code;
    EXPECT_TRUE(g_seen.codes.empty());
    EXPECT_EQ(1,
              count_lines(dir_.read("log"), "%TGot unknown command (" + std::to_string(code) + ")"))
        << code;
  }
}

// No code at all, unlike an explicit 0: this end is logged and run() gives 0.
TEST_F(StreamTransActionTest, ClosedStreamIsACannotReceiveLine) {
  Send({});
  EXPECT_EQ(0, reader_->run());
  EXPECT_EQ(1, count_lines(dir_.read("log"), "%TCannot receive command from client"));
}

// Code 5 is registered and waiting in the stream, so only the missing host can keep its handler
// from running.
TEST_F(StreamTransActionTest, UnidentifiedPeerIsClosedUnread) {
  daemon_.identified = false;
  Send({{5, 1}});
  EXPECT_EQ(0, reader_->run());
  EXPECT_TRUE(g_seen.codes.empty());
  EXPECT_EQ("", dir_.read("log"));
}

TEST(StreamTransActionSendTest, WritesTimeOutAfterTheConnectionTimeout) {
  for (int seconds : {30, 7, 0}) {
    FakeDaemon daemon;
    daemon.timeout = seconds;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    StreamTransAction reader(new Peer(new SocketStream(new InetSocket(sv[1]), 1, 1, 0)), nullptr,
                             &daemon);
    // Preset to -1 so that the checks pass only on values getsockopt really wrote.
    timeval limit{-1, -1};
    socklen_t n = sizeof limit;
    ASSERT_EQ(0, getsockopt(sv[1], SOL_SOCKET, SO_SNDTIMEO, &limit, &n));
    EXPECT_EQ(seconds, limit.tv_sec) << seconds;  // 0: none
    EXPECT_EQ(0, limit.tv_usec);
    close(sv[0]);
  }
}

}  // namespace
