// The listeners' settings on the real corvaned: listen-address, the connection limits
// (in all and per client address) with the administration that stays possible beyond
// them, the whole-record deadline against slow clients, and the local socket's mode,
// group and the names it refuses to take.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// The administration reserve of one origin beyond the limits (the daemon's
// ConnectionLimits::AdminReserve).
constexpr int kAdminReserve = 16;

// CacheQuery on its own connection: true when the reply came.
bool query_answered(RawClient& c, const std::string& cache = "web") {
  std::vector<uint8_t> body;
  return c.put_int(wire::Query).put_string(cache).send() && c.read_record(body) &&
         body.size() >= 40;
}
bool local_query(const std::string& path) {
  RawClient c;
  return c.connect_unix(path) && query_answered(c);
}
bool tcp_query(int port, const char* source = nullptr) {
  RawClient c;
  return c.connect_tcp_from(port, source) && query_answered(c);
}

// A session bound to "web" from the source address (null: the system's choice).
// Right after start-up the harness's probe connections may still hold their places
// for a moment, so the first sessions of a test are opened with eventually().
bool open_session(RawClient& c, int port, const char* source = nullptr) {
  if (!c.connect_tcp_from(port, source)) return false;
  RawSession s(c);
  return s.init("web") == 0;
}
::testing::AssertionResult sessions(std::vector<std::unique_ptr<RawClient>>& out, int n, int port,
                                    const char* source = nullptr) {
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<RawClient>();
    if (!eventually([&] { return open_session(*c, port, source); }, "a session"))
      return ::testing::AssertionFailure() << "session " << i << " of " << n;
    out.push_back(std::move(c));
  }
  return ::testing::AssertionSuccess();
}

// A connection beyond the limits from this machine is served for administration
// only: a bind is answered by closing the connection.
bool bind_is_refused(int port, const char* source = nullptr) {
  RawClient c;
  if (!c.connect_tcp_from(port, source)) return false;
  RawSession s(c);
  return s.init("web") == -1 && c.wait_closed();
}

bool works(RawClient& c, const std::string& key) {
  RawSession s(c);
  std::string got;
  return s.put(key, "value of " + key) && s.get(key, got) && got == "value of " + key;
}

TEST(LimitsTest, ListenAddressNarrowsTheListener) {
  struct Case {
    const char* setting;
    const char* reachable;
    const char* unreachable;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
      {"localhost", "127.0.0.1", "127.0.0.2"},  // a host name, resolved at start-up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    TestDaemon d;
    d.use_address(c.reachable);
    ASSERT_TRUE(
        d.start(d.memory_cache("web"), std::string("  listen-address = ") + c.setting + "\n"))
        << d.log();
    RawClient yes;
    ASSERT_TRUE(yes.connect_tcp(d.port(), c.reachable));
    RawSession s(yes);
    EXPECT_EQ(0, s.init("web"));
    RawClient no;
    EXPECT_FALSE(no.connect_tcp(d.port(), c.unreachable));
    EXPECT_TRUE(d.log_has(std::string("\tlisten-address = ") + c.setting + "\n")) << d.log();
    EXPECT_EQ(0, d.stop());
  }
  // A name without an IPv4 address stops the start.
  TestDaemon d;
  d.write_config(d.memory_cache("web"), "  listen-address = no-such-host.invalid\n");
  ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
  EXPECT_EQ(1, d.wait_exit());
  const std::string line =
      "Cannot use listen-address no-such-host.invalid: it is not an IPv4 address and does not "
      "resolve to one.\n";
  EXPECT_TRUE(d.log_has(line)) << d.log();
  EXPECT_NE(std::string::npos, d.stderr_text().find(line)) << d.stderr_text();
}

// Beyond max-connections a new connection gets no service (from this machine: only
// administration), with one log line for the episode; the connections inside the
// limit go on, and once one ends there is room again.
TEST(LimitsTest, ConnectionsBeyondTheLimitAreClosedAndTheOthersServed) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"), "  max-connections = 3\n")) << d.log();
  std::vector<std::unique_ptr<RawClient>> held;
  ASSERT_TRUE(sessions(held, 3, d.port()));
  const std::string line = "Connection limit reached: 3 connections open (max-connections = 3)";
  int lines_before = count_of(d.log(), line);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bind_is_refused(d.port())) << i;
  EXPECT_EQ(lines_before + 1, count_of(d.log(), line)) << d.log();

  // A connection from another host is closed at once, before it says anything.
  std::string other = non_loopback_address();
  if (!other.empty()) {
    RawClient remote;
    ASSERT_TRUE(remote.connect_tcp(d.port(), other.c_str()));
    EXPECT_TRUE(remote.wait_closed());
  }
  // Administration from this machine, over TCP and over the local socket.
  std::vector<int> q = admin_query(d.port(), "web");
  ASSERT_EQ(10u, q.size());
  EXPECT_EQ(3, q[2]);  // sessions bound
  EXPECT_TRUE(local_query(d.local_path()));
  // The sessions inside the limit were never disturbed.
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(works(*held[i], "k" + std::to_string(i)));

  // One leaves; its place is free as soon as its connection is closed.
  RawSession(*held[0]).end();
  ASSERT_TRUE(held[0]->finish());
  RawClient next;
  EXPECT_TRUE(open_session(next, d.port()));
  EXPECT_TRUE(works(next, "next"));
  EXPECT_EQ(0, d.stop());
}

