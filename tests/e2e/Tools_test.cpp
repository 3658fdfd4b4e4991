// corvanectl, corvane-bench and the client example against the real corvaned: every
// subcommand's main path and its failures by exit status, a short bench run, and the
// README's example program compiled into this test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/Harness.h"
#include "support/Programs.h"

// The example program of the README, built here so that it is known to compile and
// to work.
#define main example_put_get_main
#include "../../tools/example_put_get.cpp"

using namespace corvane;
#undef main

namespace {

const std::string kCtl = std::string(CORVANE_TOOLS_DIR) + "/corvanectl";
const std::string kBench = std::string(CORVANE_TOOLS_DIR) + "/corvane-bench";

// Bytes of every value, zero bytes included, longer than one chunk.
std::string binary(size_t n) {
  std::string s(n, '\0');
  // The i / 7 term shifts the pattern so that it does not repeat every 256 bytes: byte 0 is 0,
  // byte 1 is 131, byte 256 is 36 instead of 0 again. The sequence starts over only after 1792
  // bytes (7 * 256), so most misplaced or lost pieces of a long value change the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// The daemon and its caches are static and shared by the tests of one process, so an item left by
// one test is there for the next. Tests therefore use keys of their own, or clear the cache first
// when they compare a whole listing.
class ToolsE2E : public ::testing::Test {
 protected:
  // One daemon for the suite. When it does not start, every test fails with what
  // its log and standard error said.
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    // Tests lean on the differences between these caches: web takes dependencies and has a
    // transaction-log file, while plain has neither and must refuse both kinds of request with 5.
    // spare is there to be deactivated, which purges it, and mirror to be synchronized with a
    // second daemon.
    std::string caches =
        d_->memory_cache("web", true, "  tran-log = " + d_->dir().file("web.tran") + "\n") +
        d_->memory_cache("plain") + d_->memory_cache("spare") + d_->memory_cache("mirror");
    if (!d_->start(caches)) {
      // The log and standard error are read through d_, so they have to be saved before it is
      // deleted. The null pointer left behind is what SetUp looks for.
      start_failure_ = "log:\n" + d_->log() + "\nstderr:\n" + d_->stderr_text();
      delete d_;
      d_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      // The result of stop() is not checked, since ShutdownEndsTheDaemon leaves a daemon here that
      // has already exited.
      d_->stop();
      delete d_;
      d_ = nullptr;
    }
  }
  void SetUp() override {
    // These are fatal assertions in SetUp, so GoogleTest skips the test body when one fails. That
    // is why ctl and the tests can use d_ without a null check.
    ASSERT_EQ(0, access(kCtl.c_str(), X_OK)) << kCtl << " is not built";
    ASSERT_NE(nullptr, d_) << "corvaned did not start and serve; " << start_failure_;
  }

  // corvanectl through the daemon's local socket.
  static RunResult ctl(std::vector<std::string> args, const std::string& input = "") {
    // The connection options go in front, because they belong before the subcommand: {"get",
    // "web", "k"} becomes -s SOCKET -t 20 get web k. A test's own --json then lands between them
    // and the subcommand.
    args.insert(args.begin(), {"-s", d_->local_name(), "-t", "20"});
    return run_program(kCtl, args, input);
  }
  // corvanectl over TCP.
  static RunResult ctl_tcp(std::vector<std::string> args) {
    // No -t is given here, so the tool's default time-out applies, unlike in ctl.
    args.insert(args.begin(), {"-H", "127.0.0.1", "-p", std::to_string(d_->port())});
    return run_program(kCtl, args);
  }

  static TestDaemon* d_;
  static std::string start_failure_;
};
TestDaemon* ToolsE2E::d_ = nullptr;
std::string ToolsE2E::start_failure_;

// The texts after << are evaluated only when the statuses differ. A call written as r is then made
// again for each text, so keep the result in a variable when the message must show the very run
// that failed.
#define EXPECT_EXIT_STATUS(want, r) \
  EXPECT_EQ(want, (r).status) << "stdout: " << (r).out << "\nstderr: " << (r).err

TEST_F(ToolsE2E, PutAndGetThroughStandardStreamsFilesAndPage) {
  std::string data = binary(60000);  // two chunks; under the item limit
  RunResult put = ctl({"put", "web", "blob"}, data);
  EXPECT_EXIT_STATUS(0, put);
  RunResult get = ctl({"get", "web", "blob"});
  EXPECT_EXIT_STATUS(0, get);
  // Compared with == inside EXPECT_TRUE so that a failure prints the size and not 60000 binary
  // bytes.
  EXPECT_TRUE(get.out == data) << "standard output differs, " << get.out.size() << " bytes";

  std::string in = d_->dir().write("in.bin", data.substr(0, 40000));
  std::string out = d_->dir().file("out.bin");
  EXPECT_EXIT_STATUS(0, ctl({"put", "web", "file", in}));
  EXPECT_EXIT_STATUS(0, ctl({"get", "web", "file", out}));
  EXPECT_TRUE(read_file(out) == data.substr(0, 40000));

  // Reads the item stored through the local socket back over TCP, so both transports must reach
  // the same cache; the output has to be the item's bytes with nothing added.
  RunResult page = ctl_tcp({"page", "web", "file"});
  EXPECT_EXIT_STATUS(0, page);
  EXPECT_TRUE(page.out == data.substr(0, 40000));

  // Nothing is stored under blob2. With --json the failure is also an object on standard output,
  // and its "exit" field repeats the process's exit status.
  RunResult json = ctl({"--json", "get", "web", "blob2"});
  EXPECT_EXIT_STATUS(4, json);
  EXPECT_NE(json.out.find("\"exit\":4"), std::string::npos) << json.out;
  ASSERT_EQ(0, ctl({"put", "web", "text"}, "hi \"there\"\n").status);
  json = ctl({"--json", "get", "web", "text"});
  EXPECT_NE(json.out.find(R"("value":"hi \"there\"\n")"), std::string::npos) << json.out;

  // A cache keeps no empty items: refused before anything is sent.
  RunResult empty = ctl({"put", "web", "empty"}, "");
  EXPECT_EXIT_STATUS(5, empty);
  EXPECT_NE(empty.err.find("empty"), std::string::npos);
}

TEST_F(ToolsE2E, ItemSubcommandFailuresHaveTheirExitStatuses) {
  ASSERT_EQ(0, ctl({"put", "web", "there"}, "x").status);
  // Named as the output file of a get that fails; the last check of this test is that the failed
  // get did not create it.
  std::string out_file = d_->dir().file("never.out");
  // 4 stands for a cache or item that is not found, 5 for a request the cache refuses and 1 for an
  // input file that cannot be opened. This test stores no item k in plain, yet add-dep there
  // expects 5: that the cache takes no dependencies is reported ahead of the missing item.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"get", "nosuch", "k"}, 4},
      {{"get", "web", "missing"}, 4},
      {{"get", "web", "missing", out_file}, 4},
      {{"page", "web", "missing"}, 4},
      {{"info", "web", "missing"}, 4},
      {{"purge", "web", "missing"}, 4},
      {{"put", "--only-new", "web", "there", "/dev/null"}, 5},
      {{"put", "web", "k", d_->dir().file("no-such-file")}, 1},
      {{"add-dep", "web", "missing", "rec"}, 4},
      {{"add-dep", "plain", "k", "rec"}, 5},
      {{"dependents", "plain", "rec"}, 5},
      {{"list", "nosuch"}, 4},
      {{"counters", "nosuch"}, 4},
  };
  for (const Case& c : cases) {
    RunResult r = ctl(c.args);
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(c.status, r.status) << line << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
  }
  EXPECT_FALSE(d_->dir().exists("never.out"));
}

TEST_F(ToolsE2E, ListInfoCountersPurgeAndClear) {
  // The listing must be exactly empty at the end and hold a before bb in between, so items from
  // elsewhere are removed first.
  ASSERT_EQ(0, ctl({"clear", "plain"}).status);
  ASSERT_EQ(0, ctl({"put", "plain", "a"}, "1").status);
  ASSERT_EQ(0, ctl({"put", "plain", "bb"}, "22").status);
  RunResult list = ctl({"--json", "list", "plain"});
  EXPECT_EXIT_STATUS(0, list);
  EXPECT_NE(list.out.find(R"("key":"a","size":1)"), std::string::npos) << list.out;
  EXPECT_LT(list.out.find("\"a\""), list.out.find("\"bb\"")) << "key order";
  RunResult info = ctl({"--json", "info", "plain", "bb"});
  EXPECT_NE(info.out.find(R"("size":2)"), std::string::npos) << info.out;

  // The reset comes after the two puts, so the zero reads and writes below show that it took
  // effect.
  EXPECT_EXIT_STATUS(0, ctl({"counters", "--reset", "plain"}));
  RunResult counters = ctl({"--json", "counters", "plain"});
  EXPECT_EXIT_STATUS(0, counters);
  // Only this session's own start has happened since the reset.
  EXPECT_NE(counters.out.find(R"("reads":0,"writes":0)"), std::string::npos) << counters.out;
  EXPECT_NE(counters.out.find(R"("session_inits":1)"), std::string::npos) << counters.out;

  EXPECT_EXIT_STATUS(0, ctl({"purge", "plain", "a"}));
  EXPECT_EXIT_STATUS(4, ctl({"get", "plain", "a"}));
  EXPECT_EXIT_STATUS(0, ctl({"clear", "plain"}));
  list = ctl({"--json", "list", "plain"});
  EXPECT_EQ("[]\n", list.out);
}

TEST_F(ToolsE2E, DependenciesListAndInvalidate) {
  ASSERT_EQ(0, ctl({"put", "web", "p1"}, "one").status);
  ASSERT_EQ(0, ctl({"put", "web", "p2"}, "two").status);
  EXPECT_EXIT_STATUS(0, ctl({"add-dep", "web", "p1", "page"}));
  EXPECT_EXIT_STATUS(0, ctl({"add-dep", "web", "p2", "page"}));
  RunResult deps = ctl({"--json", "dependents", "web", "page"});
  EXPECT_EXIT_STATUS(0, deps);
  // The daemon gives the dependents in an order of its own.
  EXPECT_TRUE(deps.out == "{\"record\":\"page\",\"dependents\":[\"p1\",\"p2\"]}\n" ||
              deps.out == "{\"record\":\"page\",\"dependents\":[\"p2\",\"p1\"]}\n")
      << deps.out;
  RunResult info = ctl({"--json", "info", "web", "p1"});
  EXPECT_NE(info.out.find(R"("dependencies":["page"])"), std::string::npos) << info.out;

  // p2 stops depending on the record before the invalidation, so only p1 may be purged: the get of
  // p1 then gives 4 and that of p2 still gives 0.
  EXPECT_EXIT_STATUS(0, ctl({"del-dep", "web", "p2", "page"}));
  RunResult inv = ctl({"--json", "invalidate", "web", "page"});
  EXPECT_EXIT_STATUS(0, inv);
  EXPECT_EQ("{\"record\":\"page\",\"purged\":[\"p1\"]}\n", inv.out);
  EXPECT_EXIT_STATUS(4, ctl({"get", "web", "p1"}));
  EXPECT_EXIT_STATUS(0, ctl({"get", "web", "p2"}));
}

TEST_F(ToolsE2E, AdministrationCommands) {
  RunResult q = ctl({"--json", "query", "web"});
  EXPECT_EXIT_STATUS(0, q);
  EXPECT_NE(q.out.find(R"("state":"active")"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find(R"("dependencies":true)"), std::string::npos) << q.out;

  EXPECT_EXIT_STATUS(0, ctl({"statistics", "web", "on", "--interval", "7"}));
  q = ctl({"--json", "query", "web"});
  EXPECT_NE(q.out.find(R"("statistics":true,"statistics_interval":7)"), std::string::npos) << q.out;
  EXPECT_EXIT_STATUS(0, ctl({"statistics", "web", "off"}));
  q = ctl({"--json", "query", "web"});
  EXPECT_NE(q.out.find(R"("statistics":false)"), std::string::npos) << q.out;

  EXPECT_EXIT_STATUS(0, ctl({"tranlog", "web", "on"}));
  EXPECT_EXIT_STATUS(0, ctl({"tranlog", "web", "off"}));
  EXPECT_EXIT_STATUS(5, ctl({"tranlog", "plain", "on"}));  // no transaction-log file

  // The daemon writes its "Logflags" line under the flags it had before the change.
  EXPECT_EXIT_STATUS(0, ctl({"trace", "--set", "D_ADMIN"}));
  // This second change is what gets the line into the log: the change that turns D_ADMIN on is
  // still logged under the flags without it. Setting and clearing the same flag gives the daemon a
  // change to report without leaving D_TIMING on.
  EXPECT_EXIT_STATUS(0, ctl({"trace", "--set", "D_TIMING", "--clear", "D_TIMING"}));
  EXPECT_TRUE(d_->log_has("Logflags"));
  // A flag name is also accepted in lower case and without its D_ prefix.
  EXPECT_EXIT_STATUS(0, ctl({"trace", "--clear", "admin"}));
  EXPECT_EXIT_STATUS(0, ctl({"trace", "--list"}));

  ASSERT_EQ(0, ctl({"put", "spare", "k"}, "v").status);
  EXPECT_EXIT_STATUS(0, ctl({"deactivate", "spare"}));
  q = ctl({"--json", "query", "spare"});
  EXPECT_NE(q.out.find(R"("state":"inactive")"), std::string::npos) << q.out;
  // An inactive cache refuses with 5, where an active one that lacks the item gives 4, as the same
  // get does after the activation.
  EXPECT_EXIT_STATUS(5, ctl({"get", "spare", "k"}));
  EXPECT_EXIT_STATUS(0, ctl({"activate", "spare"}));
  EXPECT_EXIT_STATUS(4, ctl({"get", "spare", "k"}));  // deactivation purged it
  EXPECT_EXIT_STATUS(0, ctl({"put", "spare", "k"}, "v"));

  struct Case {
    std::vector<std::string> args;
    int status;
  } failures[] = {
      {{"query", "nosuch"}, 4},         {{"activate", "nosuch"}, 4},
      {{"deactivate", "nosuch"}, 4},    {{"statistics", "nosuch", "on"}, 4},
      {{"tranlog", "nosuch", "on"}, 4},
  };
  for (const Case& c : failures) EXPECT_EQ(c.status, ctl(c.args).status) << c.args[0];
}

TEST_F(ToolsE2E, SynchronizeRequest) {
  // The second daemon needs a cache of the same name. The reply checked below says only that the
  // synchronization started; the test does not wait for items to be copied.
  TestDaemon peer;
  ASSERT_TRUE(peer.start(peer.memory_cache("mirror")));
  RunResult sync = ctl({"--json", "sync", "mirror", "127.0.0.1", "--site-port",
                        std::to_string(peer.port()), "--mode", "missing"});
  EXPECT_EXIT_STATUS(0, sync);
  EXPECT_NE(sync.out.find(R"("started":true)"), std::string::npos) << sync.out;
  // The daemon itself is no peer: refused.
  EXPECT_EXIT_STATUS(
      5, ctl({"sync", "mirror", "127.0.0.1", "--site-port", std::to_string(d_->port())}));
  EXPECT_EXIT_STATUS(2, ctl({"sync", "mirror", "127.0.0.1", "--type", "lukewarm"}));
  EXPECT_EXIT_STATUS(4, ctl({"sync", "nosuch", "127.0.0.1"}));
}

// A plain TEST, without the fixture: no daemon is started. The usage cases must give 2 and not the
// 3 of a failed connection, so arguments have to be checked before connecting. Port 70000 is one
// of them, being above 65535.
TEST(ToolsUsage, UsageErrorsHelpAndNoConnection) {
  ASSERT_EQ(0, access(kCtl.c_str(), X_OK)) << kCtl << " is not built";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"get", "web"}, 2},
      {{"get", "web", "k", "f", "extra"}, 2},
      {{"--port", "70000", "query", "web"}, 2},
      {{"statistics", "web", "maybe"}, 2},
      {{"statistics", "web", "on", "--interval", "-1"}, 2},
      {{"trace", "--set", "D_NOTHING"}, 2},
      {{"trace", "--bogus"}, 2},
      {{"put", "--bogus", "web", "k"}, 2},
  };
  for (const Case& c : cases) {
    RunResult r = run_program(kCtl, c.args);
    // The case without arguments has no args[0] to print, hence the "(none)".
    EXPECT_EQ(c.status, r.status) << (c.args.empty() ? "(none)" : c.args[0]) << " " << r.err;
  }
  RunResult help = run_program(kCtl, {"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(help.out.find("Exit statuses"), std::string::npos);
  // The list is kept by hand: a new subcommand has to be added here for its help to be checked.
  for (const char* sub :
       {"shutdown",   "activate", "deactivate",  "query",   "statistics", "tranlog",
        "trace",      "put",      "get",         "page",    "purge",      "clear",
        "list",       "info",     "counters",    "add-dep", "del-dep",    "invalidate",
        "dependents", "sync",     "check-config"}) {
    RunResult r = run_program(kCtl, {sub, "--help"});
    EXPECT_EQ(0, r.status) << sub;
    EXPECT_NE(r.out.find(std::string("corvanectl [options] ") + sub), std::string::npos) << sub;
  }
  ReservedPort nobody;  // connections to it are refused
  ASSERT_GT(nobody.port(), 0);
  std::string port = std::to_string(nobody.port());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"query", "web"}, std::vector<std::string>{"get", "web", "k"}}) {
    // Four words go in front, so args[4] in the message below is the subcommand.
    args.insert(args.begin(), {"-H", "127.0.0.1", "-p", port});
    RunResult r = run_program(kCtl, args);
    EXPECT_EQ(3, r.status) << args[4] << " " << r.err;
  }
  TempDir dir;
  RunResult r = run_program(kCtl, {"-s", dir.file("no.sock"), "--json", "shutdown"});
  EXPECT_EQ(3, r.status);
  EXPECT_NE(r.out.find("\"exit\":3"), std::string::npos) << r.out;
}

