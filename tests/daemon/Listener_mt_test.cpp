// The framework's TCP listener on port 0, in-process: the port the system chose is
// logged on a line of its own, and a listener made again after an accept error
// listens on that same port (the one clients were told), not on a new one.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "daemon/Daemon.h"
#include "support/Eventually.h"
#include "support/Harness.h"
#include "util/Dprintf.h"

using namespace corvane;

namespace {

// Keeps every log line.
class Capture : public Printer {
 public:
  int open(const char*) override { return 0; }
  int write() override {
    std::lock_guard<std::mutex> hold(mutex_);
    text_ += line();
    return 0;
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// The framework alone: no configuration, no commands (a connection is closed unread).
class Framework : public Daemon {
 public:
  void parse_args(int, char**) override {}
  void configure() override {}
  void prepare() override {}
  void usage() override {}
  HostRecord* new_host() override { return nullptr; }
};

// The number that follows `after` in the text's first line holding it; -1 if none.
int number_after(const std::string& text, const std::string& after) {
  size_t at = text.find(after);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + after.size());
}

bool connects(int port) {
  RawClient c;
  return c.connect_tcp(port);
}

TEST(ListenerTest, PortZeroIsChosenOnceAndKeptWhenTheListenerIsMadeAgain) {
  auto* log = new Capture;  // the global logger owns it
  set_global_logger(new Logger(log, ~0));
  // Never deleted: its listener thread ends on its own once it sees the shutdown.
  static Framework* daemon = new Framework;
  ASSERT_GE(daemon->start_inet_service(0, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return log->text().find("Bound to port ") != std::string::npos; },
                         "the bound port logged"));
  int port = number_after(log->text(), "Bound to port ");
  int first = number_after(log->text(), "Listening on port 0, fd=");
  ASSERT_GT(port, 0);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(connects(port));

  // An accept error other than a shortage (EINVAL, from the shut-down listener)
  // makes the loop close the listener and listen again.
  ASSERT_EQ(0, ::shutdown(first, SHUT_RD));
  const std::string again = "Listening on port " + std::to_string(port) + ", fd=";
  ASSERT_TRUE(eventually([&] { return log->text().find(again) != std::string::npos; },
                         "a new listener on port " + std::to_string(port)))
      << log->text();
  EXPECT_EQ(1, count_of(log->text(), "Bound to port ")) << log->text();
  EXPECT_EQ(1, count_of(log->text(), "Error in accept, errno = 22\n")) << log->text();
  EXPECT_TRUE(connects(port));

  // Shutting down: the next accept error ends the loop, which closes the listener.
  daemon->shutdown();
  ASSERT_EQ(0, ::shutdown(number_after(log->text(), again), SHUT_RD));
  EXPECT_TRUE(eventually([&] { return !connects(port); }, "the listener closed"));
  set_global_logger(nullptr);
}

}  // namespace