// The administration reserve beyond the limits is bounded per origin: once it is
// taken, a connection from that origin is closed as well, and each origin keeps its
// own (here: a flood on 127.0.0.2 leaves 127.0.0.1 and the local socket theirs).
TEST(LimitsTest, AdministrationReserveIsBoundedPerOrigin) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"), "  max-connections = 1\n")) << d.log();
  std::vector<std::unique_ptr<RawClient>> held;
  ASSERT_TRUE(sessions(held, 1, d.port()));
  std::vector<std::unique_ptr<RawClient>> idle;  // beyond the limit, saying nothing
  for (int i = 0; i < kAdminReserve; ++i) {
    idle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(idle.back()->connect_tcp_from(d.port(), "127.0.0.2")) << i;
  }
  RawClient late;
  ASSERT_TRUE(late.connect_tcp_from(d.port(), "127.0.0.2"));
  EXPECT_FALSE(query_answered(late));
  EXPECT_TRUE(late.wait_closed());
  EXPECT_TRUE(
      d.wait_log("Connection limits reached and the administration reserve of 127.0.0.2 "
                 "taken: closing its new connections until some end.\n"))
      << d.log();
  EXPECT_TRUE(tcp_query(d.port(), "127.0.0.1"));
  EXPECT_TRUE(local_query(d.local_path()));
  // The reserved connections are served: each answers its one command.
  for (int i = 0; i < kAdminReserve; ++i) EXPECT_TRUE(query_answered(*idle[i])) << i;
  EXPECT_TRUE(works(*held[0], "held"));
  EXPECT_EQ(0, d.stop());
}

TEST(LimitsTest, PerAddressLimitLeavesOtherAddressesAndTheLocalSocketAlone) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"), "  max-connections-per-address = 2\n")) << d.log();
  std::vector<std::unique_ptr<RawClient>> first;
  ASSERT_TRUE(sessions(first, 2, d.port(), "127.0.0.1"));
  // A session tried while a start-up probe still held its place may have begun an
  // episode of its own: count the lines from here.
  const std::string line =
      "Connection limit for 127.0.0.1 reached: 2 connections open from "
      "it (max-connections-per-address = 2); its new connections are "
      "closed, or served for administration only, until some end.\n";
  int lines_before = count_of(d.log(), line);
  EXPECT_TRUE(bind_is_refused(d.port(), "127.0.0.1"));
  EXPECT_TRUE(bind_is_refused(d.port(), "127.0.0.1"));
  EXPECT_EQ(lines_before + 1, count_of(d.log(), line)) << d.log();
  EXPECT_TRUE(tcp_query(d.port(), "127.0.0.1"));  // administration all the same
  RawClient other;
  EXPECT_TRUE(open_session(other, d.port(), "127.0.0.2"));
  RawClient local;
  ASSERT_TRUE(local.connect_unix(d.local_path()));
  RawSession s(local);
  EXPECT_EQ(0, s.init("web"));  // the local socket has no per-address limit
  for (auto& c : first) EXPECT_TRUE(works(*c, "first"));
  RawSession(*first[0]).end();
  ASSERT_TRUE(first[0]->finish());
  RawClient again;
  EXPECT_TRUE(open_session(again, d.port(), "127.0.0.1"));
  EXPECT_EQ(0, d.stop());
}

// Clients that send a request a byte at a time, each byte well within the connection
// time-out, are cut once their record is not complete within it; meanwhile the
// local socket and loopback administration are served, and afterwards so is
// everyone. Beyond the per-address limit the flood is closed at once.
TEST(LimitsTest, SlowClientsAreCutWhileAdministrationIsServed) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kSlow = 200;  // a sanitizer's threads are too slow for thousands
#else
  constexpr int kSlow = 2000;