TEST_F(ToolsE2E, BenchSmokeRunAndExampleProgram) {
  // The run must report 200 operations in all, although -n is 2: the -o count is a total and is
  // not multiplied by -n.
  RunResult bench =
      run_program(kBench, {"-p", std::to_string(d_->port()), "-c", "web", "-n", "2", "-o", "200",
                           "-k", "20", "-i", "5", "-q", "--json", "--floor-duration", "0.1"});
  EXPECT_EXIT_STATUS(0, bench);
  EXPECT_NE(bench.out.find(R"("operations":200,"errors":0)"), std::string::npos) << bench.out;
  EXPECT_NE(bench.out.find("\"fraction_of_floor\":"), std::string::npos) << bench.out;
  EXPECT_NE(bench.out.find("\"p999_us\":"), std::string::npos) << bench.out;
  // corvane-bench gives 3 for an unknown cache, where corvanectl gives 4.
  EXPECT_EXIT_STATUS(3, run_program(kBench, {"-p", std::to_string(d_->port()), "-c", "nosuch", "-o",
                                             "1", "--no-floor"}));
  EXPECT_EXIT_STATUS(2, run_program(kBench, {"-n", "0"}));

  std::string port = std::to_string(d_->port());
  // Laid out as main receives it: four arguments, then a null pointer that the count leaves out.
  // port must outlive the call, since the array holds only a pointer to its characters.
  const char* argv[] = {"example_put_get", "127.0.0.1", port.c_str(), "plain", nullptr};
  EXPECT_EQ(0, example_put_get_main(4, const_cast<char**>(argv)));
  // The example leaves its item greeting in the cache, so a separate program can confirm that it
  // was really stored.
  EXPECT_EXIT_STATUS(0, ctl({"get", "plain", "greeting"}));
}

// Each test runs in its own process (and daemon), so this one may end it.
TEST_F(ToolsE2E, ShutdownEndsTheDaemon) {
  RunResult r = ctl({"--json", "shutdown"});
  EXPECT_EXIT_STATUS(0, r);
  EXPECT_EQ("{\"shutdown\":true}\n", r.out);
  // Waiting for the exit comes before the query: until the process has ended, a new connection
  // might still be accepted and the expected 3 would not be certain.
  EXPECT_EQ(0, d_->wait_exit());
  EXPECT_EXIT_STATUS(3, ctl({"query", "web"}));
}

}  // namespace
