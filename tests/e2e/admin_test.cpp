// Administration commands against the real corvaned: deactivation with running
// sessions, activation, the query, statistics and transaction logging switches,
// trace flags and timing lines, the local-only rule, and shutdown.
#include <gtest/gtest.h>

#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// Starts a real daemon for each test, sends it administration requests over its socket, and checks
// the results in three places: the integer reply, the ten-number query and the daemon's log. The
// fixture configures two caches, "web" with a transaction log file and "plain" without one, and
// TearDown expects a clean exit unless the test has already ended the daemon. Sessions opened
// through RawClient and RawSession supply the state that the commands act on. Much of the log is
// written after a reply, so tests wait for a line before they read positions or counts.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second argument changes the bind status: sessions on "web" bind with 0, those on "plain"
    // with 1, so the init checks below differ by cache.
    std::string caches =
        d_.memory_cache("web", false, "  tran-log = " + d_.dir().file("web.tran") + "\n") +
        d_.memory_cache("plain", true);
    ASSERT_TRUE(d_.start(caches, "  trace-flags = D_ADMIN, D_TRANSACTION\n")) << d_.log();
  }
  void TearDown() override {
    // The shutdown test ends the daemon itself; the running check keeps it from being stopped a
    // second time.
    if (d_.running()) { EXPECT_EQ(0, d_.stop()); }
  }
  // Position of needle in the log after position from (npos when absent).
  size_t at(const std::string& needle, size_t from = 0) { return d_.log().find(needle, from); }

  // The test framework builds a new fixture object for each test, so the log starts afresh and
  // exact line counts cover one test only.
  TestDaemon d_;
};

TEST_F(AdminTest, DeactivateStopsBothSessionsThenClears) {
  RawClient a, b;
  ASSERT_TRUE(a.connect_tcp(d_.port()));
  ASSERT_TRUE(b.connect_unix(d_.local_path()));
  RawSession sa(a), sb(b);
  ASSERT_EQ(0, sa.init("web"));
  ASSERT_EQ(0, sb.init("web"));
  ASSERT_TRUE(sa.put("k", "value"));
  // The daemon counts a session after its bind reply: one more round trip on b
  // makes sure its bind has been counted.
  EXPECT_EQ(1, sb.query_url("k"));
  // Of the ten numbers, index 1 is the state (0 active, 2 inactive), index 2 the bound sessions
  // and index 8 the stored items: here active, two sessions, one item.
  EXPECT_EQ(std::vector<int>({1, 0, 2, 0, 0, 0, 5, 0, 1, 0}), admin_query(d_.port(), "web"));

  EXPECT_EQ(1, admin_deactivate(d_.port(), "web"));
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
  // This is the last line of the ordered chain below, so once it is in the log the earlier ones
  // can be searched without waiting.
  ASSERT_TRUE(d_.wait_log("Clearing items from cache"));
  // Each search starts from the previous hit, so the checks prove the order of the lines and not
  // just their presence. Cache names are padded to ten characters in the log, hence the spaces
  // after "web".
  size_t starts = at("(web       ) Deactivate starts\n");
  size_t first = at("(web       ) Shutting down connection\n", starts);
  // Starting one past the first hit finds a different line: one is expected for each of the two
  // sessions.
  size_t second = at("(web       ) Shutting down connection\n", first + 1);
  size_t ok = at("(web       ) ok\n", second);
  size_t clearing = at("(web       ) Clearing items from cache\n", ok);
  EXPECT_NE(std::string::npos, starts);
  EXPECT_NE(std::string::npos, second);
  EXPECT_NE(std::string::npos, ok);
  EXPECT_NE(std::string::npos, clearing);
  EXPECT_TRUE(d_.wait_log("Session shutting down", 2));

  std::vector<int> q = admin_query(d_.port(), "web");
  ASSERT_EQ(10u, q.size());
  EXPECT_EQ(2, q[1]);  // inactive
  EXPECT_EQ(0, q[2]);  // no sessions
  EXPECT_EQ(0, q[8]);  // items purged
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d_.port()));
  RawSession sc(c);
  // An inactive cache still lets the client connect; it is the bind that is turned down, with
  // status 3.
  EXPECT_EQ(3, sc.init("web"));

  EXPECT_EQ(1, admin_activate(d_.port(), "web"));
  // Activation logs "ok." with a full stop and deactivation "ok" without, so the line from the
  // earlier command cannot satisfy this check.
  EXPECT_TRUE(d_.log_has("(web       ) ok.\n"));
  RawClient e;
  ASSERT_TRUE(e.connect_tcp(d_.port()));
  RawSession se(e);
  EXPECT_EQ(0, se.init("web"));
  // The same query gave 1 before the deactivation; 0 shows that reactivating does not bring the
  // purged item back.
  EXPECT_EQ(0, se.query_url("k"));
}

