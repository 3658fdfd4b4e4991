// Cache sessions against the real corvaned: binding and its statuses, the
// connection-level reader, the data commands and their edge cases, byte-exact
// records, and the session and transaction log lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// Drives the wire protocol against one real daemon that the suite shares, checking replies,
// statuses and log text. The suite's set-up starts it with three caches; each fixture test then
// gets a new connection in c_ and a session helper s_ on top of it, and binds to a cache before
// using the data commands. Cache contents, counters and the log outlast a single test, so tests
// use keys of their own and compare counters before and after. The daemon may write a log line
// after its reply, so log checks mostly wait for the line.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    // The tests rely on these differences: "web" binds with status 0 and refuses dependencies,
    // "deps" binds with status 1 and accepts them, and "off" is there to be deactivated below.
    std::string caches =
        d_->memory_cache(
            "web", false,
            "  tran-log = " + d_->dir().file("web.tran") + "\n  tran-logging = yes\n") +
        d_->memory_cache("deps", true) + d_->memory_cache("off", false, "  caching = no\n");
    ASSERT_TRUE(d_->start(caches, "  trace-flags = D_ALL\n")) << d_->stderr_text() << d_->log();
    // A cache made inactive after start-up answers status 3.
    ASSERT_EQ(1, admin_deactivate(d_->port(), "off"));
  }
  // The exit status is a check of its own: the daemon must still stop with 0 after all the
  // refused, broken and abandoned sessions. It is an EXPECT so that the delete runs even when it
  // fails.
  static void TearDownTestSuite() {
    EXPECT_EQ(0, d_->stop());
    delete d_;
  }
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an unconnected
  // client.
  void SetUp() override { ASSERT_TRUE(c_.connect_tcp(d_->port())); }

  static TestDaemon* d_;
  RawClient c_;
  // Declared after c_, which it works over, so it is built later and destroyed first. Raw records
  // sent through c_ and calls on s_ share one stream and may be mixed.
  RawSession s_{c_};
};
TestDaemon* SessionTest::d_ = nullptr;

TEST_F(SessionTest, CacheInitRecordIsTwentyBytesOnTheWire) {
  c_.put_int(1).put_string("abc");
  // The first four bytes are the record mark: the top bit flags the last fragment, and 0x10 says
  // that 16 bytes follow. These are the int 1, the number 3 twice, and "abc" with one zero byte to
  // fill it up to a multiple of four: 4 + 4 + 4 + 4.
  std::vector<uint8_t> expected = {0x80, 0, 0, 0x10, 0, 0, 0,   1,   0,   0,
                                   0,    3, 0, 0,    0, 3, 'a', 'b', 'c', 0};
  EXPECT_EQ(expected, c_.record());
  ASSERT_TRUE(c_.send());
  std::vector<uint8_t> reply;
  // The body comes back without its record mark, so a lone status is four bytes, high byte first.
  ASSERT_TRUE(c_.read_record(reply));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2}), reply);  // no cache "abc"
}

TEST_F(SessionTest, BindStatuses) {
  struct Case {
    const char* cache;
    int status;
  } cases[] = {{"web", 0}, {"deps", 1}, {"nosuch", 2}, {"off", 3}, {"", 2}};
  for (const Case& c : cases) {
    RawClient cl;
    ASSERT_TRUE(cl.connect_tcp(d_->port()));
    RawSession s(cl);
    EXPECT_EQ(c.status, s.init(c.cache)) << c.cache;
    // Statuses 0 and 1 mean a bound session, which can be ended; 2 and 3 are refusals. An empty
    // name is answered like an unknown one.
    if (c.status >= 2) {
      // A refused bind ends the connection after the client's next record.
      cl.put_int(0).send();
      EXPECT_TRUE(cl.wait_closed()) << c.cache;
    } else {
      EXPECT_TRUE(s.end());
    }
  }
  // The log pads a cache name to ten characters: "nosuch" takes four spaces, "off" seven.
  EXPECT_TRUE(d_->wait_log("(nosuch    ) Cannot find cache."));
  EXPECT_TRUE(d_->wait_log("(off       ) Cache is inactive. Cannot initialize"));
}

