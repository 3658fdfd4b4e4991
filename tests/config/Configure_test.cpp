// The configuration step: in process against a test target, and as the real
// corvaned process (when it has been built) for its exit statuses and messages.
#include "config/Configure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/ConfigFixture.h"
#include "support/Harness.h"
#include "transport/NetStream.h"
#include "util/Domain.h"

using namespace corvane;

namespace {

// Drives configure_daemon against a FakeTarget and checks what it leaves behind: the return value,
// the exit status stored in the target, the converted settings and the log text. Each in-process
// test gets its own directory, config file and socket name, changes target_ or listens on that
// socket, and then calls configure(). A LogCapture is set up before that call wherever the
// messages are compared; where the config opens a log file, the test reads the file instead. The
// ConfigureDaemon tests run the separate process through run_corvaned and look at its status,
// standard output and standard error.
const char kConfig[] =
    "cache-manager {\n"
    "home = /srv\n"
    "}\n"
    "web {\n"
    "root = cache\n"
    "}\n";

class ConfigureStep : public testing::Test {
 protected:
  // Nothing listens on nobody.sock, so the check for a running server finds none unless a test
  // opens a listener on target_.namedPipe itself.
  ConfigureStep() {
    target_.configFile = dir_.write("corvane.conf", kConfig);
    target_.namedPipe = dir_.file("nobody.sock");
  }
  // The fixture is rebuilt for each test, but the logger is global to the process: without this
  // reset, a logger installed by one configure() call would still be in place for the next test.
  ~ConfigureStep() override { set_global_logger(nullptr); }

  // Runs the step with its log captured (until a log file replaces the capture).
  bool configure() {
    // GoogleTest allows one stdout capture at a time, so a test must not hold its own around
    // configure(). The text is thrown away; fetching it is what ends the capture.
    testing::internal::CaptureStdout();
    bool done = configure_daemon(target_);
    testing::internal::GetCapturedStdout();
    return done;
  }

  TempDir dir_;
  FakeTarget target_;
};

TEST_F(ConfigureStep, MissingFileExitsWithItsErrno) {
  LogCapture log;
  target_.configFile = "";
  EXPECT_FALSE(configure());
  EXPECT_EQ(target_.exitStatus, 1);
  EXPECT_EQ(log.text(), "Cannot open config file , errno = 2\n");
}

TEST_F(ConfigureStep, ParseFailureExits) {
  LogCapture log;
  target_.configFile = dir_.write("bad.conf", "web {\n}\n");
  EXPECT_FALSE(configure());
  EXPECT_EQ(target_.exitStatus, 1);
  EXPECT_EQ(log.text(),
            "syntax error on line 1\n"
            "line 1: found \"web\", expected the cache-manager stanza (\"cache-manager {\")\n"
            "Cannot parse config file " +
                target_.configFile + ".\n");
}

TEST_F(ConfigureStep, WithoutLogFileLogsToTheDefaultLogger) {
  LogCapture log;
  ASSERT_TRUE(configure());
  EXPECT_EQ(target_.exitStatus, -1);
  // (A host name the resolver does not know adds a "Cannot gethostbyname" line.)
  EXPECT_EQ(log.text().rfind("Truncating log at 64000 bytes.\nNumber of caches: 1\n", 0), 0u)
      << log.text();
  // The mask is 1 here, against 1 | 3 | 32 = 35 in the next test, which names a log file and also
  // sets D_READ.
  EXPECT_EQ(global_logger()->mask(), 1);
  // Every cache's paths are made absolute against home.
  EXPECT_EQ(target_.cache("web").root, "/srv/cache");
  // kConfig sets no statistics file: the name is built from the cache name, web plus .stats, and
  // then placed under home.
  EXPECT_EQ(target_.cache("web").statFile, "/srv/web.stats");
  EXPECT_EQ(target_.hostName, full_host_name().c_str());
  EXPECT_NE(target_.localHost, nullptr);
}

TEST_F(ConfigureStep, RelativeLogFileGoesUnderHome) {
  // The log line stands before the home line, so the relative path can be joined to home only once
  // the whole stanza has been read.
  target_.configFile =
      dir_.write("log.conf", "cache-manager {\nlog = x.log\nhome = " + dir_.path() +
                                 "\ntrace-flags = D_READ\n}\n");
  ASSERT_TRUE(configure());
  EXPECT_EQ(target_.logFile, dir_.file("x.log"));
  EXPECT_EQ(global_logger()->mask(), 1 | 3 | 32);
  std::string text = dir_.read("x.log");
  EXPECT_NE(text.find("Truncating log at 64000 bytes.\n"), std::string::npos);
  EXPECT_NE(text.find("Number of caches: 0\n"), std::string::npos);
}

TEST_F(ConfigureStep, AbsoluteLogFileWithoutWrap) {
  std::string path = dir_.file("abs.log");
  target_.configFile =
      dir_.write("log.conf", "cache-manager {\nlog = " + path + "\nwrap-log = no\n}\n");
  ASSERT_TRUE(configure());
  EXPECT_EQ(target_.logFile, path);
  EXPECT_NE(dir_.read("abs.log").find("Log truncation disabled.\n"), std::string::npos);
}

TEST_F(ConfigureStep, LogThatCannotBeOpenedExits) {
  LogCapture log;
  target_.configFile = dir_.write("log.conf", "cache-manager {\nlog = /nonexistent-dir/x.log\n}\n");
  EXPECT_FALSE(configure());
  EXPECT_EQ(target_.exitStatus, 1);
  EXPECT_EQ(log.text(), "Cannot init log. errno = 2\n");
}

TEST_F(ConfigureStep, RunningServerStopsTheStartWithoutForce) {
  // The listener never accepts. A connection to a listening Unix socket completes from its queue,
  // so the name still counts as answered.
  UnixStream* server = UnixStream::create(1, 0);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->listen_on(target_.namedPipe.c_str(), 5), 0);
  {
    LogCapture log;
    EXPECT_FALSE(configure());
    EXPECT_EQ(target_.exitStatus, 1);
    EXPECT_EQ(log.text(),
              "Another cache manager may be running.  Use -f (force start) to override\n");
  }
  {
    LogCapture log;
    // The target is used a second time, so what the refused run left must go: its status 1, and
    // the cache web, which would otherwise be reported as a duplicate ahead of the expected first
    // line.
    target_.exitStatus = -1;
    target_.force = 1;
    target_.caches.clear();
    EXPECT_TRUE(configure());
    EXPECT_EQ(target_.exitStatus, -1);
    std::string expected_start =
        "Force start: another server answers on the local socket; it is not taken over, and "
        "cache roots another daemon holds stay refused.\nError returned is ";
    // Only the start is compared, because the error text after "Error returned is" depends on the
    // system; the next check picks up behind it.
    EXPECT_EQ(log.text().rfind(expected_start, 0), 0u) << log.text();
    EXPECT_NE(log.text().find("Insure no other server is running or using " + target_.namedPipe +
                              ", and retry.\nTruncating log"),
              std::string::npos);
  }
  delete server;
}