// The reply does not tell a caller that the cache is unknown; only the log line does.
TEST_F(AdminTest, UnknownNamesStillReplyOne) {
  EXPECT_EQ(1, admin_deactivate(d_.port(), "nosuch"));
  EXPECT_EQ(1, admin_activate(d_.port(), "nosuch"));
  EXPECT_TRUE(d_.log_has("(nosuch    ) failed - cache not found.\n"));
  EXPECT_FALSE(d_.log_has("(nosuch    ) ok"));
  // A known cache has 1 in the first number, so ten zeros stand for a cache that was not found.
  EXPECT_EQ(std::vector<int>(10, 0), admin_query(d_.port(), "nosuch"));
  EXPECT_TRUE(d_.log_has("Statistics [N]: ("));
  // The name column is blank, ten spaces, because the query line is not logged under the cache it
  // asks about.
  EXPECT_EQ(1, count_lines(d_.log(), "%TStatistics [N]: (%n) (          ) Performing query."));
}

TEST_F(AdminTest, DeactivateWithoutSessionsStillClears) {
  RawClient a;
  ASSERT_TRUE(a.connect_tcp(d_.port()));
  RawSession s(a);
  ASSERT_EQ(1, s.init("plain"));
  ASSERT_TRUE(s.put("x", "1"));
  ASSERT_TRUE(s.end());
  a.close();
  // The connection's reader logs the end of the stream once the session has left.
  ASSERT_TRUE(d_.wait_log("Cannot receive command from client\n"));
  // Confirms that no session is left, since otherwise the deactivation would take the path with
  // sessions that the first test covers.
  std::vector<int> q = admin_query(d_.port(), "plain");
  ASSERT_EQ(10u, q.size());
  ASSERT_EQ(0, q[2]);  // no sessions
  EXPECT_EQ(1, admin_deactivate(d_.port(), "plain"));
  EXPECT_TRUE(d_.wait_log("(plain     ) Clearing items from cache"));
  EXPECT_TRUE(d_.log_has("(plain     ) ok\n"));
  EXPECT_EQ(0, admin_query(d_.port(), "plain")[8]);
}