TEST_F(SessionTest, ConnectionLevelUnknownCodesCloseTheConnection) {
  for (int code : {5, 24, -1, 99}) {
    RawClient cl;
    ASSERT_TRUE(cl.connect_tcp(d_->port()));
    cl.put_int(code).send();
    EXPECT_TRUE(cl.wait_closed()) << code;
    // The newline right after the bracket sets this message apart from the one for an unknown code
    // inside a session, which goes on with ".  Terminating".
    EXPECT_TRUE(d_->wait_log("Got unknown command (" + std::to_string(code) + ")\n")) << code;
  }
}

TEST(SessionEndTest, EndCodeFirstClosesWithoutALogLine) {
  TestDaemon d;  // its own daemon: no other connection writes to its log
  ASSERT_TRUE(d.start(d.memory_cache("web")));
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  c.put_int(0).send();
  EXPECT_TRUE(c.wait_closed());
  // Stopped before the log is read: that a line is absent can only be checked once the daemon can
  // write no more.
  EXPECT_EQ(0, d.stop());
  EXPECT_FALSE(d.log_has("Cannot receive command")) << d.log();
}

TEST_F(SessionTest, ExtraItemsInARecordAreSkipped) {
  // Were the rest of the record not dropped, 77 would be taken for the next command. The bind is
  // sent by hand, yet s_ can be used afterwards because it speaks over the same connection.
  c_.put_int(1).put_string("web").put_int(77).put_string("junk");
  ASSERT_TRUE(c_.send());
  int32_t status = -1;
  ASSERT_TRUE(c_.read_int_record(status));
  EXPECT_EQ(0, status);
  c_.put_int(wire::QueryUrl).put_bytes("none").put_int(5).put_int(6);
  ASSERT_TRUE(c_.send());
  int32_t found = -1;
  ASSERT_TRUE(c_.read_int_record(found));
  EXPECT_EQ(0, found);
  // The next command is answered on its own.
  EXPECT_EQ(0, s_.query_url("none"));
}

TEST_F(SessionTest, WriteReadCloseRoundTrip) {
  ASSERT_EQ(0, s_.init("web"));
  std::string data(60000, 'x');
  // A period of 26 makes a lost or swapped block visible: a shift of 4096 bytes, for example,
  // moves the letters by 4096 % 26 = 14.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(s_.put("big", data));
  std::string got;
  ASSERT_TRUE(s_.get("big", got));
  EXPECT_EQ(data, got);
  int length = 0;
  EXPECT_EQ(1, s_.query_url("big", &length));
  EXPECT_EQ(60000, length);
}

TEST_F(SessionTest, ReadRequestingFewerBytesGetsNoMore) {
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("partial", "0123456789"));
  RecordReader::Token t;
  ASSERT_TRUE(s_.open("partial", wire::RO, 0, t));
  ASSERT_EQ(wire::Found, t.result);
  EXPECT_EQ(10, t.length);
  std::string got;
  ASSERT_TRUE(s_.read("partial", 4, got));
  EXPECT_EQ("0123", got);
  // Only 10 - 4 = 6 bytes are left, so a request for 100 gets those six and is not an error.
  ASSERT_TRUE(s_.read("partial", 100, got));  // goes on where the last read stopped
  EXPECT_EQ("456789", got);
  EXPECT_TRUE(s_.close("partial"));
}

TEST_F(SessionTest, RefusedReadsAndWritesGetOneZeroAndTheSessionGoesOn) {
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("r", "abc"));
  std::string got;
  bool refused = false;
  EXPECT_FALSE(s_.read("notopen", 10, got, &refused));
  EXPECT_TRUE(refused);
  // A refused write shows as -2, distinct from the 0 of a write without data.
  EXPECT_EQ(-2, s_.write("notopen", "zz"));
  RecordReader::Token t;
  ASSERT_TRUE(s_.open("r", wire::RO, 0, t));
  EXPECT_FALSE(s_.read("r", 10, got, &refused, wire::WO));  // wrong disposition
  EXPECT_TRUE(refused);
  EXPECT_EQ(-2, s_.write("r", "zz"));  // open for reading, not writing
  // The refused read and write must leave the open handle and its position alone, so the whole
  // item is still read from its start.
  ASSERT_TRUE(s_.read("r", 10, got));
  EXPECT_EQ("abc", got);
  EXPECT_TRUE(s_.close("r"));
  EXPECT_TRUE(d_->wait_log("key(notopen) object is not open.\n"));
  EXPECT_TRUE(d_->wait_log("key(r) object is not open for read.\n"));
  EXPECT_TRUE(d_->wait_log("key(r) object is not open for writing\n\n"));
  EXPECT_TRUE(d_->wait_log("key(notopen) object is not open.\n\n"));
}

