// Start-up of the real corvaned: the command line, configuration failures, caches
// that cannot start, the listeners and their retries, another server on the local
// endpoint, and the log file.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

TEST(StartupTest, NoArgumentsPrintsTheUsageWithTimestamps) {
  RunResult r = run_corvaned({});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1, count_lines(r.err, "%Tcorvaned -c config-file"));
  EXPECT_EQ(1, count_lines(r.err, "%T          [-p port]                   (default 7175)"));
  EXPECT_EQ(1, count_lines(r.err, "%T          [-f] (force start)          (default \"don't\")"));
  EXPECT_EQ(1,
            count_lines(r.err, "%T          [-fg] (start in foreground) (default \"background\")"));
  // Together with the four matches above, this shows that the usage is the whole of stderr: a
  // fifth line of any kind would fail here.
  EXPECT_EQ(4, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
}

TEST(StartupTest, ConfigurationFileErrors) {
  TempDir dir;
  // The doubled "=" makes the text unparsable while the file itself opens, so the last case gets
  // past the open and fails in the parser. The other three fail at the open with errno 2, which is
  // ENOENT.
  dir.write("bad.conf", "cache-manager {\n  port = = 3\n}\n");
  struct Case {
    std::vector<std::string> args;
    // The expected message without its timestamp; the loop puts "%T" in front.
    std::string line;
  } cases[] = {
      {{"-x"}, "Cannot open config file , errno = 2"},          // no -c at all
      {{"-c", "-f"}, "Cannot open config file -f, errno = 2"},  // -f is the file name
      {{"-c"}, "Cannot open config file , errno = 2"},          // -c last: empty name
      {{"-c", dir.file("bad.conf")}, "Cannot parse config file " + dir.file("bad.conf") + "."},
  };
  for (const Case& c : cases) {
    RunResult r = run_corvaned(c.args, dir.path());
    EXPECT_EQ(1, r.status) << c.line;
    EXPECT_EQ(1, count_lines(r.err, "%T" + c.line)) << r.err;
  }
}

TEST(StartupTest, NoStartableCaches) {
  TestDaemon d;
  // A relative root cannot start (it must be absolute).
  d.write_config("web {\n  root = relative/dir\n}\n");
  // This succeeds although the daemon goes on to exit with 1, so start_with reports the launch and
  // not a serving daemon. Tests that need one follow it with wait_serving or wait_port.
  ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
  EXPECT_EQ(1, d.wait_exit());
  EXPECT_TRUE(d.log_has("Cannot start cache web.  Deleting...\n"));
  EXPECT_TRUE(d.log_has("No startable caches.  Exiting ...\n"));
  EXPECT_NE(
      std::string::npos,
      d.stderr_text().find("No startable caches.  Check log for more information.  Exiting ...\n"));
  // An absence can be checked without waiting because wait_exit has returned: the process is gone
  // and can log nothing more.
  EXPECT_FALSE(d.log_has("Listening on port"));
}

TEST(StartupTest, OneFailingCacheOfThreeIsDeleted) {
  TestDaemon d;
  // The failing cache sits between two good ones, so its deletion has to leave both the cache
  // before it and the one after it usable.
  std::string caches =
      d.memory_cache("a") + "b {\n  root = not/absolute\n}\n" + d.memory_cache("c");
  ASSERT_TRUE(d.start(caches)) << d.log();
  std::string log = d.log();
  // The count is of configured caches, so b is still included although it is deleted.
  EXPECT_EQ(1, count_of(log, "Number of caches: 3\n"));
  EXPECT_EQ(1, count_of(log, "Cannot start cache b.  Deleting...\n"));
  for (const char* name : {"a {\n", "b {\n", "c {\n"}) EXPECT_EQ(1, count_of(log, name)) << name;
  EXPECT_EQ(1, count_lines(log, "%TDaemon started, pid = %n"));
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  // 0 is a bound session on a cache without dependencies. The same connection is used for all
  // three inits, so each bound session is ended before the next init.
  EXPECT_EQ(0, s.init("a"));
  s.end();
  EXPECT_EQ(0, s.init("c"));
  s.end();
  // The deleted cache is refused with 2, and the daemon still stops normally afterwards.
  EXPECT_EQ(2, s.init("b"));
  EXPECT_EQ(0, d.stop());
}

