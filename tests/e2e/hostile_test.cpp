// Hostile and broken input against the real corvaned: absurd lengths, values out of
// range, records cut short and clients that vanish mid-transfer. After each case
// the daemon must still be alive, serve a healthy client, and not have grown by
// anything like what the lengths claimed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    ASSERT_TRUE(d_->start(d_->memory_cache("web", true) + d_->disk_cache("disk"),
                          "  connection-timeout = 5\n"))
        << d_->log();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(0, d_->stop());
    delete d_;
  }

  // A healthy client is served completely.
  void ExpectHealthy() {
    ASSERT_TRUE(d_->running());
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d_->port()));
    RawSession s(c);
    ASSERT_EQ(1, s.init("web"));
    ASSERT_TRUE(s.put("healthy", "still here"));
    std::string got;
    ASSERT_TRUE(s.get("healthy", got));
    EXPECT_EQ("still here", got);
  }

  // A client bound to `cache` that then sends `bytes` raw and closes (or, with
  // linger, waits for the daemon to close the connection).
  static void Bound(const std::string& cache, const std::function<void(RawClient&)>& attack) {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d_->port()));
    RawSession s(c);
    ASSERT_EQ(cache == "web" ? 1 : 0, s.init(cache));
    attack(c);
  }

  static TestDaemon* d_;
};
TestDaemon* HostileTest::d_ = nullptr;

TEST_F(HostileTest, HugeLengthsAllocateNothing) {
  long before = rss_kb(d_->pid());
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
  } cases[] = {
      {"fragment header claims 2 GB",
       [](RawClient& c) {
         const uint8_t h[] = {0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 1};
         c.send_raw(h, sizeof h);
       }},
      {"cache name claims 2 GB",
       [](RawClient& c) {
         c.put_int(1).put_int(0x7fffffff).put_int(0x7fffffff).put_opaque("abcd", 4);
         c.send();
       }},
      {"page key claims 2 GB",
       [](RawClient& c) {
         c.put_int(wire::Page).put_string("web").put_int(0x7fffffff).put_opaque("abcd", 4);
         c.send();
       }},
  };
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d_->port()));
    k.send(c);
    c.close();  // vanish with the claim unfulfilled
    ExpectHealthy();
  }
  Bound("web", [](RawClient& c) {
    // Token whose key claims 2 GB.
    c.put_int(wire::Open).put_int(0x7fffffff).put_opaque("abcd", 4);
    c.send();
    EXPECT_TRUE(c.wait_closed());
  });
  Bound("web", [](RawClient& c) {
    // Dependency with a key claiming 1 GB, then the record cut short.
    c.put_int(wire::AddDep).put_int(1 << 30).put_opaque("abcd", 4);
    c.send();
  });
  Bound("web", [](RawClient& c) {
    // Write opens announcing absurd sizes are refused by the budgets.
    RawSession s(c);
    RecordReader::Token t;
    for (int length : {0x7fffffff, -5, 1 << 30}) {
      ASSERT_TRUE(s.open("big" + std::to_string(length), wire::WO, length, t));
      EXPECT_EQ(wire::No, t.result) << length;
    }
  });
  ExpectHealthy();
  long after = rss_kb(d_->pid());
  if (before > 0 && after > 0) {
    EXPECT_LT(after - before, 64 * 1024) << before << " -> " << after;
  }
}

// Names and keys longer than 1 MiB are refused as they are read, even when every
// byte is sent: the session (or connection) ends without a reply.
TEST_F(HostileTest, OverlongNamesAndKeysEndTheConnection) {
  const std::string big((1 << 20) + 1, 'n');
  struct Case {
    const char* name;
    bool bound;  // sent inside a session on "web"; else at connection level
    std::function<void(RawClient&)> build;
  } cases[] = {
      {"cache name", false, [&](RawClient& c) { c.put_int(wire::Init).put_string(big); }},
      {"query cache name", false, [&](RawClient& c) { c.put_int(wire::Query).put_string(big); }},
      {"record name", true,
       [&](RawClient& c) { c.put_int(wire::Invalidate).put_string(big).put_int(0); }},
      {"dependency record name", true,
       [&](RawClient& c) { c.put_int(wire::AddDep).put_bytes("k").put_string(big); }},
      {"dependency key", true,
       [&](RawClient& c) { c.put_int(wire::AddDep).put_bytes(big).put_string("rec"); }},
      {"query key", true, [&](RawClient& c) { c.put_int(wire::QueryUrl).put_bytes(big); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d_->port()));
    if (k.bound) {
      RawSession s(c);
      ASSERT_EQ(1, s.init("web"));
    }
    k.build(c);
    // The daemon may close while the bytes are still on their way.
    bool sent = c.send();
    std::vector<uint8_t> reply;
    EXPECT_FALSE(sent && c.read_record(reply)) << "a reply of " << reply.size() << " bytes";
  }
  ExpectHealthy();
}