TEST_F(SessionTest, OpeningAKeyTwiceInASessionIsLocked) {
  ASSERT_EQ(0, s_.init("web"));
  RecordReader::Token t;
  ASSERT_TRUE(s_.open("twice", wire::WO, 3, t));
  EXPECT_EQ(wire::Found, t.result);
  ASSERT_TRUE(s_.open("twice", wire::WO, 3, t));
  // The second open is answered at once instead of waiting for a handle that this same session
  // holds.
  EXPECT_EQ(wire::Locked, t.result);
  EXPECT_EQ(3, s_.write("twice", "abc"));  // the first handle is still open
  EXPECT_TRUE(s_.close("twice"));
  EXPECT_TRUE(d_->wait_log("key(twice) keylen(5) item already open."));
}

TEST_F(SessionTest, QueryWriteOpens) {
  ASSERT_EQ(0, s_.init("web"));
  RecordReader::Token t;
  // Both opens in this test answer Found, so only the disposition tells whether the session now
  // holds a handle that it must write and close.
  ASSERT_TRUE(s_.open("woq", wire::WOQ, 2, t));
  EXPECT_EQ(wire::Found, t.result);
  EXPECT_EQ(wire::WO, t.disposition);  // absent: opened for writing
  EXPECT_EQ(2, s_.write("woq", "hi"));
  EXPECT_TRUE(s_.close("woq"));
  ASSERT_TRUE(s_.open("woq", wire::WOQ, 2, t));
  EXPECT_EQ(wire::Found, t.result);
  EXPECT_EQ(wire::WOQ, t.disposition);  // present: reported, not opened
  EXPECT_EQ(-2, s_.write("woq", "hi"));
}

TEST_F(SessionTest, ZeroByteWriteIsTheEndMarkerAlone) {
  ASSERT_EQ(0, s_.init("web"));
  RecordReader::Token t;
  // Eight bytes are announced but none follow; the write still counts as accepted with 0, and the
  // handle can be closed.
  ASSERT_TRUE(s_.open("empty", wire::WO, 8, t));
  EXPECT_EQ(0, s_.write("empty", ""));
  EXPECT_TRUE(s_.close("empty"));
}

TEST_F(SessionTest, PurgeClosesTheSessionsOwnHandle) {
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("gone", "data"));
  RecordReader::Token t;
  ASSERT_TRUE(s_.open("gone", wire::RO, 0, t));
  // The purge takes the handle with it, so the later read is refused instead of returning old
  // data, and no close is sent.
  EXPECT_TRUE(s_.purge("gone"));
  std::string got;
  bool refused = false;
  EXPECT_FALSE(s_.read("gone", 10, got, &refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(0, s_.query_url("gone"));
}

TEST_F(SessionTest, EndOfSessionThenAnotherBindOnTheSameConnection) {
  ASSERT_EQ(0, s_.init("web"));
  // Both end and term bring the connection back to the level where a bind is accepted; the second
  // half of the test does the same with term.
  ASSERT_TRUE(s_.end());
  ASSERT_EQ(1, s_.init("deps"));
  EXPECT_EQ(0, s_.query_url("nothing"));
  ASSERT_TRUE(s_.term());
  ASSERT_EQ(0, s_.init("web"));
  EXPECT_EQ(0, s_.query_url("nothing"));
}

TEST_F(SessionTest, TermReleasesOpenHandlesAndCountsATerm) {
  ASSERT_EQ(0, s_.init("web"));
  std::vector<int> before;
  // Taken after the first bind, so the differences below come from one term and the second bind.
  // The false leaves the counters unreset.
  ASSERT_TRUE(s_.get_stats(false, before));
  RecordReader::Token t;
  ASSERT_TRUE(s_.open("h1", wire::WO, 1, t));
  ASSERT_TRUE(s_.open("h2", wire::WO, 1, t));
  ASSERT_TRUE(s_.term());
  EXPECT_TRUE(d_->wait_log("Termination - cleared 2 open objects"));
  ASSERT_EQ(0, s_.init("web"));
  std::vector<int> after;
  ASSERT_TRUE(s_.get_stats(false, after));
  EXPECT_EQ(before[10] + 1, after[10]);  // session terms
  EXPECT_EQ(before[9] + 1, after[9]);    // session inits
}

TEST_F(SessionTest, UnknownSessionCodeClosesTheConnection) {
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("before", "x"));
  c_.put_int(99).send();
  EXPECT_TRUE(c_.wait_closed());
  EXPECT_TRUE(d_->wait_log("(web       ) Got unknown command (99).  Terminating\n"));
}