// ---- The real daemon --------------------------------------------------------------
// (A daemon that is not built fails these tests: the harness cannot run it, exit
// status 127.)

TEST(ConfigureDaemon, FailuresExitWithStatusOne) {
  TempDir dir;
  std::string bad = dir.write("bad.conf", "cache-manager {\nport = 1 }\n");
  // A socket name inside the test directory keeps a daemon on the default name from stopping the
  // run before it reaches the log file.
  std::string badLog = dir.write("log.conf", "cache-manager {\nnamed-pipe = " + dir.file("s") +
                                                 "\nlog = /nonexistent-dir/l\n}\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-f"}, "Cannot open config file , errno = 2\n"},
      {{"-c", dir.file("missing.conf")}, "Cannot open config file "},
      {{"-c", bad}, "syntax error on line 2\n"},
      {{"-c", bad}, "Cannot parse config file "},
      {{"-c", badLog}, "Cannot init log. errno = 2\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_corvaned(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ConfigureDaemon, ParserTraceOnStandardOutput) {
  TempDir dir;
  // After "log =" the scanner looks for a path and drops what cannot start one, here the semicolon
  // and the brace, so the parser meets the end of the file and has to unwind its stack.
  std::string bad = dir.write("bad.conf", "cache-manager {\nlog = ;\n}\n");
  RunResult r = run_corvaned({"-parser", "-c", bad}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Reduce by (5) \"main_header : MAIN_STANZA '{'\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("Error recovery pops state "), std::string::npos);
  EXPECT_NE(r.err.find("Entering SCAN_DIR state\n"), std::string::npos);
}

TEST(ConfigureDaemon, AnotherServerOnTheLocalName) {
  TempDir dir;
  std::string name = dir.file("busy.sock");
  UnixStream* server = UnixStream::create(1, 0);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->listen_on(name.c_str(), 5), 0);
  std::string config = dir.write("c.conf", "cache-manager {\nnamed-pipe = " + name + "\n}\n");
  RunResult r = run_corvaned({"-c", config}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Another cache manager may be running.  Use -f (force start) to override\n"),
            std::string::npos)
      << r.err;
  delete server;
}

}  // namespace
