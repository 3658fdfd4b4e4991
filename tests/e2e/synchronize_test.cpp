// Synchronization against the real corvaned as a careless or hostile client meets it:
// a HandleSynchronize requester that goes silent must not stall the cache, and a
// synchronization of a cache from the daemon itself is refused (by the command and
// by a sync-site at start-up), where it used to deadlock the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

constexpr int kHandleSynchronize = 23;
constexpr int kApiSynchronize = 21;

// A put on a new connection of its own: true when the item was stored.
bool put_on_new_connection(int port, const std::string& key, const std::string& data) {
  RawClient c;
  if (!c.connect_tcp(port)) return false;
  RawSession s(c);
  return s.init("web") == 1 && s.put(key, data);
}

TEST(Synchronize, SilentRequesterStallsNoWriter) {
  TestDaemon d;
  // No connection time-out: the server side would wait for the requester for ever.
  ASSERT_TRUE(d.start(d.memory_cache("web", true), "  connection-timeout = 0\n"));
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(put_on_new_connection(d.port(), key, key));

  // Any client may ask: bind, HandleSynchronize, read the count and the first token,
  // then say nothing.
  RawClient silent;
  ASSERT_TRUE(silent.connect_tcp(d.port()));
  RawSession session(silent);
  ASSERT_EQ(1, session.init("web"));
  ASSERT_TRUE(silent.put_int(kHandleSynchronize).put_int(1).send());
  int count = 0;
  ASSERT_TRUE(silent.read_int_record(count));
  EXPECT_EQ(3, count);
  std::vector<uint8_t> token;
  ASSERT_TRUE(silent.read_record(token));

  // Writers, a purge and a reader of the same cache are served meanwhile.
  auto others = std::async(std::launch::async, [&] {
    RawClient c;
    if (!c.connect_tcp(d.port())) return std::string("no connection");
    RawSession s(c);
    if (s.init("web") != 1) return std::string("no session");
    if (!s.put("new", "written while the requester is silent")) return std::string("put");
    if (!s.purge("b")) return std::string("purge");
    std::string got;
    if (!s.get("new", got)) return std::string("get");
    return got;
  });
  bool served = others.wait_for(kWaitBound) == std::future_status::ready;
  silent.close();  // the requester goes either way, so the daemon can stop
  ASSERT_TRUE(served) << "the cache waited for the silent requester";
  EXPECT_EQ("written while the requester is silent", others.get());
  EXPECT_EQ(0, d.stop());
}

// ApiSynchronize on a bound session: the reply (2: refused).
int api_synchronize(int port, const std::string& site, int peer_port, int type) {
  RawClient c;
  if (!c.connect_tcp(port)) return -1;
  RawSession s(c);
  if (s.init("web") != 1) return -1;
  if (!c.put_int(kApiSynchronize)
           .put_string(site)
           .put_int(peer_port)
           .put_int(1)
           .put_int(1)
           .put_int(type)
           .send())
    return -1;
  int reply = -1;
  return c.read_int_record(reply) ? reply : -1;
}

TEST(Synchronize, WithItselfIsRefusedByTheCommand) {
  ReservedPort own;
  ASSERT_GT(own.port(), 0);
  TestDaemon d;
  d.use_port(own.port());
  ASSERT_TRUE(d.start(d.memory_cache("web", true)));
  ASSERT_TRUE(put_on_new_connection(d.port(), "k", "value"));
  std::string address = non_loopback_address();
  struct Case {
    std::string site;
    int type;
  } cases[] = {
      {"127.0.0.1", 4}, {"localhost", 3}, {"127.0.0.2", 4}, {"127.9.8.7", 3}, {address, 4}};
  int refused = 0;
  for (const Case& c : cases) {
    if (c.site.empty()) continue;  // no address outside 127/8 on this machine
    EXPECT_EQ(2, api_synchronize(d.port(), c.site, d.port(), c.type)) << c.site;
    ++refused;
    EXPECT_TRUE(d.wait_log("Refused synchronization with " + c.site + " port " +
                           std::to_string(d.port()) + ": that is this daemon."))
        << c.site;
  }
  // The cache is neither pending nor stuck: it serves and takes writes.
  ASSERT_TRUE(put_on_new_connection(d.port(), "after", "still served"));
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_EQ(1, s.init("web"));
  std::string got;
  ASSERT_TRUE(s.get("k", got));
  EXPECT_EQ("value", got);
  EXPECT_EQ(refused, count_of(d.log(), "Refused synchronization with"));
  EXPECT_EQ(0, d.stop());
}

TEST(Synchronize, WithItselfIsRefusedAtStartUp) {
  ReservedPort own;
  ASSERT_GT(own.port(), 0);
  TestDaemon d;
  d.use_port(own.port());
  std::string sync =
      "  sync-type = warm\n  sync-site = 127.0.0.1\n  sync-port = " + std::to_string(own.port()) +
      "\n";
  ASSERT_TRUE(d.start(d.memory_cache("web", true, sync)));
  EXPECT_TRUE(d.wait_log("Refused synchronization with 127.0.0.1 port " +
                         std::to_string(own.port()) + ": that is this daemon."));
  // A warm cache would wait for its peer: this one serves at once.
  ASSERT_TRUE(put_on_new_connection(d.port(), "k", "served"));
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_EQ(1, s.init("web"));
  std::string got;
  ASSERT_TRUE(s.get("k", got));
  EXPECT_EQ("served", got);
  EXPECT_FALSE(d.log_has("Initializing cache manager queue"));  // nobody was asked
  EXPECT_EQ(0, d.stop());
}

}  // namespace