TEST_F(SessionTest, ClientVanishingMidSessionReleasesItsHandles) {
  {
    // Local to the block, so its destructor closes the socket with no end or term command sent
    // first.
    RawClient cl;
    ASSERT_TRUE(cl.connect_tcp(d_->port()));
    RawSession s(cl);
    ASSERT_EQ(0, s.init("web"));
    RecordReader::Token t;
    ASSERT_TRUE(s.open("vanish", wire::WO, 100, t));
    ASSERT_EQ(wire::Found, t.result);
  }  // closed with the key open for writing
  // The daemon notices the closed connection in its own time; without this wait the put below
  // could still find the key open.
  EXPECT_TRUE(d_->wait_log("Termination - cleared 1 open objects"));
  // The half-written item is gone (a write that stored nothing removes it), and
  // the key can be written again.
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("vanish", "back"));
}

TEST_F(SessionTest, QueryAllAndStatisticsReset) {
  ASSERT_EQ(1, s_.init("deps"));
  ASSERT_TRUE(s_.put("b", "2"));
  ASSERT_TRUE(s_.put("a", "1"));
  ASSERT_TRUE(s_.put("cc", "3"));
  std::vector<std::string> keys;
  // This lists the whole cache, so no earlier test may leave a key in "deps". The next test leaves
  // "d1" there, so the order of the two matters.
  ASSERT_TRUE(s_.query_all(keys));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "cc"}), keys);  // key order
  std::vector<int> stats;
  // The first call resets the counters and the second must find all twelve at zero, which also
  // shows that asking for statistics is not counted.
  ASSERT_TRUE(s_.get_stats(true, stats));
  ASSERT_TRUE(s_.get_stats(false, stats));
  EXPECT_EQ(std::vector<int>(12, 0), stats);
}

TEST_F(SessionTest, DependenciesListThenPurge) {
  ASSERT_EQ(1, s_.init("deps"));
  ASSERT_TRUE(s_.put("d1", "1"));
  ASSERT_TRUE(s_.put("d2", "2"));
  EXPECT_EQ(wire::Found, s_.add_dependency("d1", "rec"));
  EXPECT_EQ(wire::Found, s_.add_dependency("d2", "rec"));
  EXPECT_EQ(wire::No, s_.add_dependency("missing", "rec"));
  std::vector<std::string> listed, purged, again;
  // With false the call only names the dependent items, and "d1" stays cached; with true it
  // returns the same keys and removes them. The lists are sorted before comparison because their
  // order is not part of the check.
  ASSERT_TRUE(s_.invalidate("rec", false, listed));
  EXPECT_EQ(2u, listed.size());
  EXPECT_EQ(1, s_.query_url("d1"));
  ASSERT_TRUE(s_.invalidate("rec", true, purged));
  std::sort(listed.begin(), listed.end());
  std::sort(purged.begin(), purged.end());
  EXPECT_EQ(listed, purged);
  EXPECT_EQ(0, s_.query_url("d1"));
  // The purge also used up the record's dependencies, so a repeat finds nothing.
  ASSERT_TRUE(s_.invalidate("rec", true, again));
  EXPECT_TRUE(again.empty());
  // A record name sent with count 0 is absent and names no record.
  ASSERT_TRUE(s_.put("d1", "1"));
  EXPECT_EQ(wire::No, s_.add_dependency("d1", ""));
  EXPECT_EQ(wire::No, s_.add_dependency("missing", ""));
  std::vector<std::string> absent;
  for (bool purge : {false, true}) {
    ASSERT_TRUE(s_.invalidate("", purge, absent));
    EXPECT_TRUE(absent.empty()) << purge;
  }
  // An empty record name must not match everything: "d1" survives the purge just made with it.
  EXPECT_EQ(1, s_.query_url("d1"));
  ASSERT_TRUE(s_.end());
  ASSERT_EQ(0, s_.init("web"));
  EXPECT_EQ(wire::NoHashing, s_.add_dependency("x", "rec"));
}

