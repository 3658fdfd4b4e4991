// Framework pieces: the listen retry delays and the connection endpoint.
#include "daemon/Daemon.h"

#include <arpa/inet.h>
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

using namespace corvane;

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
      {EINTR, AcceptAction::Again},     {ECONNABORTED, AcceptAction::Again},
      {EPROTO, AcceptAction::Again},    {ENETUNREACH, AcceptAction::Again},
      {EMFILE, AcceptAction::Wait},     {ENFILE, AcceptAction::Wait},
      {ENOBUFS, AcceptAction::Wait},    {ENOMEM, AcceptAction::Wait},
      {EBADF, AcceptAction::Relisten},  {EINVAL, AcceptAction::Relisten},
      {EAGAIN, AcceptAction::Relisten},
  };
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

// The admissions of one scenario, step by step: the total limit, the per-address
// limit, the administration reserve for connections from this machine, and one
// "first of episode" per episode of refusals.
TEST(ConnectionLimitsTest, AdmissionsFollowTheLimitsAndTheReserve) {
  using V = ConnectionLimits::Verdict;
  using L = ConnectionLimits::Limit;
  const uint32_t remote_a = htonl(0x0a000001);  // 10.0.0.1
  const uint32_t remote_b = htonl(0x0a000002);
  const uint32_t loopback = htonl(0x7f000001);
  enum Op { Admit, Release };
  struct Step {
    Op op;
    bool local_socket;
    uint32_t address;
    V verdict;  // expected (Admit) or held (Release)
    L limit;
    bool first;
  } steps[] = {
      {Admit, false, remote_a, V::Admitted, L::None, false},
      {Admit, false, remote_a, V::Admitted, L::None, false},
      {Admit, false, remote_a, V::Refused, L::PerAddress, true},   // 2 per address
      {Admit, false, remote_a, V::Refused, L::PerAddress, false},  // same episode
      {Admit, false, remote_b, V::Admitted, L::None, false},       // another address
      {Admit, false, remote_b, V::Refused, L::Total, true},        // 3 in all
      {Admit, false, remote_b, V::Refused, L::Total, false},
      // From this machine: administration only, within the reserve.
      {Admit, true, 0, V::AdminOnly, L::Total, false},
      {Admit, false, loopback, V::AdminOnly, L::Total, false},
      {Release, true, 0, V::AdminOnly, L::None, false},
      {Release, false, loopback, V::AdminOnly, L::None, false},
      // One leaves: the total episode ends; the address is still at its limit.
      {Release, false, remote_b, V::Admitted, L::None, false},
      {Admit, false, remote_a, V::Refused, L::PerAddress, false},
      {Admit, false, remote_b, V::Admitted, L::None, false},
      {Admit, false, remote_b, V::Refused, L::Total, true},  // a new total episode
      {Release, false, remote_a, V::Admitted, L::None, false},
      {Release, false, remote_b, V::Admitted, L::None, false},
      {Admit, false, remote_a, V::Admitted, L::None, false},      // back under both limits
      {Admit, false, remote_a, V::Refused, L::PerAddress, true},  // a new address episode
  };
  ConnectionLimits limits;
  limits.configure(3, 2);
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    if (s.op == Release) {
      limits.release(s.local_socket, s.address, s.verdict);
      continue;
    }
    ConnectionLimits::Decision d = limits.admit(s.local_socket, s.address);
    EXPECT_EQ(s.verdict, d.verdict);
    EXPECT_EQ(s.limit, d.limit);
    EXPECT_EQ(s.first, d.first_of_episode);
  }
  EXPECT_EQ(2, limits.open());
  EXPECT_EQ(0, limits.admin_only());
}

TEST(ConnectionLimitsTest, TheReserveIsBoundedPerOriginAndInAll) {
  using V = ConnectionLimits::Verdict;
  const int reserve = ConnectionLimits::AdminReserve;
  ConnectionLimits limits;
  limits.configure(1, 0);  // one connection; no per-address limit
  auto loopback = [](int n) { return htonl(0x7f000001 + static_cast<uint32_t>(n)); };
  EXPECT_EQ(V::Admitted, limits.admit(false, loopback(0)).verdict);
  // The local socket's reserve, then it is full; another origin still has its own.
  for (int i = 0; i < reserve; ++i) EXPECT_EQ(V::AdminOnly, limits.admit(true, 0).verdict) << i;
  ConnectionLimits::Decision d = limits.admit(true, 0);
  EXPECT_EQ(V::Refused, d.verdict);
  EXPECT_EQ(ConnectionLimits::Limit::Reserve, d.limit);
  EXPECT_TRUE(d.first_of_episode);
  EXPECT_FALSE(limits.admit(true, 0).first_of_episode);
  EXPECT_EQ(V::AdminOnly, limits.admit(false, loopback(0)).verdict);
  limits.release(true, 0, V::AdminOnly);
  EXPECT_EQ(V::AdminOnly, limits.admit(true, 0).verdict);
  // Loopback addresses until the reserve in all is taken: then no origin gets more.
  int granted = reserve + 1;
  for (int n = 0; granted < ConnectionLimits::AdminReserveTotal; ++n)
    for (int i = n == 0 ? 1 : 0; i < reserve && granted < ConnectionLimits::AdminReserveTotal;
         ++i) {
      EXPECT_EQ(V::AdminOnly, limits.admit(false, loopback(n)).verdict) << n << " " << i;
      ++granted;
    }
  EXPECT_EQ(ConnectionLimits::AdminReserveTotal, limits.admin_only());
  EXPECT_EQ(V::Refused, limits.admit(false, loopback(100)).verdict);
  // Beyond the limits, a connection from elsewhere is refused whatever the reserve.
  limits.release(false, loopback(0), V::AdminOnly);
  EXPECT_EQ(V::Refused, limits.admit(false, htonl(0x0a000001)).verdict);
  EXPECT_EQ(V::AdminOnly, limits.admit(false, loopback(100)).verdict);

  // Without a per-address limit one address may take every connection.
  ConnectionLimits open;
  open.configure(5, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(V::Admitted, open.admit(false, htonl(0x0a000001)).verdict);
  EXPECT_EQ(V::Refused, open.admit(false, htonl(0x0a000001)).verdict);
  // Settings out of range fall back to the defaults.
  ConnectionLimits fallback;
  fallback.configure(0, -1);
  EXPECT_EQ(ConnectionLimits::DefaultMaxTotal, fallback.max_total());
  EXPECT_EQ(ConnectionLimits::DefaultMaxPerAddress, fallback.max_per_address());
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
