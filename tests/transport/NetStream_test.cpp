// Endpoints over real sockets on 127.0.0.1 and local sockets in a private
// directory; address utilities by tables of cases.
#include "transport/NetStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace corvane;

namespace {

// ---- Address utilities -----------------------------------------------------------

TEST(IsInetAddress, FollowsInetAddrNotation) {
  // An address has one to four parts, and the last part fills all the bytes that are left. So
  // 10.1.65535 is valid because its last part covers 16 bits, 1.2.65536 is one too many, and
  // 1.16777215 is the largest 24-bit tail. A leading 0x makes a part hexadecimal and a leading 0
  // octal, which is why "08" fails.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},   {"1.2.3.4", true},     {"255.255.255.255", true},
      {"0x7f.0.0.1", true},  {"0X7F.1", true},      {"0177.0.0.1", true},
      {"10.1.65535", true},  {"1.16777215", true},  {"4294967295", true},
      {"0", true},           {"0x0", true},         {"", false},
      {"1.", false},         {".1", false},         {"1..2", false},
      {"256.1.1.1", false},  {"1.2.3.256", false},  {"1.2.65536", false},
      {"1.16777216", false}, {"4294967296", false}, {"1.2.3.4.5", false},
      {"1.2.3.4x", false},   {"08", false},         {"0x", false},
      {"localhost", false},  {"1.2.3.-1", false},   {" 1.2.3.4", false},
      {"1.2.3.4 ", false},   {"0xg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_inet_address(c.text), c.valid) << '"' << c.text << '"';
    // Refused texts rest on the table alone; only accepted ones are compared with the system's
    // inet_aton.
    if (!c.valid) continue;
    uint32_t ours = 0;
    in_addr system{};
    ASSERT_TRUE(inet_address_value(c.text, &ours)) << c.text;
    ASSERT_EQ(inet_aton(c.text, &system), 1) << c.text;
    // s_addr is in network byte order, so inet_address_value has to deliver that order too, not a
    // host integer.
    EXPECT_EQ(ours, system.s_addr) << c.text;
  }
  EXPECT_FALSE(is_inet_address(nullptr));
}

TEST(ServicePort, UsesTheServiceDatabaseOrTheGivenPort) {
  // Without a name, or with one the database does not know, the port passed in comes back
  // unchanged. Results are plain host-order numbers.
  EXPECT_EQ(service_port(7175, nullptr, 1), 7175);
  EXPECT_EQ(service_port(7175, "no-such-service-zz", 1), 7175);
  EXPECT_EQ(service_port(7175, "no-such-service-zz", 2), 7175);
  // The checks above hold with or without a database; those below need its entries, so the skip
  // comes between them.
  if (::access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no service database";
  EXPECT_EQ(service_port(7175, "http", 1), 80);
  EXPECT_EQ(service_port(7175, "echo", 2), 7);
}

// Sets TMP, or unsets it for a null value, for the life of the object and puts the former state
// back in the destructor. It changes the environment of the whole process, so no other thread may
// be reading the environment meanwhile.
class EnvTmp {
 public:
  explicit EnvTmp(const char* value) {
    const char* old = std::getenv("TMP");
    had_ = old != nullptr;
    // The text is copied because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    if (value)
      ::setenv("TMP", value, 1);
    else
      ::unsetenv("TMP");
  }
  ~EnvTmp() {
    if (had_)
      ::setenv("TMP", old_.c_str(), 1);
    else
      ::unsetenv("TMP");
  }

 private:
  // Tells a TMP that was unset from one that was set but empty; old_ is empty in both cases.
  bool had_;
  std::string old_;
};

// The name is built from the part of TMP before the first semicolon, a backslash and the fixed
// name. If that part is empty, the fixed name stands alone, without a backslash.
TEST(DefaultLocalName, FollowsTmp) {
  std::string forty = "/" + std::string(39, 'd');
  // This directory has 96 characters; with the backslash and the 12 of the fixed name it would
  // come to 109. The 40-character one above comes to 53 and fits.
  std::string too_long = "/" + std::string(95, 'd');
  struct Case {
    const char* tmp;
    std::string name;
  } cases[] = {
      {nullptr, "zilk_corvane"},
      {"/tmp", "/tmp\\zilk_corvane"},
      {"/a;/b", "/a\\zilk_corvane"},
      {"", "zilk_corvane"},
      {";/b", "zilk_corvane"},
      {forty.c_str(), forty + "\\zilk_corvane"},  // longer than 29: used whole
      {too_long.c_str(), "zilk_corvane"},         // would not fit the local address
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, so every case starts from the original TMP and not from
    // the one before it.
    EnvTmp env(c.tmp);
    EXPECT_STREQ(default_local_name().c_str(), c.name.c_str()) << (c.tmp ? c.tmp : "(unset)");
  }
}

// Backslashes become slashes first; a result that does not start with a slash is then put under
// /tmp. That order is why "\\x\\y" becomes /x/y, while the name starting with C: lands below /tmp.
TEST(LocalSocketPath, MapsNamesUnderOneRule) {
  struct Case {
    const char* name;
    const char* path;  // null: fails
    int error;
  } cases[] = {
      {"zilk_corvane", "/tmp/zilk_corvane", 0},
      {"/tmp\\zilk_corvane", "/tmp/zilk_corvane", 0},
      {"/var/run/x", "/var/run/x", 0},
      {"\\x\\y", "/x/y", 0},
      {"C:\\temp\\zilk_corvane", "/tmp/C:/temp/zilk_corvane", 0},
      {"", nullptr, EINVAL},
  };
  for (const Case& c : cases) {
    char path[108];
    // Cleared so that the errno checked below can only come from this call.
    errno = 0;
    int rc = local_socket_path(c.name, path, sizeof path);
    if (c.path == nullptr) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    } else {
      ASSERT_EQ(rc, 0) << c.name;
      EXPECT_STREQ(path, c.path);
    }
  }
  // 108 characters and the closing zero need 109 bytes, one more than sun_path holds on Linux. The
  // buffer of 200 would take them, so this refusal comes from the limit of a socket address and
  // not from the size passed in.
  std::string long_name = "/" + std::string(107, 'x');
  char path[200];
  EXPECT_EQ(local_socket_path(long_name.c_str(), path, sizeof path), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Here the caller's size is the limit: "abc" becomes /tmp/abc, which needs 9 bytes with its
  // zero, and only 5 are offered.
  EXPECT_EQ(local_socket_path("abc", path, 5), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// ---- TCP -----------------------------------------------------------------------

// A listening TCP stream bound to 127.0.0.1 on a port the system picks.
std::unique_ptr<InetStream> listen_loopback() {
  std::unique_ptr<InetStream> s(InetStream::create(1, 0));
  if (!s) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, which lets the system choose one; callers learn it from
  // local_port. Listening goes through endpoint() because the stream's own listen only returns -1,
  // as UnimplementedOperationsFail checks.
  if (s->bind(&a, sizeof a) != 0 || s->endpoint()->listen(16) != 0) return nullptr;
  return s;
}

bool nodelay(int fd) {
  int v = 0;
  socklen_t n = sizeof v;
  // A failed getsockopt counts as "not set", so a bad descriptor makes the caller's expectation
  // fail too.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &n) == 0 && v != 0;
}

TEST(InetStream, ConnectsAcceptsAndCarriesBytesBothWays) {
  auto server = listen_loopback();
  ASSERT_TRUE(server);
  int port = server->local_port();
  ASSERT_GT(port, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::unique_ptr<InetStream> client(InetStream::create(1, 0));
    ASSERT_TRUE(client);
    // One thread can connect first and accept afterwards, because the kernel completes the
    // handshake for a listening socket and holds the connection in its backlog.
    ASSERT_EQ(client->connect_to(host, nullptr, port), 0) << host << " errno " << errno;
    std::unique_ptr<InetStream> peer(server->accept_stream());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->family(), 2);
    EXPECT_EQ(peer->type(), 1);
    EXPECT_EQ(peer->address().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(nodelay(client->descriptor()));
    EXPECT_TRUE(nodelay(peer->descriptor()));
    int keepalive = 0;
    socklen_t length = sizeof keepalive;
    ASSERT_EQ(::getsockopt(client->descriptor(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length), 0);
    EXPECT_NE(keepalive, 0);

    char buffer[8] = {};
    ASSERT_EQ(client->write("ping", 4), 4);
    ASSERT_EQ(peer->read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(peer->write("pong", 4), 4);
    // Uses recv where the other direction used read, so both ways of receiving are exercised.
    ASSERT_EQ(client->recv(buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    // Closing one side gives end of file on the other.
    client.reset();
    EXPECT_EQ(peer->read(buffer, sizeof buffer), 0);
  }
}

// The listener keeps its own address through accepts; each accepted stream carries
// its own peer's.
TEST(InetStream, AcceptLeavesTheListenersAddressAlone) {
  auto server = listen_loopback();
  ASSERT_TRUE(server);
  // A copy and not a reference; otherwise the comparisons below would compare the listener's
  // address with itself.
  const InetAddress before = server->address();
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<InetStream> client(InetStream::create(1, 0));
    ASSERT_TRUE(client);
    ASSERT_EQ(client->connect_to("127.0.0.1", nullptr, server->local_port()), 0) << errno;
    std::unique_ptr<InetStream> peer(server->accept_stream());
    ASSERT_TRUE(peer) << errno;
    // sin_port is in network order and local_port in host order, hence the conversion. The next
    // check compares two raw sin_port values and needs none.
    EXPECT_EQ(ntohs(peer->address().sin_port), client->local_port()) << i;
    EXPECT_EQ(server->address().sin_port, before.sin_port) << i;
    EXPECT_EQ(server->address().sin_addr.s_addr, before.sin_addr.s_addr) << i;
  }
}

TEST(InetStream, ListenOnPortZeroAcceptsOnLoopback) {
  std::unique_ptr<InetStream> server(InetStream::create(1, 0));
  ASSERT_TRUE(server);
  // The unknown service name leaves the given port 0 in force, so the system chooses the port, and
  // a backlog of -1 must be accepted.
  ASSERT_EQ(server->listen_on(0, "no-such-service-zz", -1), 0);
  int port = server->local_port();
  ASSERT_GT(port, 0);
  std::unique_ptr<InetStream> client(InetStream::create(1, 0));
  ASSERT_EQ(client->connect_to("127.0.0.1", nullptr, port), 0);
  std::unique_ptr<InetStream> peer(server->accept_stream());
  EXPECT_TRUE(peer);
}

TEST(InetStream, ConnectFailuresReturnMinusOne) {
  int port;
  {
    // Borrows a port the system considers free and releases it at the end of the block, so that a
    // connection to it is refused at once.
    auto probe = listen_loopback();
    ASSERT_TRUE(probe);
    port = probe->local_port();
  }  // nobody listens there any more
  std::unique_ptr<InetStream> client(InetStream::create(1, 0));
  EXPECT_EQ(client->connect_to("127.0.0.1", nullptr, port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Each failure gets a stream of its own, so the state left by one attempt cannot cause the next
  // result. The .invalid domain is reserved and never resolves.
  std::unique_ptr<InetStream> other(InetStream::create(1, 0));
  EXPECT_EQ(other->connect_to("no-such-host.invalid", nullptr, port), -1);
  std::unique_ptr<InetStream> none(InetStream::create(1, 0));
  EXPECT_EQ(none->connect_to(nullptr, nullptr, port), -1);
}

TEST(InetStream, WriteToAVanishedPeerFailsWithoutSignal) {
  auto server = listen_loopback();
  ASSERT_TRUE(server);
  std::unique_ptr<InetStream> client(InetStream::create(1, 0));
  ASSERT_EQ(client->connect_to("127.0.0.1", nullptr, server->local_port()), 0);
  std::unique_ptr<InetStream> peer(server->accept_stream());
  ASSERT_TRUE(peer);
  peer.reset();
  char chunk[4096] = {};
  int rc = 0;
  // The first writes may still succeed, since they only fill the local send buffer; the error
  // shows once the other side's reset has arrived. The loop stops at the first failure, which
  // keeps its errno, and is bounded at about 40 MB. A SIGPIPE would end the whole test process
  // here.
  for (int i = 0; i < 10000 && rc >= 0; ++i) rc = client->write(chunk, sizeof chunk);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Endpoints, UnimplementedOperationsFail) {
  std::unique_ptr<InetStream> inet(InetStream::create(1, 0));
  ASSERT_TRUE(inet);
  EXPECT_EQ(inet->listen(5), -1);
  errno = 0;
  EXPECT_EQ(inet->accept(nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(inet->connect(nullptr, 0), -1);
  EXPECT_EQ(inet->connect_local(nullptr, 0), -1);
  EXPECT_EQ(inet->sync(), -1);
  EXPECT_EQ(errno, ENOSYS);

  std::unique_ptr<UnixStream> local(UnixStream::create(1, 0));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->bind(nullptr, 0), -1);
  EXPECT_EQ(local->listen(5), -1);
  EXPECT_EQ(local->connect(nullptr, 0), -1);
  EXPECT_EQ(local->shutdown(SHUT_RDWR), 0);  // does nothing on a local endpoint
  // Creating a local stream does not open a socket yet, so there is no descriptor, and the read
  // below reports ENOENT.
  EXPECT_EQ(local->descriptor(), -1);
  char b;
  EXPECT_EQ(local->read(&b, 1), -1);
  EXPECT_EQ(errno, ENOENT);

  // A local endpoint refuses an address of another family.
  UnixSocket raw;
  LocalAddress address{};
  address.family = 2;
  // The address was zeroed, so the byte after the x ends the name.
  std::memcpy(address.name, "x", 1);
  EXPECT_EQ(raw.bind(&address, sizeof address), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

// ---- Local endpoints -------------------------------------------------------------

class LocalEndpoint : public ::testing::Test {
 protected:
  // Gives each test a new directory. mkdtemp writes the final name into the array, which must
  // therefore be writable, and creates the directory with mode 0700, so listen_on has no reason to
  // refuse it as open to every user.
  void SetUp() override {
    char pattern[] = "/tmp/corvane-net-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  // The name as given to the streams, with a backslash before the leaf; path() gives the file it
  // maps to. For the leaf "ep" both end up at dir_/ep.
  std::string name(const char* leaf) const { return dir_ + "\\" + leaf; }
  std::string path(const char* leaf) const { return dir_ + "/" + leaf; }

  std::string dir_;
};

TEST_F(LocalEndpoint, AcceptLeavesItListeningForTheNextClient) {
  std::string n = name("ep");
  std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
  ASSERT_EQ(server->listen_on(n.c_str(), -1), 0);
  EXPECT_EQ(server->bound(), 1);
  // The second round shows that the first accept did not use up the listener.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<UnixStream> client(UnixStream::create(1, 0));
    ASSERT_EQ(client->connect_to(n.c_str()), 0) << i;
    std::unique_ptr<UnixStream> peer(server->accept_stream());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->family(), 1);
    // The accepted stream carries the server's name as it was given, backslash included, not the
    // path it maps to.
    EXPECT_STREQ(peer->address().name, n.c_str());
    char b[4] = {};
    ASSERT_EQ(client->write("abc", 3), 3);
    ASSERT_EQ(peer->read(b, sizeof b), 3);
    // Only three of the four zeroed bytes were filled, so the last one ends the string.
    EXPECT_STREQ(b, "abc");
  }
}

TEST_F(LocalEndpoint, ConnectToANameNobodyServesFails) {
  std::unique_ptr<UnixStream> client(UnixStream::create(1, 0));
  std::string n = name("nobody");
  EXPECT_EQ(client->connect_to(n.c_str()), -1);
  // The same stream can try again once a server is there.
  std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
  ASSERT_EQ(server->listen_on(n.c_str(), 4), 0);
  // Succeeds although nobody calls accept: a place in the server's backlog is enough to connect.
  EXPECT_EQ(client->connect_to(n.c_str()), 0);
}

TEST_F(LocalEndpoint, SocketFileIsPrivateAndRemovedOnClose) {
  std::string n = name("mode");
  std::string p = path("mode");
  {
    std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
    ASSERT_EQ(server->listen_on(n.c_str(), 4), 0);
    // lstat looks at the entry itself, so a symbolic link in its place would not pass as a socket.
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  }
  EXPECT_NE(::access(p.c_str(), F_OK), 0);
}

TEST_F(LocalEndpoint, StaleSocketFileDoesNotBlockANewServer) {
  std::string n = name("stale");
  std::string p = path("stale");
  // A server that died: its socket file is left with nobody answering.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  // Closing a bound local socket does not remove its file. Without the file the rest of the test
  // would show nothing about stale names.
  ASSERT_EQ(::access(p.c_str(), F_OK), 0);

  std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
  ASSERT_EQ(server->listen_on(n.c_str(), 4), 0) << errno;
  std::unique_ptr<UnixStream> client(UnixStream::create(1, 0));
  EXPECT_EQ(client->connect_to(n.c_str()), 0);
}

TEST_F(LocalEndpoint, LiveServerKeepsItsName) {
  std::string n = name("live");
  std::unique_ptr<UnixStream> first(UnixStream::create(1, 0));
  ASSERT_EQ(first->listen_on(n.c_str(), 4), 0);
  std::unique_ptr<UnixStream> second(UnixStream::create(1, 0));
  EXPECT_EQ(second->listen_on(n.c_str(), 4), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  second.reset();  // its failed attempt must not remove the live server's file
  std::unique_ptr<UnixStream> client(UnixStream::create(1, 0));
  EXPECT_EQ(client->connect_to(n.c_str()), 0);

  // A regular file in the way is not removed.
  std::string f = path("file");
  int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(fd);
  std::unique_ptr<UnixStream> third(UnixStream::create(1, 0));
  EXPECT_EQ(third->listen_on(name("file").c_str(), 4), -1);
  EXPECT_EQ(::access(f.c_str(), F_OK), 0);
}

// The name is never taken from someone else: each obstacle is refused with its own
// errno and reason, and left in place.
TEST_F(LocalEndpoint, NamesOfOthersAreRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    bool needs_root;  // only root can make another user's socket
    int err;
    const char* reason;
  } cases[] = {
      {"regular file", false, ENOTSOCK, "is not a socket"},
      {"another user's socket", true, EPERM, "belongs to another user (uid 65534)"},
      {"directory every user may write", false, EPERM,
       "is in a directory that every user may write to (mode 0777, no sticky bit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another uid needs root, so an ordinary user runs only the other two cases.
    if (c.needs_root && ::geteuid() != 0) continue;
    std::string sub = path(c.what);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    std::string p = sub + "/sock";
    if (c.err == ENOTSOCK) {
      ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    } else if (c.needs_root) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strcpy(sa.sun_path, p.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ::close(fd);  // stale: nobody answers, and yet it is not ours to remove
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    } else {
      // The mode passed to mkdir is reduced by the umask; chmod sets exactly 0777.
      ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
    }
    std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
    errno = 0;
    EXPECT_EQ(server->listen_on(p.c_str(), 4), -1);
    EXPECT_EQ(errno, c.err);
    // Two cases share EPERM but expect different reasons, so the text cannot depend on the errno
    // alone.
    EXPECT_EQ(std::string(local_name_refusal(p.c_str(), c.err).c_str()), c.reason);
    // In the writable-directory case no file was created beforehand, so there the check is that
    // the refused attempt left none behind.
    bool was_there = c.err == ENOTSOCK || c.needs_root;
    EXPECT_EQ(::access(p.c_str(), F_OK) == 0, was_there);
  }
  // The sticky bit keeps others from replacing what is ours: a sticky directory that
  // every user may write to (as /tmp) is fine.
  std::string sticky = path("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
  EXPECT_EQ(server->listen_on((sticky + "/sock").c_str(), 4), 0) << errno;
  // An errno that does not stand for one of these refusals gives an empty reason.
  EXPECT_EQ(std::string(local_name_refusal((sticky + "/sock").c_str(), EADDRINUSE).c_str()), "");
}

TEST_F(LocalEndpoint, ModeAndGroupAreSetBeforeListening) {
  // A group this process may give files to: its own, or (as root) another one.
  gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  // A group of -1 leaves the file with the group it was created with. The wanted modes are exact:
  // 0666 must come out as 0666 even under a umask such as 022.
  struct Case {
    int mode;
    int group;
    mode_t want_mode;
    gid_t want_group;
  } cases[] = {
      {0600, -1, 0600, ::getegid()},
      {0660, static_cast<int>(group), 0660, group},
      {0666, -1, 0666, ::getegid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Every round uses the same name, which works because the file of the round before is already
    // gone.
    std::string n = name("access");
    std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
    ASSERT_EQ(server->listen_on(n.c_str(), 4, c.mode, c.group), 0) << errno;
    struct stat st;
    ASSERT_EQ(::lstat(path("access").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_gid, c.want_group);
    // remove_name takes the file away at once; the listener itself stays open.
    server->remove_name();
    EXPECT_NE(::access(path("access").c_str(), F_OK), 0);
    EXPECT_GE(server->descriptor(), 0);
  }
}

TEST_F(LocalEndpoint, LongNameIsCutToTheAddressField) {
  std::string n = dir_ + "/" + std::string(200, 'n');
  std::unique_ptr<UnixStream> server(UnixStream::create(1, 0));
  ASSERT_EQ(server->listen_on(n.c_str(), 4), 0) << errno;
  // The name has 224 characters or so, of which the first 104 are kept. The explicit length means
  // the comparison needs no closing zero after them.
  EXPECT_EQ(std::string(server->address().name, 104), n.substr(0, 104));
  std::unique_ptr<UnixStream> client(UnixStream::create(1, 0));
  // The client passes the full name and is cut in the same way, so both sides meet at the same
  // file. Names that differ only after character 104 would meet there too.
  EXPECT_EQ(client->connect_to(n.c_str()), 0);
  EXPECT_EQ(::access(n.substr(0, 104).c_str(), F_OK), 0);
}

// ---- Files -----------------------------------------------------------------------

TEST_F(LocalEndpoint, FileStreamWritesAndReadsBack) {
  std::string p = path("data");
  std::unique_ptr<FileStream> out(FileStream::open_write(p.c_str(), 0600));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->write("hello", 5), 5);
  EXPECT_EQ(out->sync(), 0);
  EXPECT_EQ(out->close(), 0);
  // After close the stream forgets its descriptor, so the write below fails instead of reaching a
  // file that has since been given the same number.
  EXPECT_EQ(out->descriptor(), -1);
  EXPECT_EQ(out->write("x", 1), -1);

  std::unique_ptr<FileStream> in(FileStream::open_read(p.c_str(), O_RDONLY));
  ASSERT_TRUE(in);
  char b[8] = {};
  // A read returns what is there, 5 of the 8 bytes asked for; the next one returns 0 for end of
  // file, not an error.
  EXPECT_EQ(in->read(b, sizeof b), 5);
  EXPECT_STREQ(b, "hello");
  EXPECT_EQ(in->read(b, sizeof b), 0);
  EXPECT_EQ(in->listen(1), -1);

  errno = 0;
  // A failed open yields a null pointer and leaves the system's errno for the caller.
  EXPECT_EQ(FileStream::open_read(path("missing").c_str(), O_RDONLY), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