#endif
  constexpr int kPerAddress = kSlow / 2;
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < 2 * kSlow + 200) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 2 * kSlow + 200);
    setrlimit(RLIMIT_NOFILE, &fds);  // the daemon inherits it
  }
  if (fds.rlim_cur < 2 * kSlow + 200) GTEST_SKIP() << "descriptor limit too low";
  TestDaemon d;
  ASSERT_TRUE(
      d.start(d.memory_cache("web"), "  connection-timeout = 2\n  max-connections-per-address = " +
                                         std::to_string(kPerAddress) + "\n"))
      << d.log();
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  // The flood comes from 127.0.0.2; each connection starts a record whose header
  // promises more than will ever come.
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(d.port()));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from));
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)) << i;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    slow.push_back(fd);
  }
  const char header[4] = {'\x80', '\x00', '\x10', '\x00'};  // last fragment, 4096 bytes
  std::vector<Clock::time_point> closed(slow.size());
  std::vector<bool> open(slow.size(), true);
  size_t still_open = slow.size();
  bool administered = false;
  for (int round = 0; still_open > 0 && Clock::now() - begin < std::chrono::seconds(40); ++round) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!open[i]) continue;
      char byte = round < 4 ? header[round] : 'x';
      char sink[64];
      ssize_t got = ::recv(slow[i], sink, sizeof sink, 0);
      bool gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                  ::send(slow[i], &byte, 1, MSG_NOSIGNAL) != 1;
      if (gone) {
        open[i] = false;
        closed[i] = Clock::now();
        --still_open;
      }
    }
    if (!administered) {
      // While the flood holds its connections: administration from this machine.
      EXPECT_TRUE(local_query(d.local_path()));
      EXPECT_TRUE(tcp_query(d.port(), "127.0.0.1"));
      administered = true;
    }
    // The clients' pace: a byte every half second, four times within the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(0u, still_open) << "slow connections the daemon kept";
  // Each was cut by the deadline (2 s), not by a time-out per read, which a byte every
  // half second never reaches; the bound leaves room for a loaded machine.
  for (size_t i = 0; i < slow.size(); ++i) {
    if (!open[i]) { EXPECT_LT(closed[i] - begin, std::chrono::seconds(25)) << i; }
  }
  for (int fd : slow) ::close(fd);
  RawClient after;
  EXPECT_TRUE(eventually([&] { return open_session(after, d.port(), "127.0.0.2"); },
                         "a session from the flood's address once it is gone"));
  EXPECT_TRUE(works(after, "after"));
  EXPECT_LE(1, count_of(d.log(), "Connection limit for 127.0.0.2 reached")) << d.log();
  EXPECT_EQ(0, d.stop());
}

TEST(LimitsTest, LocalSocketModeAndGroup) {
  // A group this process may give files to: as root any (nogroup here), else its own.
  gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  group* g = ::getgrgid(gid);
  ASSERT_NE(nullptr, g);
  std::string group_name = g->gr_name;
  struct Case {
    std::string settings;
    mode_t mode;
    gid_t group;
  } cases[] = {
      {"", 0600, ::getegid()},
      {"  socket-mode = 0660\n  socket-group = " + group_name + "\n", 0660, gid},
      {"  socket-mode = 0666\n", 0666, ::getegid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TestDaemon d;
    ASSERT_TRUE(d.start(d.memory_cache("web"), c.settings)) << d.log();
    struct stat st;
    ASSERT_EQ(0, ::lstat(d.local_path().c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777) << std::oct << st.st_mode;
    EXPECT_EQ(c.group, st.st_gid);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_TRUE(d.log_has(std::string("\tsocket-mode = ") + mode + "\n")) << d.log();
    EXPECT_EQ(0, d.stop());
  }
  TestDaemon d;
  d.write_config(d.memory_cache("web"), "  socket-group = no-such-group-zz\n");
  ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
  EXPECT_EQ(1, d.wait_exit());
  EXPECT_NE(
      std::string::npos,
      d.stderr_text().find("Cannot use socket-group no-such-group-zz: there is no such group.\n"))
      << d.stderr_text();
}

// Someone else's file in the local socket's place is never removed or used: the daemon
// says why and retries; once the file is gone it listens.
TEST(LimitsTest, LocalSocketNameOfSomeoneElseIsNotTaken) {
  struct Case {
    const char* what;
    bool needs_root;
    const char* reason;
  } cases[] = {
      {"file", false, "is not a socket"},
      {"socket", true, "belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root makes another's socket
    TestDaemon d;
    std::string path = d.local_path();
    if (c.needs_root) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof a.sun_path);
      std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
      ::close(fd);
      ASSERT_EQ(0, ::lchown(path.c_str(), 65534, 65534));
    } else {
      d.dir().write("corvane.sock", "not a socket");
    }
    d.write_config(d.memory_cache("web"));
    ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
    ASSERT_TRUE(d.wait_log("Unix socket \"" + path + "\" " + c.reason + ": not replacing it.\n"))
        << d.log();
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(c.needs_root, S_ISSOCK(st.st_mode));  // still the one that was there
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_TRUE(d.wait_serving(30000)) << d.log();
    EXPECT_EQ(0, d.stop());
  }
}

}  // namespace
