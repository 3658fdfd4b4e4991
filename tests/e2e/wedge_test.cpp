// Sessions that wait for each other's items against the real corvaned: A writes X
// and B writes Y, both keeping them open, then A opens Y and B opens X for reading.
// Each waits for the other's writer. The wait ends with CacheLocked after the
// connection time-out; with no time-out it lasts until a stopper (deactivate,
// CacheExit, SIGTERM) ends it, and the stopper completes. Meanwhile the daemon
// serves new connections.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// One client session bound to a cache.
struct Client {
  RawClient c;
  std::unique_ptr<RawSession> s;
  bool bind(int port, const std::string& cache) {
    if (!c.connect_tcp(port)) return false;
    s = std::make_unique<RawSession>(c);
    return s->init(cache) == 0;  // bound (no dependencies)
  }
  // Writes key and keeps it open (the writer's hold stays).
  bool write_and_hold(const std::string& key, const std::string& data) {
    RecordReader::Token t;
    return s->open(key, wire::WO, static_cast<int>(data.size()), t) && t.result == wire::Found &&
           s->write(key, data) == static_cast<long>(data.size());
  }
  // Sends a read open without waiting for its reply.
  bool ask_read(const std::string& key) {
    return c.put_int(wire::Open).put_token(key, wire::RO).send();
  }
  // The same as a one-round-trip get (code 11: token, int max); its reply also
  // begins with the token.
  bool ask_get(const std::string& key) {
    return c.put_int(11).put_token(key, wire::RO).put_int(1024).send();
  }
  // The reply of that open: its result, or -1 when none came within the time (the
  // connection closed, or nothing arrived).
  int reply(int timeout_ms) {
    std::vector<uint8_t> body;
    if (!c.read_record(body, timeout_ms)) return -1;
    RecordReader r(body);
    RecordReader::Token t;
    return r.get_token(t) ? t.result : -1;
  }
};

// The read opens and read hits of the cache, as its sessions' statistics show them.
bool read_hits(int port, const std::string& cache, int* hits) {
  Client probe;
  if (!probe.bind(port, cache)) return false;
  std::vector<int> counters;
  if (!probe.s->get_stats(false, counters) || counters.size() < 5) return false;
  *hits = counters[4];
  probe.s->end();
  return true;
}

// A new connection is served in full: the cache takes and gives back an item.
void ExpectServed(TestDaemon& d, const std::string& what, const std::string& cache = "other") {
  Client other;
  ASSERT_TRUE(other.bind(d.port(), cache)) << what;
  ASSERT_TRUE(other.s->put("fresh", "served")) << what;
  std::string got;
  ASSERT_TRUE(other.s->get("fresh", got)) << what;
  EXPECT_EQ("served", got) << what;
}

// A and B each hold the item the other then asks to read; `third` (when given)
// joins as a reader of X, with a one-round-trip get. Returns once every reader found its item (and
// so waits, or is about to).
void Wedge(TestDaemon& d, Client& a, Client& b, Client* third) {
  ASSERT_TRUE(a.bind(d.port(), "web"));
  ASSERT_TRUE(b.bind(d.port(), "web"));
  ASSERT_TRUE(a.write_and_hold("X", "written by A"));
  ASSERT_TRUE(b.write_and_hold("Y", "written by B"));
  ASSERT_TRUE(a.ask_read("Y"));
  ASSERT_TRUE(b.ask_read("X"));
  int readers = 2;
  if (third != nullptr) {
    ASSERT_TRUE(third->bind(d.port(), "web"));
    ASSERT_TRUE(third->ask_get("X"));
    ++readers;
  }
  int hits = 0;
  ASSERT_TRUE(eventually([&] { return read_hits(d.port(), "web", &hits) && hits >= readers; },
                         "every reader found its item"));
}

std::string Caches(TestDaemon& d) { return d.memory_cache("web") + d.memory_cache("other"); }

TEST(Wedge, TheConnectionTimeOutEndsTheWaitWithCacheLocked) {
  TestDaemon d;
  ASSERT_TRUE(d.start(Caches(d), "  connection-timeout = 2\n")) << d.log();
  Client a, b;
  Wedge(d, a, b, nullptr);
  ExpectServed(d, "while A and B wait");
  ExpectServed(d, "other keys of the cache while A and B wait", "web");
  EXPECT_EQ(wire::Locked, a.reply(20000));
  EXPECT_EQ(wire::Locked, b.reply(20000));
  // Each still has its own item open; once closed, the other key is readable.
  ASSERT_TRUE(a.s->close("X"));
  ASSERT_TRUE(b.s->close("Y"));
  std::string got;
  ASSERT_TRUE(a.s->get("Y", got));
  EXPECT_EQ("written by B", got);
  ASSERT_TRUE(b.s->get("X", got));
  EXPECT_EQ("written by A", got);
  EXPECT_TRUE(d.log_has("held by another session: gave up after the connection time-out"))
      << d.log();
  EXPECT_EQ(0, d.stop());
}

enum class Stopper { DeactivateThenExit, Exit, Sigterm };

class WedgeWithoutTimeOut : public ::testing::TestWithParam<Stopper> {};

TEST_P(WedgeWithoutTimeOut, TheStopperEndsTheWaitsAndCompletes) {
  const Stopper stopper = GetParam();
  TestDaemon d;
  ASSERT_TRUE(d.start(Caches(d), "  connection-timeout = 0\n")) << d.log();
  Client a, b, third;
  Wedge(d, a, b, &third);
  ExpectServed(d, "while three readers wait");
  ExpectServed(d, "other keys of the cache while three readers wait", "web");
  switch (stopper) {
    case Stopper::DeactivateThenExit: {
      ASSERT_EQ(1, admin_deactivate(d.port(), "web")) << d.log();
      // The waiting sessions were stopped: each gets CacheLocked or its connection
      // ends, and none is left waiting. A reader may also get its item: when the
      // session holding it open is stopped first, its close lets the reader in
      // before the reader's own session is stopped.
      for (Client* c : {&a, &b, &third}) {
        int r = c->reply(20000);
        EXPECT_TRUE(r == wire::Locked || r == wire::Found || r == -1) << r;
        EXPECT_TRUE(c->c.wait_closed(20000));
      }
      ExpectServed(d, "after the deactivate");
      Client late;
      ASSERT_TRUE(late.c.connect_tcp(d.port()));
      EXPECT_EQ(3, RawSession(late.c).init("web"));  // inactive now
      EXPECT_EQ(0, d.stop()) << d.log();
      break;
    }
    case Stopper::Exit: EXPECT_EQ(0, d.stop()) << d.log(); break;
    case Stopper::Sigterm:
      ASSERT_TRUE(d.signal(SIGTERM));
      EXPECT_EQ(0, d.wait_exit(20000)) << d.log();
      break;
  }
  EXPECT_FALSE(d.running());
}

INSTANTIATE_TEST_SUITE_P(Stoppers, WedgeWithoutTimeOut,
                         ::testing::Values(Stopper::DeactivateThenExit, Stopper::Exit,
                                           Stopper::Sigterm),
                         [](const ::testing::TestParamInfo<Stopper>& p) {
                           switch (p.param) {
                             case Stopper::DeactivateThenExit: return "DeactivateThenExit";
                             case Stopper::Exit: return "Exit";
                             case Stopper::Sigterm: return "Sigterm";
                           }
                           return "Unknown";
                         });

}  // namespace