TEST_F(AdminTest, TransactionLoggingSwitch) {
  // Unlike activation and deactivation of a cache, this command reports failure in its reply: 0
  // without a log file or for an unknown cache. Switching off a log that was never on still gives
  // 1.
  EXPECT_EQ(0, admin_tranlogging(d_.port(), "plain", true));  // no log file
  EXPECT_TRUE(d_.log_has("(plain     ) Transaction logging cannot be activated: no log file"));
  EXPECT_EQ(1, admin_tranlogging(d_.port(), "plain", false));
  EXPECT_EQ(0, admin_tranlogging(d_.port(), "nosuch", true));

  // A failed ASSERT in here leaves only the lambda; the test itself carries on.
  auto session = [&] {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d_.port()));
    RawSession s(c);
    ASSERT_EQ(0, s.init("web"));
    ASSERT_TRUE(s.put("t", "abc"));
    ASSERT_TRUE(s.term());
    c.finish();
  };
  session();  // off: nothing written
  EXPECT_EQ("", d_.dir().read("web.tran"));
  EXPECT_EQ(1, admin_tranlogging(d_.port(), "web", true));
  std::string tran = d_.dir().read("web.tran");
  std::string name = "cacheadm_tranlogging_activate";
  // The function name is padded to a 35-character column: 29 characters here, so six spaces
  // follow.
  EXPECT_EQ(1, count_lines(tran, "%T" + name + std::string(35 - name.size(), ' '))) << tran;
  EXPECT_LT(tran.find("cacheadm_tranlogging_activate"), tran.find('\n'));  // the first line
  session();
  EXPECT_EQ(1, admin_tranlogging(d_.port(), "web", false));
  session();  // off again
  tran = d_.dir().read("web.tran");
  // The key is "t" and 3 is the length of "abc". At least one such line must come from the session
  // run while logging was on.
  EXPECT_LE(1, count_lines(tran, "%TCacheWrite                          t 3"));
  // Starts the search before the final newline, so it finds the one that ends the line before
  // last. With "a\nb\n" (size 4) it searches back from index 2 and finds index 1. The deactivation
  // entry must then lie in the last line, which proves that the third session wrote nothing after
  // it.
  size_t last = tran.rfind('\n', tran.size() - 2);
  EXPECT_NE(std::string::npos, tran.find("cacheadm_tranlogging_deactivate", last)) << tran;
}

TEST_F(AdminTest, StatisticsSwitchLines) {
  ASSERT_TRUE(admin_statistics(d_.port(), "plain", true, 0));
  ASSERT_TRUE(admin_statistics(d_.port(), "plain", true, 5000));
  ASSERT_TRUE(admin_statistics(d_.port(), "plain", false, 0));
  ASSERT_TRUE(admin_statistics(d_.port(), "nosuch", true, 0));
  std::string log = d_.log();
  // The newline right after "activated" keeps the line with a new interval from matching. Interval
  // 0 gives this short form; 5000 is logged as 5 seconds, so the argument is in milliseconds.
  EXPECT_TRUE(log.find("(plain     ) Statistics gathering activated\n") != std::string::npos);
  EXPECT_TRUE(
      log.find("(plain     ) Statistics gathering activated with new interval 5 seconds\n") !=
      std::string::npos);
  EXPECT_TRUE(log.find("(plain     ) Statistics gathering deactivated\n") != std::string::npos);
  // The request for the unknown cache is sent successfully, yet leaves no statistics line under
  // that name.
  EXPECT_EQ(std::string::npos, log.find("(nosuch    ) Statistics"));
}

TEST_F(AdminTest, NegativeStatisticsIntervalIsRefusedAndTheIntervalKept) {
  ASSERT_TRUE(admin_statistics(d_.port(), "plain", true, 5000));
  // Deactivates with interval 0, which must not overwrite the 5000 set before: the query below
  // still expects it.
  ASSERT_TRUE(admin_statistics(d_.port(), "plain", false, 0));
  ASSERT_TRUE(admin_statistics(d_.port(), "plain", true, -5000));
  std::vector<int> q = admin_query(d_.port(), "plain");
  ASSERT_EQ(10u, q.size());
  EXPECT_EQ(0, q[3]);     // not running
  EXPECT_EQ(5000, q[4]);  // the interval it had
  EXPECT_TRUE(
      d_.log_has("(plain     ) Statistics gathering not activated: negative interval -5000\n"))
      << d_.log();
  EXPECT_FALSE(d_.log_has("with new interval -5"));
}