TEST(StartupTest, PortFromTheCommandLineAndTheFile) {
  // The harness's configuration sets "port = 0"; a -p on the command line loses.
  ReservedPort other;
  ASSERT_GT(other.port(), 0);
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"), "", {"-p", std::to_string(other.port())})) << d.log();
  EXPECT_TRUE(d.log_has("Listening on port 0,"));
  EXPECT_EQ(1, count_lines(d.log(),
                           "%TPort 0 from \"port =\" in the configuration file; it "
                           "overrides -p " +
                               std::to_string(other.port()) + "."))
      << d.log();
  // With port 0 the kernel picks the port, so the number is known only after the bind and gets a
  // log line of its own.
  EXPECT_EQ(1, count_lines(d.log(), "%TBound to port %n")) << d.log();
  // Had -p won, the two ports would be equal.
  EXPECT_NE(other.port(), d.port());
  EXPECT_EQ(0, d.stop());

  // Without "port" in the file, -p decides; unknown arguments are reported and skipped.
  struct Case {
    const char* name;
    bool reserved;  // -p names the reserved port; otherwise -p 0
  } cases[] = {{"-p with a port", true}, {"-p 0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReservedPort port;
    ASSERT_GT(port.port(), 0);
    TestDaemon e;
    if (c.reserved) e.use_port(port.port());
    // The configuration is put together by hand because the harness's own has a "port" line, which
    // would override the -p under test.
    std::string text = "cache-manager {\n  named-pipe = " + e.local_name() +
                       "\n  log = " + e.log_path() + "\n}\n" + e.memory_cache("web");
    e.dir().write("corvaned.conf", text);
    std::string p = c.reserved ? std::to_string(port.port()) : "0";
    // The unknown argument comes first, so the options behind it show that only -zzz is skipped:
    // -p and -c must still take effect.
    ASSERT_TRUE(e.start_with({"-zzz", "-p", p, "-fg", "-c", e.config_path()}));
    ASSERT_TRUE(e.wait_serving()) << e.log();
    EXPECT_TRUE(e.log_has("Listening on port " + p + ",")) << e.log();
    EXPECT_EQ(1, count_lines(e.log(), "%TPort " + p + " from -p.")) << e.log();
    EXPECT_EQ(1, count_lines(e.stderr_text(),
                             "%TUnknown option \"-zzz\" ignored (options: -c "
                             "file, -p port, -f, -fg, -parser, -standard-only, -v)."))
        << e.stderr_text();
    if (c.reserved) { EXPECT_EQ(port.port(), e.port()); }
    // The line belongs to a port the kernel chose: none for the reserved port, which "Listening on
    // port" already names, and one for -p 0.
    EXPECT_EQ(c.reserved ? 0 : 1, count_lines(e.log(), "%TBound to port %n")) << e.log();
    EXPECT_EQ(0, e.stop());
  }
}

TEST(StartupTest, RelativeLogNameLivesUnderHome) {
  TestDaemon d;
  std::string text = "cache-manager {\n  port = 0\n  named-pipe = " + d.local_name() +
                     "\n  home = " + d.dir().path() + "\n  log = rel.log\n}\n" +
                     d.memory_cache("web");
  d.dir().write("corvaned.conf", text);
  // The configuration says only "rel.log", so the harness is given the full path under the home
  // directory.
  d.set_log_path(d.dir().file("rel.log"));
  ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
  ASSERT_TRUE(d.wait_serving());
  EXPECT_NE(std::string::npos, d.dir().read("rel.log").find("Daemon started, pid = "));
  EXPECT_EQ(0, d.stop());
}

TEST(StartupTest, AnotherServerOnTheLocalName) {
  TestDaemon first;
  ASSERT_TRUE(first.start(first.memory_cache("web")));
  TestDaemon second;
  // Only the local name is shared with the first daemon. The log is the second's own and port 0
  // avoids a clash on TCP, so the local endpoint alone can cause the refusal.
  std::string text = "cache-manager {\n  port = 0\n  named-pipe = " + first.local_name() +
                     "\n  log = " + second.log_path() + "\n}\n" + second.memory_cache("web");
  second.dir().write("corvaned.conf", text);
  ASSERT_TRUE(second.start_with({"-c", second.config_path()}));
  EXPECT_EQ(1, second.wait_exit());
  EXPECT_NE(std::string::npos,
            second.stderr_text().find(
                "Another cache manager may be running.  Use -f (force start) to override\n"));

  // With -f the start goes on: TCP serves, the local listener keeps retrying.
  ASSERT_TRUE(second.start_with({"-f", "-c", second.config_path()}));
  // While the first daemon holds the local name only TCP can come up, so this waits for the port
  // alone.
  ASSERT_TRUE(second.wait_port()) << second.log();
  std::string log = second.log();
  EXPECT_NE(std::string::npos,
            second.stderr_text().find(
                "Force start: another server answers on the local socket; it is not taken "
                "over, and cache roots another daemon holds stay refused.\n"));
  EXPECT_NE(std::string::npos,
            second.stderr_text().find("Insure no other server is running or using " +
                                      first.local_name()));
  // The local listener retries independently of TCP, so its lines may come after the port is up;
  // they are waited for and not just looked up.
  EXPECT_TRUE(second.wait_log("is in use by another application..\n"));
  EXPECT_TRUE(second.wait_log("Delaying 1 seconds and retrying ...\n"));
  // The second daemon is stopped while its local listener still cannot bind, so the retrying must
  // not hold up a normal exit. The first, stopped last, must have come through undisturbed.
  EXPECT_EQ(0, second.stop());
  EXPECT_EQ(0, first.stop());
}

TEST(StartupTest, TakenPortIsRetriedUntilFree) {
  ReservedPort blocker;
  ASSERT_GT(blocker.port(), 0);
  // A reservation alone does not keep the daemon off the port, as the -p test shows by binding
  // one. A listening socket does, and the bind fails with errno 98, EADDRINUSE on Linux.
  ASSERT_TRUE(blocker.listen());
  TestDaemon d;
  // No -p is passed, so the port reaches the daemon only through the file and has to be set before
  // write_config.
  d.use_port(blocker.port());
  d.write_config(d.memory_cache("web"));
  ASSERT_TRUE(d.start_with({"-c", d.config_path()}));
  ASSERT_TRUE(d.wait_log("Delaying 1 seconds and retrying ...\n"));
  EXPECT_TRUE(d.log_has("Cannot listen on port " + std::to_string(d.port()) +
                        ", errno = 98 (address in use).\n"));
  // The port is freed only after a retry has been logged. Any earlier, the first attempt might
  // succeed and no retry would be tested.
  blocker.release();
  ASSERT_TRUE(d.wait_serving(30000)) << d.log();
  EXPECT_TRUE(d.log_has("Listening on port " + std::to_string(d.port())));
  EXPECT_EQ(0, d.stop());
}

}  // namespace
