// The real corvaned under a service manager's hand: the stop signals run the
// shutdown command's path, a second one ends the process at once, SIGHUP reopens the
// log, the readiness messages arrive in order on a notification socket of the test's
// own, and the programs print their version without a configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// The service manager's side of the notification socket: a datagram socket bound to
// a path or, for a name beginning with '@', to an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (name.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                              (name[0] == '@' ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string variable() const { return "NOTIFY_SOCKET=" + name_; }
  // The next message, or "" when none came within the time.
  std::string receive(int timeout_ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int backup_files(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (starts_with(entry.path().filename().string(), "backup_")) ++n;
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The shutdown command and the two stop signals end a daemon alike: every session is
// stopped with its "Shutdown" line, the statistics are closed, the backups left are
// the same, the local socket's file is gone and the status is 0.
TEST(ServiceTest, StopSignalsRunTheShutdownCommandsPath) {
  struct Case {
    const char* name;
    int signal;  // 0: the shutdown command
    const char* received;
  } cases[] = {
      {"shutdown command", 0, ""},
      {"SIGTERM", SIGTERM, "Received SIGTERM: shutting down.\n"},
      {"SIGINT", SIGINT, "Received SIGINT: shutting down.\n"},
  };
  std::vector<int> backups;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemon d;
    std::string stat = d.dir().file("web.stat");
    std::string sync_root = d.root("backups");
    std::string caches =
        d.memory_cache("web", false, "  stat-file = " + stat + "\n") +
        d.disk_cache("disk", false, "  sync-type = disk\n  sync-root = " + sync_root + "\n");
    // A drain an hour away: the writes below are still queued for backup at the stop.
    ASSERT_TRUE(d.start(caches, "  trace-flags = D_ADMIN\n  sync-interval = 3600\n")) << d.log();
    ASSERT_TRUE(admin_statistics(d.port(), "web", true, 20));
    ASSERT_TRUE(eventually([&] { return count_of(read_file(stat), "\n") >= 2; },
                           "a statistics line in " + stat));

    RawClient web;
    ASSERT_TRUE(web.connect_tcp(d.port()));
    RawSession s(web);
    ASSERT_EQ(0, s.init("web"));
    ASSERT_TRUE(s.put("k", "memory item"));
    RawClient disk;
    ASSERT_TRUE(disk.connect_unix(d.local_path()));
    RawSession t(disk);
    ASSERT_EQ(0, t.init("disk"));
    ASSERT_TRUE(t.put("small", "kept in memory"));
    ASSERT_TRUE(t.put("large", std::string(4000, 'x')));  // above 1K: a disk item

    RawClient admin;
    if (c.signal != 0) {
      ASSERT_TRUE(d.signal(c.signal));
    } else {
      ASSERT_TRUE(admin.connect_tcp(d.port()));
      ASSERT_TRUE(admin.put_int(wire::Exit).send());
    }
    EXPECT_EQ(0, d.wait_exit());
    EXPECT_TRUE(web.wait_closed());
    EXPECT_TRUE(disk.wait_closed());
    EXPECT_FALSE(exists(d.local_path()));
    std::string log = d.log();
    EXPECT_EQ(1, count_lines(log, "%TShutdown   [N]: (%n) (web       )")) << log;
    EXPECT_EQ(1, count_lines(log, "%TShutdown   [N]: (%n) (disk      )")) << log;
    EXPECT_EQ(1, count_of(log, "Terminating caches\n")) << log;
    EXPECT_EQ(c.signal != 0 ? 1 : 0, count_of(log, "Received SIG")) << log;
    if (c.signal != 0) { EXPECT_EQ(1, count_of(log, c.received)) << log; }
    EXPECT_EQ(1, count_lines(read_file(stat), "%n/%n %n:%n:%n web Termination"));
    backups.push_back(backup_files(sync_root));
  }
  ASSERT_EQ(3u, backups.size());
  EXPECT_EQ(backups[0], backups[1]);
  EXPECT_EQ(backups[0], backups[2]);
}

// Readiness: nothing but status lines while the port is taken, "READY=1" once the
// caches are started and both listeners accept, "STOPPING=1" when the shutdown starts
// (by a signal or by the command). The socket may be a path or an abstract name.
TEST(ServiceTest, ReadinessMessagesInOrder) {
  struct Case {
    const char* name;
    bool abstract;
    bool port_taken;
    int stop_signal;  // 0: the shutdown command
  } cases[] = {
      {"path, port taken, SIGTERM", false, true, SIGTERM},
      {"abstract name, shutdown command", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemon d;
    std::string name =
        c.abstract ? "@corvane-test-notify-" + std::to_string(::getpid()) : d.dir().file("notify");
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    d.set_env(manager.variable());
    ReservedPort blocker;
    if (c.port_taken) {
      ASSERT_GT(blocker.port(), 0);
      ASSERT_TRUE(blocker.listen());
      d.use_port(blocker.port());
    }
    d.write_config(d.memory_cache("web"));
    ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
    std::string message = manager.receive();
    if (c.port_taken) {
      EXPECT_EQ("STATUS=Port " + std::to_string(blocker.port()) + " is in use; retrying in 1 s",
                message);
      blocker.release();
      // Perhaps another status line before the listener's next attempt succeeds.
      while (starts_with(message, "STATUS=")) message = manager.receive();
    }
    ASSERT_TRUE(d.wait_port()) << d.log();
    EXPECT_EQ("READY=1\nSTATUS=Serving on port " + std::to_string(d.port()), message);
    // Ready means serving: both listeners take a connection now, without a wait.
    RawClient tcp, local;
    EXPECT_TRUE(tcp.connect_tcp(d.port()));
    EXPECT_TRUE(local.connect_unix(d.local_path()));
    tcp.close();
    local.close();
    if (c.stop_signal != 0) {
      ASSERT_TRUE(d.signal(c.stop_signal));
      EXPECT_EQ("STOPPING=1", manager.receive());
      EXPECT_EQ(0, d.wait_exit());
    } else {
      EXPECT_EQ(0, d.stop());
      EXPECT_EQ("STOPPING=1", manager.receive());
    }
    EXPECT_EQ("", manager.receive(0));  // nothing after it
  }
}

// A stop signal while the daemon is still starting (here: reading a configuration
// that a pipe delivers only when the test says so) is kept until the caches are
// started, then the daemon stops as usual; a second signal meanwhile ends it at once.
TEST(ServiceTest, StopSignalsDuringStartUp) {
  struct Case {
    const char* name;
    bool second_signal;
  } cases[] = {{"one signal: a clean stop once started", false},
               {"a second signal: exit at once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemon d;
    std::string fifo = d.dir().file("fifo.conf");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::string text = read_file(d.write_config(d.memory_cache("web")));
    ASSERT_TRUE(d.start_with({"-c", fifo}));
    // The write end opens once the daemon has the pipe open for reading; it then reads
    // until the test closes it.
    int writer = -1;
    ASSERT_TRUE(eventually(
        [&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        "the daemon reading its configuration"));
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(eventually(
        [&] {
          return count_of(d.stderr_text(),
                          "Received SIGTERM during start-up: shutting down "
                          "once the caches are started.\n") == 1;
        },
        "the kept stop"))
        << d.stderr_text();
    if (c.second_signal) {
      ASSERT_TRUE(d.signal(SIGTERM));
      EXPECT_EQ(1, d.wait_exit());
      EXPECT_EQ(1, count_of(d.stderr_text(),
                            "Received SIGTERM again while shutting down: exiting at once.\n"))
          << d.stderr_text();
      ::close(writer);
      continue;
    }
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(writer, text.data(), text.size()));
    ::close(writer);
    EXPECT_EQ(0, d.wait_exit());
    std::string log = d.log();
    EXPECT_EQ(1, count_of(log, "Init       [A]: (")) << log;  // the cache did start
    EXPECT_EQ(1, count_of(log, "Terminating caches\n")) << log;
    EXPECT_FALSE(exists(d.local_path()));
  }
}

// SIGHUP after the log was moved away (as logrotate does): the daemon writes a new
// log file from then on, says so in it, and goes on serving with everything it had.
TEST(ServiceTest, HangupReopensTheLogAndChangesNothingElse) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"))) << d.log();
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_EQ(0, s.init("web"));
  ASSERT_TRUE(s.put("before", "stored before the hangup"));
  std::string moved = d.log_path() + ".1";
  ASSERT_EQ(0, std::rename(d.log_path().c_str(), moved.c_str()));
  ASSERT_TRUE(d.signal(SIGHUP));
  const std::string line = "Received SIGHUP: log file " + d.log_path() + " reopened.\n";
  ASSERT_TRUE(d.wait_log(line)) << read_file(moved);
  EXPECT_EQ(0, count_of(read_file(moved), "SIGHUP"));
  EXPECT_NE(std::string::npos, read_file(moved).find("Daemon started"));
  // The session, its cache and the listeners are as they were.
  std::string got;
  ASSERT_TRUE(s.get("before", got));
  EXPECT_EQ("stored before the hangup", got);
  RawClient other;
  ASSERT_TRUE(other.connect_unix(d.local_path()));
  RawSession t(other);
  EXPECT_EQ(0, t.init("web"));
  ASSERT_TRUE(t.put("after", "x"));
  // SIGPIPE is ignored: a write to a vanished peer fails, the daemon lives.
  ASSERT_TRUE(d.signal(SIGPIPE));
  RawClient later;
  ASSERT_TRUE(later.connect_tcp(d.port()));
  RawSession u(later);
  EXPECT_EQ(0, u.init("web"));
  EXPECT_TRUE(d.running());
  EXPECT_EQ(0, d.stop());
  EXPECT_EQ(1, count_of(d.log(), line));
}

TEST(ServiceTest, EveryProgramPrintsItsVersionWithoutAConfiguration) {
  const std::string daemon = CORVANED_PATH;
  const std::string ctl = std::string(CORVANE_TOOLS_DIR) + "/corvanectl";
  const std::string bench = std::string(CORVANE_TOOLS_DIR) + "/corvane-bench";
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {daemon, {"--version"}, "corvaned " CORVANE_VERSION "\n"},
      {daemon, {"-v"}, "corvaned " CORVANE_VERSION "\n"},
      {daemon, {"-fg", "-v", "-c", "/nonexistent.conf"}, "corvaned " CORVANE_VERSION "\n"},
      {ctl, {"--version"}, "corvanectl " CORVANE_VERSION "\n"},
      {ctl, {"-v"}, "corvanectl " CORVANE_VERSION "\n"},
      {ctl,
       {"--host", "nowhere.invalid", "--version", "list", "web"},
       "corvanectl " CORVANE_VERSION "\n"},
      {bench, {"--version"}, "corvane-bench " CORVANE_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args[0]);
    RunResult r = run_program_in(c.path, c.args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

// "-p" takes a port or nothing; anything else stops the start with a message and
// status 1, and so does a port above 16 bits in the file. An unknown option is
// reported and the start goes on.
TEST(ServiceTest, PortErrorsAndUnknownOptions) {
  TempDir dir;
  std::string good =
      dir.write("good.conf", "cache-manager {\n  port = 0\n  named-pipe = " + dir.file("sock") +
                                 "\n}\nweb {\n}\n");
  std::string wide = dir.write("wide.conf", "cache-manager {\n  port = 82811\n}\nweb {\n}\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // on standard error, after the time stamp
  } cases[] = {
      {{"-p", "abc", "-c", good},
       {"Invalid port \"abc\" after -p: a port is a number from 0 to 65535 (0: any free port)."}},
      {{"-p", "70000", "-c", good},
       {"Number out of range (70000) after -p: a port is a number from 0 to 65535 (0: any free "
        "port)."}},
      {{"-p", "-1", "-c", good},
       {"Invalid port \"-1\" after -p: a port is a number from 0 to 65535 (0: any free port)."}},
      {{"-c", wide},
       {"Number out of range (82811) on line 2",
        "port takes a number from 0 to 65535 (0: any "
        "free port).",
        "Cannot parse config file " + wide + "."}},
      // Reported and skipped; without -c the start then fails as always.
      {{"--port", "9100"},
       {"Unknown option \"--port\" ignored (options: -c file, -p port, -f, -fg, -parser, "
        "-standard-only, -v).",
        "Unknown option \"9100\" ignored (options: -c file, -p port, -f, -fg, -parser, "
        "-standard-only, -v).",
        "Cannot open config file , errno = 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = run_corvaned(c.args, dir.path());
    EXPECT_EQ(1, r.status);
    for (const std::string& line : c.lines) EXPECT_EQ(1, count_lines(r.err, "%T" + line)) << r.err;
    EXPECT_EQ(static_cast<int>(c.lines.size()), count_of(r.err, "\n")) << r.err;
    EXPECT_FALSE(exists(dir.file("sock")));  // it never got as far as listening
  }
}

}  // namespace