TEST_F(AdminTest, TraceFlagsTurnTimingLinesOnAndOff) {
  auto one_command = [&] {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d_.port()));
    RawSession s(c);
    ASSERT_EQ(0, s.init("web"));
    EXPECT_EQ(0, s.query_url("none"));
    s.end();
    c.finish();
  };
  one_command();
  EXPECT_FALSE(d_.log_has("Transaction 1 starts"));
  // The second argument sets bits and the third clears them; when a bit is in both, clearing wins.
  ASSERT_TRUE(admin_log_flags(d_.port(), 0x4000, 0x4000));  // set and clear: off
  one_command();
  EXPECT_FALSE(d_.log_has("Timing"));
  ASSERT_TRUE(admin_log_flags(d_.port(), 0x4000, 0));
  one_command();
  std::string log = d_.log();
  EXPECT_LE(1, count_lines(log, "%TTiming     [M]: (%n) (          ) Transaction 1 starts"));
  EXPECT_LE(
      1, count_lines(log, "%TTiming     [M]: (%n) (          ) Transaction 1 ends, 0+%n sec+msec"));
  ASSERT_TRUE(admin_log_flags(d_.port(), 0, 0x4000));
  // The log already holds timing lines from the previous command, so only the part written from
  // here on is searched.
  size_t before = d_.log().size();
  one_command();
  EXPECT_EQ(std::string::npos, d_.log().find("Timing", before));
  // Uses the copy of the log taken before the last switch, so it covers the first two flag changes
  // and not the third.
  EXPECT_LE(2, count_of(log, "Logflags   [N]: ("));
}

TEST_F(AdminTest, RemoteAdministrationIsRefused) {
  std::string address = non_loopback_address();
  if (address.empty()) GTEST_SKIP() << "no non-loopback address on this host";
  RawClient r;
  // Connecting through the host's own outside address makes the daemon see a peer that is not
  // loopback, without needing a second machine.
  ASSERT_TRUE(r.connect_tcp(d_.port(), address.c_str()));
  r.put_int(wire::Deactivate).put_string("web").send();
  EXPECT_TRUE(r.wait_closed());
  EXPECT_TRUE(d_.wait_log("Refused CacheDeactivate from " + address));
  EXPECT_EQ(0, admin_query(d_.port(), "web")[1]);  // still active
  // Cache sessions stay open to the network.
  RawClient s;
  ASSERT_TRUE(s.connect_tcp(d_.port(), address.c_str()));
  RawSession rs(s);
  EXPECT_EQ(0, rs.init("web"));
  EXPECT_TRUE(rs.put("net", "ok"));
  // ApiSynchronize (it makes the daemon connect out) is refused with 2, and the
  // session goes on.
  s.put_int(21).put_string("127.0.0.1").put_int(d_.port()).put_int(2).put_int(1).put_int(3).send();
  int32_t reply = -1;
  ASSERT_TRUE(s.read_int_record(reply));
  EXPECT_EQ(2, reply);
  EXPECT_TRUE(d_.wait_log("Refused ApiSynchronize from " + address));
  // Reading the item back over the same connection shows that the refused command left the session
  // usable and its data intact.
  std::string got;
  EXPECT_TRUE(rs.get("net", got));
  EXPECT_EQ("ok", got);
}

TEST_F(AdminTest, ApiSynchronizeFromThisMachineIsNotRefused) {
  RawClient s;
  ASSERT_TRUE(s.connect_tcp(d_.port()));
  RawSession rs(s);
  ASSERT_EQ(0, rs.init("web"));
  // An invalid mode: answered 2 by the synchronization itself, not refused.
  s.put_int(21).put_string("127.0.0.1").put_int(1).put_int(0).put_int(1).put_int(3).send();
  int32_t reply = -1;
  ASSERT_TRUE(s.read_int_record(reply));
  EXPECT_EQ(2, reply);
  EXPECT_FALSE(d_.log_has("Refused ApiSynchronize"));
}

