// Framework pieces: the listen retry delays and the connection endpoint.
#include "daemon/Daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/NetStream.h"

namespace {

TEST(DaemonTest, ListenRetryDelaysDoubleUpToTheCap) {
  std::vector<int> seconds;
  int delay = ListenRetryFirstMs;
  for (int i = 0; i < 12; ++i) {
    seconds.push_back(delay / 1000);
    delay = next_listen_delay(delay);
  }
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}), seconds);
}

TEST(DaemonTest, InterruptEndsAPendingReadAndIsHarmlessAfterClose) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  SocketStream* stream = new SocketStream(new InetSocket(sv[1]), 1, 1, 0);
  ConnectionEndpoint e(stream);
  e.interrupt();
  char c;
  EXPECT_EQ(0, e.read(&c, 1) > 0 ? 1 : 0);  // the read fails (end of stream)
  EXPECT_EQ(0, e.close());
  EXPECT_EQ(-1, e.descriptor());
  e.interrupt();  // nothing left to interrupt
  delete stream;
  close(sv[0]);
}

TEST(DaemonTest, LocalPeersAreLocalSocketsAndLoopbackAddresses) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  UnixStream* unix_stream = UnixStream::create(1, 0);
  ASSERT_NE(nullptr, unix_stream);
  EXPECT_TRUE(ConnectionEndpoint(unix_stream).is_local());
  EXPECT_EQ(String("local socket"), ConnectionEndpoint(unix_stream).describe());
  delete unix_stream;
  // A plain stream wrapper carries no address: not local.
  SocketStream plain(new InetSocket(sv[1]), 1, 1, 0);
  EXPECT_FALSE(ConnectionEndpoint(&plain).is_local());
  close(sv[0]);
}

}  // namespace