TEST_F(HostileTest, OutOfRangeTokenFieldsEndTheSession) {
  struct Case {
    int result;
    int disposition;
  } cases[] = {{10, 0}, {-1, 0}, {0, 5}, {0, -1}};
  for (const Case& k : cases) {
    Bound("web", [&](RawClient& c) {
      c.put_int(wire::Open).put_bytes("key").put_int(1).put_int(0).put_int(0).put_int(0);
      c.put_int(k.result).put_int(k.disposition);
      c.send();
      EXPECT_TRUE(c.wait_closed()) << k.result << "," << k.disposition;
    });
  }
  EXPECT_TRUE(d_->wait_log("Cannot receive token. errno = ", 4));
  ExpectHealthy();
}

TEST_F(HostileTest, BrokenTransfers) {
  // The client vanishes after the write was accepted, in the middle of a chunk.
  Bound("disk", [](RawClient& c) {
    RawSession s(c);
    RecordReader::Token t;
    ASSERT_TRUE(s.open("cut", wire::WO, 100000, t));
    ASSERT_EQ(wire::Found, t.result);
    c.put_int(wire::Write).put_token("cut", wire::WO, 100000).send();
    int32_t ok = 0;
    ASSERT_TRUE(c.read_int_record(ok));
    ASSERT_EQ(1, ok);
    c.put_int(32760).put_opaque(std::string(1000, 'x').data(), 1000);
    std::vector<uint8_t> partial = c.record();
    c.send_raw(partial.data(), partial.size() - 8);  // a fragment cut short
  });
  // A chunk that claims more than the record holds, a negative chunk length.
  Bound("web", [](RawClient& c) {
    RawSession s(c);
    RecordReader::Token t;
    ASSERT_TRUE(s.open("neg", wire::WO, 10, t));
    c.put_int(wire::Write).put_token("neg", wire::WO, 10).send();
    int32_t ok = 0;
    ASSERT_TRUE(c.read_int_record(ok));
    c.put_int(-7).send();
    c.wait_closed(2000);
  });
  // A chunk longer than the largest chunk: the daemon keeps what fits.
  Bound("web", [](RawClient& c) {
    RawSession s(c);
    RecordReader::Token t;
    ASSERT_TRUE(s.open("long", wire::WO, 40000, t));
    c.put_int(wire::Write).put_token("long", wire::WO, 40000).send();
    int32_t ok = 0;
    ASSERT_TRUE(c.read_int_record(ok));
    std::string data(40000, 'y');
    c.put_int(40000).put_opaque(data.data(), data.size()).send();
    int32_t kept = -1;
    ASSERT_TRUE(c.read_int_record(kept));
    EXPECT_LE(kept, 40000);
    EXPECT_GE(kept, 0);
  });
  // The client stops acknowledging in the middle of a read.
  Bound("disk", [](RawClient& c) {
    RawSession s(c);
    ASSERT_TRUE(s.put("readcut", std::string(100000, 'r')));
    RecordReader::Token t;
    ASSERT_TRUE(s.open("readcut", wire::RO, 0, t));
    c.put_int(wire::Read).put_token("readcut", wire::RO).put_int(0x7fffffff).send();
    int32_t ok = 0;
    ASSERT_TRUE(c.read_int_record(ok));
    std::vector<uint8_t> chunk;
    ASSERT_TRUE(c.read_record(chunk));  // first chunk, never acknowledged
  });
  EXPECT_TRUE(d_->wait_log("Cannot receive command from client.  errno", 4)) << d_->log();
  ExpectHealthy();
}

TEST_F(HostileTest, SilentClientIsDisconnectedAfterTheTimeout) {
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d_->port()));
  EXPECT_TRUE(c.wait_closed(20000));
  EXPECT_TRUE(d_->wait_log("Cannot receive command from client\n"));
  ExpectHealthy();
}

}  // namespace