TEST_F(AdminTest, ShutdownWithSessionsOpenExitsZero) {
  RawClient a, b;
  ASSERT_TRUE(a.connect_tcp(d_.port()));
  ASSERT_TRUE(b.connect_unix(d_.local_path()));
  RawSession sa(a), sb(b);
  ASSERT_EQ(0, sa.init("web"));
  ASSERT_EQ(1, sb.init("plain"));
  RecordReader::Token t;
  // Leaves a write open and never sends its data, so that shutdown also meets an unfinished item.
  ASSERT_TRUE(sa.open("open", wire::WO, 4, t));
  RawClient x;
  ASSERT_TRUE(x.connect_tcp(d_.port()));
  x.put_int(wire::Exit).send();
  EXPECT_TRUE(x.wait_closed());
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
  EXPECT_EQ(0, d_.wait_exit());
  std::string log = d_.log();
  EXPECT_EQ(1, count_lines(log, "%TShutdown   [N]: (%n) (web       )"));
  EXPECT_EQ(1, count_lines(log, "%TShutdown   [N]: (%n) (plain     )"));
  EXPECT_EQ(1, count_lines(log, "%TTerminating caches"));
}

// A session whose command waits for a client that has gone silent (here a read
// whose first chunk is never acknowledged, with no connection time-out at all) must
// not hold up deactivation or shutdown: the stopper ends that connection first.
TEST(StuckSessionTest, SilentClientDoesNotHoldUpDeactivationOrShutdown) {
  for (bool exit : {false, true}) {
    SCOPED_TRACE(exit ? "CacheExit" : "CacheDeactivate");
    TestDaemon d;
    // With the time-out at 0 the silent client is never dropped for being idle, so only the
    // stopping code can end its connection.
    ASSERT_TRUE(d.start(d.disk_cache("web") + d.memory_cache("other"),
                        "  connection-timeout = 0\n  trace-flags = D_ADMIN\n"))
        << d.log();
    RawClient stuck;
    ASSERT_TRUE(stuck.connect_tcp(d.port()));
    RawSession s(stuck);
    ASSERT_EQ(0, s.init("web"));
    const std::string data(100000, 'x');  // several chunks
    ASSERT_TRUE(s.put("k", data));
    RecordReader::Token t;
    ASSERT_TRUE(s.open("k", wire::RO, 0, t));
    ASSERT_EQ(wire::Found, t.result);
    ASSERT_TRUE(stuck.put_int(wire::Read).put_token("k", wire::RO).put_int(100000).send());
    int32_t accepted = 0;
    ASSERT_TRUE(stuck.read_int_record(accepted));
    ASSERT_EQ(1, accepted);
    std::vector<uint8_t> chunk;
    ASSERT_TRUE(stuck.read_record(chunk));  // the daemon now waits for its acknowledgement

    if (exit) {
      // The stuck client is still in scope and connected here, so a clean exit means that shutdown
      // did not wait for it.
      EXPECT_EQ(0, d.stop());
      continue;
    }
    EXPECT_EQ(1, admin_deactivate(d.port(), "web")) << d.log();
    EXPECT_TRUE(stuck.wait_closed());
    // New sessions are set up again.
    RawClient later;
    ASSERT_TRUE(later.connect_tcp(d.port()));
    RawSession l(later);
    // Binds to "other" because "web" stays inactive after the deactivation.
    EXPECT_EQ(0, l.init("other"));
    EXPECT_TRUE(d.log_has("Clearing items from cache"));
    EXPECT_EQ(0, d.stop());
  }
}

}  // namespace

// A second daemon that allows remote administration.
TEST(RemoteAdminTest, AllowedWhenConfigured) {
  std::string address = non_loopback_address();
  if (address.empty()) GTEST_SKIP() << "no non-loopback address on this host";
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"), "  remote-admin = yes\n")) << d.log();
  RawClient r;
  ASSERT_TRUE(r.connect_tcp(d.port(), address.c_str()));
  // The same raw request that is closed without an answer under the default settings must get a
  // reply of 1 here.
  r.put_int(wire::Deactivate).put_string("web").send();
  int32_t v = 0;
  EXPECT_TRUE(r.read_int_record(v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, d.stop());
}