TEST_F(SessionTest, PageSendsTheItemInTheFirstRecord) {
  {
    RawSession s(c_);
    ASSERT_EQ(0, s.init("web"));
    ASSERT_TRUE(s.put("paged", "page-me"));
    ASSERT_TRUE(s.end());
  }
  RawClient p;
  ASSERT_TRUE(p.connect_tcp(d_->port()));
  // Page needs no bind: the record names the cache and the key itself.
  p.put_int(wire::Page).put_string("web").put_bytes("paged");
  ASSERT_TRUE(p.send());
  std::vector<uint8_t> body;
  ASSERT_TRUE(p.read_record(body));
  RecordReader r(body);
  EXPECT_EQ(1, r.get_int());
  RecordReader::Token t;
  ASSERT_TRUE(r.get_token(t));
  EXPECT_EQ(wire::Found, t.result);
  EXPECT_EQ(7, t.length);
  std::string data;
  // The first record already holds data behind the int and the token, so the reader is handed over
  // to go on from its current position.
  ASSERT_TRUE(p.receive_data(data, &r));
  EXPECT_EQ("page-me", data);
  // Missing item, missing cache: one int 0.
  for (const char* cache : {"web", "nosuch", "off"}) {
    RawClient q;
    ASSERT_TRUE(q.connect_tcp(d_->port()));
    q.put_int(wire::Page).put_string(cache).put_bytes("absent");
    ASSERT_TRUE(q.send());
    int32_t v = -1;
    // The client gets the same answer in all three cases and cannot tell a missing item from a
    // missing or inactive cache.
    ASSERT_TRUE(q.read_int_record(v));
    EXPECT_EQ(0, v) << cache;
  }
}

TEST_F(SessionTest, SessionLogLinesHaveTheirFormat) {
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("fmt", "abc"));
  ASSERT_TRUE(s_.end());
  // The close line is the last one the daemon writes for this item (the log is
  // shared with the other tests: wait for this item's own line).
  ASSERT_TRUE(d_->wait_log("(web       ) key(fmt)\n"));
  std::string log = d_->log();
  const char* patterns[] = {
      "%TInitialize [T]: (%n) (web       ) Initializing transaction stream.",
      "%TTransaction[T]: (%n) (web       ) Dispatching CacheOpenData command",
      "%TOpen(WO)   [O]: (%n) (web       ) key(fmt) key_len(3), returns(CacheFound) len(3)",
      "%TWrite      [W]: (%n) (web       ) key(fmt) requested(3)",
      "%TWrite      [W]: (%n) (web       ) key(fmt) received(3)",
      "%TClose      [C]: (%n) (web       ) key(fmt)",
  };
  // At least one, not exactly one: other tests in the shared log can write lines that match the
  // general patterns.
  for (const char* p : patterns) EXPECT_LE(1, count_lines(log, p)) << p;
}

TEST_F(SessionTest, TransactionLogLines) {
  ASSERT_EQ(0, s_.init("web"));
  ASSERT_TRUE(s_.put("tl", "abcd"));
  std::string got;
  bool refused;
  // The key was never opened, so this read is refused. It is made only for the "Failed:" line
  // expected below, which carries no key.
  s_.read("tlx", 1, got, &refused);
  ASSERT_TRUE(s_.term());
  ASSERT_EQ(0, s_.init("web"));  // a round trip after the term: its line is written
  auto has = [&](const std::string& line) {
    return eventually([&] { return d_->dir().read("web.tran").find(line) != std::string::npos; },
                      "\"" + line + "\" in the transaction log");
  };
  EXPECT_TRUE(has(" CacheInit                           1\n"));
  // The number after the key is the count of bytes written, 4 for "abcd".
  EXPECT_TRUE(has(" CacheWrite                          tl 4\n"));
  EXPECT_TRUE(has(" CacheClose                          tl 0\n"));
  EXPECT_TRUE(has(" CacheTerm                           \n"));
  EXPECT_TRUE(has(" Failed:    CacheRead                          \n"));
}

}  // namespace
