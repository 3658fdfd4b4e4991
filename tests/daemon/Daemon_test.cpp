// Framework pieces: the listen retry delays and the connection endpoint.
#include "daemon/Daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <cerrno>
#include <vector>
#include <unistd.h>

#include "protocol/CorvaneCmds.h"
#include "support/Harness.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

namespace {

TEST(DaemonTest, ListenRetryDelaysDoubleUpToTheCap) {
  std::vector<int> seconds;
  int delay = ListenRetryFirstMs;
  for (int i = 0; i < 12; ++i) {
    // The delays are kept in milliseconds and compared in whole seconds. Doubling 256 would give
    // 512, which the cap turns into 300, and from there the delay stays put.
    seconds.push_back(delay / 1000);
    delay = next_listen_delay(delay);
  }
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}), seconds);
}

TEST(DaemonTest, AcceptFailuresOnResourceShortageKeepTheListenerAndWait) {
  struct Case {
    int err;
    AcceptAction action;
  } cases[] = {
      {EINTR, AcceptAction::Again},       {ECONNABORTED, AcceptAction::Again},
      {EPROTO, AcceptAction::Again},      {ENETUNREACH, AcceptAction::Again},
      {EMFILE, AcceptAction::Wait},       {ENFILE, AcceptAction::Wait},
      {ENOBUFS, AcceptAction::Wait},      {ENOMEM, AcceptAction::Wait},
      {EBADF, AcceptAction::Relisten},    {EINVAL, AcceptAction::Relisten},
      {EAGAIN, AcceptAction::Relisten},
  };
  // The table has three groups: errors that allow another accept at once, shortages of descriptors
  // or memory that need a pause first, and errors after which the listening socket is set up
  // again.
  for (const Case& c : cases) EXPECT_EQ(c.action, accept_action(c.err)) << "errno " << c.err;
}

TEST(DaemonTest, AcceptBackoffGrowsToOneSecondAndResetsOnSuccess) {
  AcceptBackoff b;
  std::vector<int> waits;
  std::vector<bool> firsts;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(b.failed());
    // first_of_episode() is asked after failed(), so it speaks of the failure just counted: true
    // for the first of a run and false for the rest.
    firsts.push_back(b.first_of_episode());
  }
  // The wait doubles from 10 to 640; the next step would be 1280 and is held at 1000.
  EXPECT_EQ((std::vector<int>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}), waits);
  EXPECT_EQ((std::vector<bool>{true, false, false, false, false, false, false, false, false}),
            firsts);
  b.succeeded();
  EXPECT_EQ(10, b.failed());
  EXPECT_TRUE(b.first_of_episode());
}

TEST(DaemonTest, InterruptEndsAPendingReadAndIsHarmlessAfterClose) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  SocketStream* stream = new SocketStream(new InetSocket(sv[1]), 1, 1, 0);
  ConnectionEndpoint e(stream);
  // The other end stays open and has sent nothing, so without the interrupt the read below would
  // block for good.
  e.interrupt();
  char c;
  // Zero and negative results both count as a failed read; only a received byte would make this 1.
  EXPECT_EQ(0, e.read(&c, 1) > 0 ? 1 : 0);  // the read fails (end of stream)
  EXPECT_EQ(0, e.close());
  EXPECT_EQ(-1, e.descriptor());
  e.interrupt();  // nothing left to interrupt
  // The endpoint does not own its stream, so the test deletes it.
  delete stream;
  close(sv[0]);
}

TEST(DaemonTest, LocalPeersAreLocalSocketsAndLoopbackAddresses) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  UnixStream* unix_stream = UnixStream::create(1, 0);
  ASSERT_NE(nullptr, unix_stream);
  // The endpoint is a temporary that dies at the end of the statement, while the stream goes on to
  // serve the next one.
  EXPECT_TRUE(ConnectionEndpoint(unix_stream).is_local());
  EXPECT_EQ(String("local socket"), ConnectionEndpoint(unix_stream).describe());
  delete unix_stream;
  // A plain stream wrapper carries no address: not local.
  SocketStream plain(new InetSocket(sv[1]), 1, 1, 0);
  EXPECT_FALSE(ConnectionEndpoint(&plain).is_local());
  close(sv[0]);
}

TEST(DaemonTest, AdministrationIsRefusedWhenThePeersOriginIsUnknown) {
  TempDir dir;
  set_global_logger(new Logger(new FilePrinter(dir.file("log").c_str()), 1));
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  SocketStream plain(new InetSocket(sv[1]), 1, 1, 0);
  // The record stream sits directly on the socket stream with no ConnectionEndpoint between them,
  // so there is nothing to ask whether the peer is local, and the answer must be a refusal.
  RecordStream unknown(&plain, 0);  // not a connection endpoint: origin unknown
  EXPECT_FALSE(administration_allowed(unknown, "CacheExit", 7));
  UnixStream* unix_stream = UnixStream::create(1, 0);
  ASSERT_NE(nullptr, unix_stream);
  ConnectionEndpoint local(unix_stream);
  RecordStream from_local(&local, 0);
  EXPECT_TRUE(administration_allowed(from_local, "CacheExit", 7));
  // The session number 7 is printed three wide, hence the two blanks before it. The line must
  // appear once, for the refused request.
  EXPECT_EQ(1, count_lines(dir.read("log"),
                           "%TAdmin      [A]: (  7) (          ) Refused CacheExit from an unknown "
                           "peer: administration is local only"))
      << dir.read("log");
  set_global_logger(nullptr);
  delete unix_stream;
  close(sv[0]);
}

}  // namespace
