// The service manager's notification socket: the address forms of NOTIFY_SOCKET and
// one datagram per message, received on a socket of the test's own.
#include "daemon/ServiceNotify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "support/Harness.h"

using namespace corvane;

namespace {

TEST(ServiceNotifyTest, AddressForms) {
  struct Case {
    const char* value;
    bool valid;
    bool abstract;
  } cases[] = {
      {"/run/systemd/notify", true, false},
      {"@/org/example/notify", true, true},
      {"@x", true, true},
      {"", false, false},
      {"@", false, false},
      {"/", false, false},  // a directory, never a socket
      {"relative/path", false, false},
      {"vsock:2:1234", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sockaddr_un a{};
    socklen_t length = 0;
    ASSERT_EQ(c.valid, ServiceNotifier::address_of(c.value, &a, &length));
    if (!c.valid) continue;
    std::string name = c.value;
    EXPECT_EQ(AF_UNIX, a.sun_family);
    if (c.abstract) {
      // A leading NUL, then the name's bytes, and the length counts exactly those.
      EXPECT_EQ('\0', a.sun_path[0]);
      EXPECT_EQ(name.substr(1), std::string(a.sun_path + 1, name.size() - 1));
      EXPECT_EQ(offsetof(sockaddr_un, sun_path) + name.size(), length);
    } else {
      EXPECT_STREQ(c.value, a.sun_path);
      EXPECT_EQ(offsetof(sockaddr_un, sun_path) + name.size() + 1, length);
    }
  }
  EXPECT_FALSE(ServiceNotifier::address_of(nullptr, nullptr, nullptr));
  // The longest path that fits with its NUL, and one byte more.
  sockaddr_un a{};
  socklen_t length = 0;
  std::string longest = "/" + std::string(sizeof a.sun_path - 2, 'p');
  EXPECT_TRUE(ServiceNotifier::address_of(longest.c_str(), &a, &length));
  EXPECT_FALSE(ServiceNotifier::address_of((longest + "p").c_str(), &a, &length));
  std::string abstract = "@" + std::string(sizeof a.sun_path - 1, 'a');  // no NUL needed
  EXPECT_TRUE(ServiceNotifier::address_of(abstract.c_str(), &a, &length));
  EXPECT_FALSE(ServiceNotifier::address_of((abstract + "a").c_str(), &a, &length));
}

// A datagram socket the notifier sends to.
class Receiver {
 public:
  explicit Receiver(const std::string& value) : value_(value) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    socklen_t length = 0;
    if (fd_ < 0 || !ServiceNotifier::address_of(value.c_str(), &a, &length) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // One datagram, or "" when none came within the time.
  std::string receive(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[2048];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string value_;
  int fd_ = -1;
};

TEST(ServiceNotifyTest, EachMessageIsOneDatagram) {
  TempDir dir;
  std::string abstract = "@corvane-notify-test-" + std::to_string(::getpid());
  for (const std::string& value : {dir.file("notify"), abstract}) {
    SCOPED_TRACE(value);
    Receiver receiver(value);
    ASSERT_TRUE(receiver.ok());
    ServiceNotifier notifier;
    EXPECT_FALSE(notifier.active());
    EXPECT_FALSE(notifier.send("READY=1"));  // inactive: nothing sent, no failure beyond
    ASSERT_TRUE(notifier.open(value.c_str()));
    EXPECT_TRUE(notifier.active());
    EXPECT_TRUE(notifier.send("READY=1\nSTATUS=Serving"));
    EXPECT_TRUE(notifier.sendf("STATUS=Port %d is in use; retrying in %d s", 7175, 2));
    EXPECT_TRUE(notifier.send("STOPPING=1"));
    EXPECT_EQ("READY=1\nSTATUS=Serving", receiver.receive());
    EXPECT_EQ("STATUS=Port 7175 is in use; retrying in 2 s", receiver.receive());
    EXPECT_EQ("STOPPING=1", receiver.receive());
  }
}

TEST(ServiceNotifyTest, EnvironmentDecides) {
  TempDir dir;
  Receiver receiver(dir.file("env"));
  ASSERT_TRUE(receiver.ok());
  ServiceNotifier notifier;
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notifier.open_from_environment());
  EXPECT_FALSE(notifier.active());
  ::setenv("NOTIFY_SOCKET", "not/absolute", 1);
  EXPECT_FALSE(notifier.open_from_environment());
  ::setenv("NOTIFY_SOCKET", dir.file("env").c_str(), 1);
  EXPECT_TRUE(notifier.open_from_environment());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifier.send("READY=1"));
  EXPECT_EQ("READY=1", receiver.receive());
  // A socket nobody listens on any more: the send fails, the caller goes on.
  ServiceNotifier gone;
  ASSERT_TRUE(gone.open(dir.file("nobody").c_str()));
  EXPECT_FALSE(gone.send("READY=1"));
}

}  // namespace
