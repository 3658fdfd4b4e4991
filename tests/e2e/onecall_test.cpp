// The one-round-trip commands against the real corvaned: CacheVersion, CacheGet,
// CachePut and CacheGetMany through the client library and byte by byte; refusals,
// locks, expiry, budgets, hostile lengths, a writer that vanishes in the middle of its
// bytes (in both exchanges), a full disk, and the fallback to the standard exchange
// against a daemon that offers only that.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/Programs.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

constexpr int kVersion = 2, kGet = 11, kPut = 12, kGetMany = 13;

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

class OneCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    std::string caches =
        d_->memory_cache(
            "mem", false,
            "  tran-log = " + d_->dir().file("mem.tran") + "\n  tran-logging = yes\n") +
        d_->disk_cache("disk", false,
                       "  tran-log = " + d_->dir().file("disk.tran") + "\n  tran-logging = yes\n") +
        d_->memory_cache("old", false, "  lifetime = 0\n  check-expiration = 3600\n") +
        d_->memory_cache("off", false, "  caching = no\n");
    ASSERT_TRUE(d_->start(caches, "  trace-flags = D_ALL\n")) << d_->stderr_text() << d_->log();
    ASSERT_EQ(1, admin_deactivate(d_->port(), "off"));
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(0, d_->stop());
    delete d_;
  }

  static CacheHandle* bind(const char* cache) {
    return CacheInit("127.0.0.1", d_->port(), cache, 10);
  }

  // One raw session on the cache, bound.
  void raw_bind(RawClient& c, const char* cache) {
    ASSERT_TRUE(c.connect_tcp(d_->port()));
    RawSession s(c);
    ASSERT_EQ(0, s.init(cache));
  }

  // A library get of the whole item (up to 2 MiB); the result, data filled.
  static int get(CacheHandle* h, const std::string& key, std::string& data) {
    std::vector<char> buffer(2 << 20);
    int length = 0;
    int result = CacheGet(h, key.data(), static_cast<int>(key.size()), buffer.data(),
                          static_cast<int>(buffer.size()), &length);
    data.assign(buffer.data(), result == CacheFound || result == CacheExpired ? length : 0);
    return result;
  }
  static int put(CacheHandle* h, const std::string& key, const std::string& data,
                 int disposition = CacheWO, int* stored = nullptr) {
    int ignored = 0;
    return CachePut(h, key.data(), static_cast<int>(key.size()), data.data(),
                    static_cast<int>(data.size()), disposition, stored ? stored : &ignored);
  }

  static TestDaemon* d_;
};
TestDaemon* OneCallTest::d_ = nullptr;

TEST_F(OneCallTest, VersionAnswersAndTheConnectionGoesOn) {
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d_->port()));
  c.put_int(kVersion);
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0, 0, 4, 0, 0, 0, 2}), c.record());
  ASSERT_TRUE(c.send());
  int version = 0;
  ASSERT_TRUE(c.read_int_record(version));
  EXPECT_EQ(1, version);
  RawSession s(c);
  EXPECT_EQ(0, s.init("mem"));  // the same connection binds afterwards
}

TEST_F(OneCallTest, PutAndGetRoundTripInBothStores) {
  struct Case {
    const char* cache;
    size_t size;
  } cases[] = {{"mem", 1},     {"mem", 100}, {"mem", 32760},  {"mem", 32761},
               {"mem", 65535}, {"disk", 3},  {"disk", 70000}, {"disk", (1 << 20) - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cache) + " " + std::to_string(c.size));
    CacheHandle* h = bind(c.cache);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, CacheOneCallOffered(h));
    std::string key = "item" + std::to_string(c.size);
    std::string value = pattern(c.size, 'a');
    int stored = -1;
    EXPECT_EQ(CacheFound, put(h, key, value, CacheWO, &stored));
    EXPECT_EQ(static_cast<int>(c.size), stored);
    std::string back;
    EXPECT_EQ(CacheFound, get(h, key, back));
    EXPECT_TRUE(back == value) << back.size();
    // The standard exchange reads the same bytes.
    RawClient rc;
    raw_bind(rc, c.cache);
    RawSession rs(rc);
    std::string standard;
    ASSERT_TRUE(rs.get(key, standard));
    EXPECT_TRUE(standard == value) << standard.size();
    CacheExit(h);
  }
}

TEST_F(OneCallTest, MissesRefusalsAndShortBuffers) {
  CacheHandle* h = bind("mem");
  ASSERT_NE(nullptr, h);
  std::string data;
  EXPECT_EQ(CacheNo, get(h, "absent", data));
  ASSERT_EQ(CacheFound, put(h, "ten", "0123456789"));
  char small[4];
  int length = 0;
  EXPECT_EQ(CacheTooLong, CacheGet(h, "ten", 3, small, sizeof small, &length));
  EXPECT_EQ(10, length);
  EXPECT_EQ("0123", std::string(small, 4));
  // Too long for the cache (datum-memory-limit 64K): refused, and the old item is
  // gone as with a standard write open; the session goes on after the dropped bytes.
  ASSERT_EQ(CacheFound, put(h, "big", "old"));
  int stored = -1;
  EXPECT_EQ(CacheNo, put(h, "big", pattern(200000, 'x'), CacheWO, &stored));
  EXPECT_EQ(0, stored);
  EXPECT_EQ(CacheNo, get(h, "big", data));
  // CacheWOQ stores only a new key.
  EXPECT_EQ(CacheFound, put(h, "ten", "other", CacheWOQ, &stored));
  EXPECT_EQ(0, stored);
  EXPECT_EQ(CacheFound, get(h, "ten", data));
  EXPECT_EQ("0123456789", data);
  EXPECT_EQ(CacheFound, put(h, "fresh", "new", CacheWOQ, &stored));
  EXPECT_EQ(3, stored);
  // Bad arguments are refused before anything is sent.
  EXPECT_EQ(CacheNo, CachePut(h, "k", 1, "x", 0, CacheWO, &stored));
  EXPECT_EQ(CacheNo, CachePut(h, "k", 1, "x", 1, CacheRO, &stored));
  EXPECT_EQ(CacheNo, CacheGet(h, "k", 0, small, 4, &length));
  CacheExit(h);
  // An inactive cache: nothing served.
  RawClient rc;
  ASSERT_TRUE(rc.connect_tcp(d_->port()));
  RawSession rs(rc);
  EXPECT_EQ(3, rs.init("off"));
}

TEST_F(OneCallTest, BudgetExceededIsRefusedAndTheSessionGoesOn) {
  // The disk cache's fs-size is 4MB, its items below 1MB: five of 900K do not all fit
  // at once; older ones make room (LRU), and a whole-budget item is refused.
  CacheHandle* h = bind("disk");
  ASSERT_NE(nullptr, h);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(CacheFound, put(h, "b" + std::to_string(i), pattern(900000, 'b')));
  std::string data;
  EXPECT_EQ(CacheNo, get(h, "b0", data));
  EXPECT_EQ(CacheFound, get(h, "b4", data));
  EXPECT_EQ(CacheNo, put(h, "whole", pattern(1 << 20, 'w')));
  EXPECT_EQ(CacheFound, put(h, "after", "still serving"));
  EXPECT_EQ(CacheFound, get(h, "after", data));
  EXPECT_EQ("still serving", data);
  CacheExit(h);
}

TEST_F(OneCallTest, GetManyAnswersEveryKeyInOrder) {
  CacheHandle* h = bind("disk");
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(CacheFound, put(h, "m1", "one"));
  ASSERT_EQ(CacheFound, put(h, "m3", pattern(50000, 'm')));  // on disk
  std::vector<std::string> keys = {"m1", "m2", "m3", "m1"};
  std::vector<int> sizes = {16, 16, 60000, 2};
  std::vector<std::vector<char>> buffers;
  std::vector<const void*> kp;
  std::vector<int> kl;
  std::vector<void*> bp;
  for (size_t i = 0; i < keys.size(); ++i) {
    buffers.emplace_back(sizes[i]);
    kp.push_back(keys[i].data());
    kl.push_back(static_cast<int>(keys[i].size()));
    bp.push_back(buffers.back().data());
  }
  std::vector<int> lengths(keys.size(), -1), results(keys.size(), -1);
  ASSERT_EQ(4, CacheGetMany(h, 4, kp.data(), kl.data(), bp.data(), sizes.data(), lengths.data(),
                            results.data()));
  EXPECT_EQ((std::vector<int>{CacheFound, CacheNo, CacheFound, CacheTooLong}), results);
  EXPECT_EQ((std::vector<int>{3, 0, 50000, 3}), lengths);
  EXPECT_EQ("one", std::string(buffers[0].data(), 3));
  EXPECT_TRUE(std::string(buffers[2].data(), 50000) == pattern(50000, 'm'));
  EXPECT_EQ(0, CacheGetMany(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  CacheExit(h);
}

TEST_F(OneCallTest, ExpiredItemsComeWithTheirBytes) {
  CacheHandle* h = bind("old");
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(CacheFound, put(h, "stale", "bytes"));
  // Lifetime 0: the item has expired once a second has passed since its last open.
  std::string data;
  ASSERT_TRUE(eventually([&] { return get(h, "stale", data) == CacheExpired; }, "expired"));
  EXPECT_EQ("bytes", data);
  CacheExit(h);
}

TEST_F(OneCallTest, AnItemOpenInTheSessionIsLockedAndAWriterIsWaitedFor) {
  CacheHandle* h = bind("mem");
  ASSERT_NE(nullptr, h);
  ClientToken* t = CacheNewBufferToken("held", 4, const_cast<char*>("12345"), 5, 5);
  ASSERT_EQ(CacheFound, CacheOpen(t, h, CacheWO));
  std::string data;
  EXPECT_EQ(CacheLocked, get(h, "held", data));
  EXPECT_EQ(CacheLocked, put(h, "held", "other"));
  ASSERT_EQ(5, CacheWrite(t));
  // Another session's get waits for the writer and reads its whole item.
  int otherResult = -1;
  std::string otherData;
  std::thread reader([&] {
    CacheHandle* r = bind("mem");
    if (r == nullptr) return;
    otherResult = get(r, "held", otherData);
    CacheExit(r);
  });
  CacheCloseData(t);
  CacheFreeToken(t);
  reader.join();
  EXPECT_EQ(CacheFound, otherResult);
  EXPECT_EQ("12345", otherData);
  EXPECT_EQ(CacheFound, get(h, "held", data));
  CacheExit(h);
}

// A put whose bytes stop coming: the item is purged, in the log and the transaction
// log, and the key reads as absent (not as a short item).
TEST_F(OneCallTest, AWriterThatVanishesMidStreamLeavesNoItem) {
  for (const char* cache : {"mem", "disk"}) {
    SCOPED_TRACE(cache);
    CacheHandle* h = bind(cache);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(CacheFound, put(h, "cut", "previous"));
    int before = count_of(d_->log(), "transfer cut after");
    {
      RawClient c;
      raw_bind(c, cache);
      // One record claiming 60000 data bytes of which 20000 are sent.
      c.put_int(kPut).put_token("cut", wire::WO, 60000).put_int(60000);
      std::vector<uint8_t> rec = c.record();
      uint32_t body = static_cast<uint32_t>(rec.size() - 4 + 60000);
      rec[0] = static_cast<uint8_t>(0x80 | (body >> 24));
      rec[1] = static_cast<uint8_t>(body >> 16);
      rec[2] = static_cast<uint8_t>(body >> 8);
      rec[3] = static_cast<uint8_t>(body);
      std::string partial = pattern(20000, 'c');
      rec.insert(rec.end(), partial.begin(), partial.end());
      ASSERT_TRUE(c.send_raw(rec.data(), rec.size()));
      c.close();
    }
    ASSERT_TRUE(d_->wait_log("transfer cut after", before + 1));
    std::string data;
    EXPECT_EQ(CacheNo, get(h, "cut", data)) << data.size();
    EXPECT_NE(std::string::npos,
              d_->dir().read(std::string(cache) + ".tran").find("CachePurge_truncated"));
    CacheExit(h);
  }
}

TEST_F(OneCallTest, StandardWritersCutOrEndingEarly) {
  for (const char* cache : {"mem", "disk"}) {
    SCOPED_TRACE(cache);
    int before = count_of(d_->log(), "transfer cut after");
    {
      // Cut: a chunk record that never completes, then the connection goes.
      RawClient c;
      raw_bind(c, cache);
      RawSession s(c);
      RecordReader::Token t;
      ASSERT_TRUE(s.open("std", wire::WO, 50000, t));
      ASSERT_EQ(wire::Found, t.result);
      c.put_int(wire::Write).put_token("std", wire::WO, 50000);
      ASSERT_TRUE(c.send());
      int accepted = 0;
      ASSERT_TRUE(c.read_int_record(accepted));
      ASSERT_EQ(1, accepted);
      std::string first = pattern(32760, 's');
      ASSERT_TRUE(c.put_int(32760).put_opaque(first.data(), first.size()).send());
      int ack = 0;
      ASSERT_TRUE(c.read_int_record(ack));
      ASSERT_EQ(32760, ack);
      const uint8_t header[] = {0x80, 0, 0x40, 0x04, 0, 0, 0x40, 0};  // chunk of 16384
      ASSERT_TRUE(c.send_raw(header, sizeof header));
      c.close();
    }
    ASSERT_TRUE(d_->wait_log("transfer cut after", before + 1));
    CacheHandle* h = bind(cache);
    ASSERT_NE(nullptr, h);
    std::string data;
    EXPECT_EQ(CacheNo, get(h, "std", data)) << data.size();
    {
      // A writer that ends its transfer itself after fewer bytes keeps them.
      RawClient c;
      raw_bind(c, cache);
      RawSession s(c);
      RecordReader::Token t;
      ASSERT_TRUE(s.open("early", wire::WO, 50000, t));
      ASSERT_EQ(20000, s.write("early", pattern(20000, 'e')));
      ASSERT_TRUE(s.close("early"));
      ASSERT_TRUE(s.end());
    }
    ASSERT_TRUE(eventually([&] { return get(h, "early", data) == CacheFound; }, "early kept"));
    EXPECT_TRUE(data == pattern(20000, 'e')) << data.size();
    EXPECT_EQ(before + 1, count_of(d_->log(), "transfer cut after"));
    CacheExit(h);
  }
}

// Requests whose lengths or counts are hostile end the session without a reply; the
// daemon goes on serving.
TEST_F(OneCallTest, HostileLengthsEndTheSession) {
  struct Case {
    const char* what;
    std::vector<int> ints;  // after the code
  } cases[] = {
      {"put of a negative size", {3, 0x61626300, 0, 0, 0, 0, 0, 1, -1}},
      {"put claiming 2 GiB that never come", {3, 0x61626300, 0, 0, 0, 0, 0, 1, 0x7fffffff}},
      {"get of a key over 1 MiB", {(1 << 20) + 1}},
      {"get-many of a negative count", {-1}},
      {"get-many of too many keys", {(1 << 16) + 1}},
      {"get-many of a key over 1 MiB", {1, (1 << 21)}},
  };
  int codes[] = {kPut, kPut, kGet, kGetMany, kGetMany, kGetMany};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    RawClient c;
    raw_bind(c, "mem");
    c.put_int(codes[i]);
    for (int v : cases[i].ints) c.put_int(v);
    ASSERT_TRUE(c.send());
    // A claim of bytes that never come is cut by closing our side.
    if (i == 1) ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.wait_closed());
  }
  // A get asking for fewer bytes than the item has, or for none (max < 0): the token
  // tells the size, the reply carries what was asked.
  CacheHandle* h = bind("mem");
  ASSERT_EQ(CacheFound, put(h, "abc", "abcdefgh"));
  CacheExit(h);
  for (int max : {-5, 0, 3, 100}) {
    RawClient c;
    raw_bind(c, "mem");
    c.put_int(kGet).put_token("abc", wire::RO).put_int(max);
    ASSERT_TRUE(c.send());
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.read_record(body));
    RecordReader r(body);
    RecordReader::Token t;
    ASSERT_TRUE(r.get_token(t));
    EXPECT_EQ(wire::Found, t.result);
    EXPECT_EQ(8, t.length);
    int n = r.get_int();
    std::string bytes;
    ASSERT_TRUE(r.get_opaque(bytes, static_cast<size_t>(n)));
    EXPECT_EQ(std::string("abcdefgh").substr(0, max < 0 ? 0 : std::min(max, 8)), bytes);
    EXPECT_EQ(0u, r.remaining());
  }
  // A put whose token length disagrees with its byte count: the count is the size.
  {
    RawClient c;
    raw_bind(c, "mem");
    c.put_int(kPut).put_token("len", wire::WO, 1000).put_int(5).put_opaque("12345", 5);
    ASSERT_TRUE(c.send());
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.read_record(body));
    RecordReader r(body);
    RecordReader::Token t;
    ASSERT_TRUE(r.get_token(t));
    EXPECT_EQ(wire::Found, t.result);
    EXPECT_EQ(5, r.get_int());
  }
  CacheHandle* after = bind("mem");
  ASSERT_NE(nullptr, after);
  std::string data;
  EXPECT_EQ(CacheFound, get(after, "len", data));
  EXPECT_EQ("12345", data);
  CacheExit(after);
}

TEST(OneCallFallback, ADaemonWithoutTheExtensionIsServedByTheStandardExchange) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("mem") + d.disk_cache("disk"), "", {"-standard-only"}))
      << d.stderr_text() << d.log();
  {
    // The probe is an unknown code: the daemon closes the connection.
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    ASSERT_TRUE(c.put_int(kVersion).send());
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(d.wait_log("Got unknown command (2)"));
  }
  for (const char* cache : {"mem", "disk"}) {
    SCOPED_TRACE(cache);
    CacheHandle* h = CacheInit("127.0.0.1", d.port(), cache, 10);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, CacheOneCallOffered(h));
    std::string value = pattern(40000, 'f');
    int stored = 0;
    EXPECT_EQ(CacheFound,
              CachePut(h, "k", 1, value.data(), static_cast<int>(value.size()), CacheWO, &stored));
    EXPECT_EQ(40000, stored);
    EXPECT_EQ(CacheFound, CachePut(h, "k", 1, "x", 1, CacheWOQ, &stored));
    EXPECT_EQ(0, stored);
    std::vector<char> buffer(50000);
    int length = 0;
    EXPECT_EQ(CacheFound, CacheGet(h, "k", 1, buffer.data(), 50000, &length));
    EXPECT_EQ(40000, length);
    EXPECT_TRUE(std::string(buffer.data(), 40000) == value);
    EXPECT_EQ(CacheTooLong, CacheGet(h, "k", 1, buffer.data(), 10, &length));
    EXPECT_EQ(40000, length);
    const void* keys[] = {"k", "none"};
    int keyLengths[] = {1, 4};
    char small[8];
    void* buffers[] = {buffer.data(), small};
    int sizes[] = {50000, 8};
    int lengths[2], results[2];
    ASSERT_EQ(2, CacheGetMany(h, 2, keys, keyLengths, buffers, sizes, lengths, results));
    EXPECT_EQ(CacheFound, results[0]);
    EXPECT_EQ(40000, lengths[0]);
    EXPECT_EQ(CacheNo, results[1]);
    // The handle's own session was never disturbed by the probe.
    EXPECT_EQ(CacheFound, CacheGet(h, "k", 1, buffer.data(), 50000, &length));
    CacheExit(h);
  }
  {
    // The session codes are unknown too.
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    RawSession s(c);
    ASSERT_EQ(0, s.init("mem"));
    ASSERT_TRUE(c.put_int(kGet).put_token("k", wire::RO).put_int(10).send());
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_EQ(0, d.stop());
}

// A disk item whose file cannot grow (the process's file-size limit stands in for a
// full disk): both exchanges answer the short count, the session goes on, the item
// is purged and the disk gauge comes back to what it was.
TEST(OneCallDiskFull, AFailedDiskWriteIsShortPurgedAndTheSessionGoesOn) {
  TestDaemon d;
  d.set_file_size_limit(100000);
  ASSERT_TRUE(d.start(d.disk_cache(
      "disk", false, "  tran-log = " + d.dir().file("disk.tran") + "\n  tran-logging = yes\n")))
      << d.stderr_text() << d.log();
  CacheHandle* h = CacheInit("127.0.0.1", d.port(), "disk", 10);
  ASSERT_NE(nullptr, h);
  std::string small = pattern(5000, 's');
  int stored = 0;
  ASSERT_EQ(CacheFound, CachePut(h, "ok", 2, small.data(), 5000, CacheWO, &stored));
  auto disk_used = [&] {
    RawClient c;
    if (!c.connect_tcp(d.port())) return -1;
    c.put_int(wire::Query).put_string("disk");
    std::vector<uint8_t> body;
    if (!c.send() || !c.read_record(body)) return -1;
    RecordReader r(body);
    int v[10];
    for (int& x : v) x = r.get_int();
    return v[7];
  };
  int usedBefore = disk_used();
  ASSERT_EQ(5000, usedBefore);
  std::string big = pattern(300000, 'b');
  EXPECT_EQ(CacheNo, CachePut(h, "big", 3, big.data(), 300000, CacheWO, &stored));
  EXPECT_EQ(0, stored);
  EXPECT_TRUE(d.wait_log("Cannot write data. errno = 27"));
  {
    // The standard exchange: the total is short and the session answers afterwards.
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    RawSession s(c);
    ASSERT_EQ(0, s.init("disk"));
    RecordReader::Token t;
    ASSERT_TRUE(s.open("std", wire::WO, 300000, t));
    ASSERT_EQ(wire::Found, t.result);
    long total = s.write("std", big);
    EXPECT_GE(total, 0);
    EXPECT_LT(total, 300000);
    ASSERT_TRUE(s.close("std"));
    std::string data;
    EXPECT_FALSE(s.get("std", data)) << data.size();
    EXPECT_TRUE(s.get("ok", data));
    EXPECT_TRUE(data == small);
  }
  EXPECT_EQ(2, count_of(d.log(), "transfer cut after"));
  EXPECT_EQ(2, count_of(d.dir().read("disk.tran"), "CachePurge_truncated"));
  EXPECT_TRUE(eventually([&] { return disk_used() == usedBefore; }, "disk gauge back"));
  std::vector<char> buffer(6000);
  int length = 0;
  EXPECT_EQ(CacheFound, CacheGet(h, "ok", 2, buffer.data(), 6000, &length));
  CacheExit(h);
  EXPECT_EQ(0, d.stop());
}

}  // namespace

// corvanectl get and put, and corvane-bench's exchanges and load, against daemons
// with and without the one-round-trip commands.
namespace {

const std::string kCtl = std::string(CORVANE_TOOLS_DIR) + "/corvanectl";
const std::string kBench = std::string(CORVANE_TOOLS_DIR) + "/corvane-bench";

RunResult ctl(const TestDaemon& d, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"-s", d.local_name(), "-t", "20"});
  return run_program(kCtl, args, input);
}

RunResult bench(const TestDaemon& d, std::vector<std::string> args) {
  args.insert(args.begin(), {"-p", std::to_string(d.port()), "-c", "mem", "-q", "--no-floor"});
  return run_program(kBench, args);
}

TEST(OneCallTools, ControlAndBenchUseTheExchangeTheDaemonOffers) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "standard only");
    TestDaemon d;
    std::vector<std::string> args;
    if (!offered) args.push_back("-standard-only");
    ASSERT_TRUE(d.start(d.memory_cache("mem", false, "  mem-size = 8MB\n"),
                        "  trace-flags = D_ALL\n", args))
        << d.stderr_text() << d.log();
    std::string value = pattern(50000, 'z');
    RunResult put = ctl(d, {"put", "mem", "blob"}, value);
    EXPECT_EQ(0, put.status) << put.err;
    RunResult get = ctl(d, {"get", "mem", "blob"});
    EXPECT_EQ(0, get.status) << get.err;
    EXPECT_TRUE(get.out == value) << get.out.size();
    EXPECT_EQ(4, ctl(d, {"get", "mem", "missing"}).status);
    EXPECT_EQ(offered ? 1 : 0, count_of(d.log(), "key(blob) returns(CacheFound) stored(50000)"));
    EXPECT_EQ(offered ? 1 : 0, count_of(d.log(), "key(blob) returns(CacheFound) sent(50000)"));

    RunResult one = bench(d, {"-x", "one-call", "-n", "2", "-o", "100", "-k", "10", "--json"});
    EXPECT_EQ(offered ? 0 : 3, one.status) << one.err;
    if (offered) { EXPECT_NE(std::string::npos, one.out.find("\"exchange\":\"one-call\"")); }
    RunResult standard = bench(d, {"-x", "standard", "-n", "2", "-o", "100", "-k", "10", "--json"});
    EXPECT_EQ(0, standard.status) << standard.err;
    EXPECT_NE(std::string::npos, standard.out.find("\"exchange\":\"standard\""));
    // A load stores each of its keys once, split between the connections.
    RunResult load = bench(d, {"--load", "-n", "3", "-k", "1000", "--json"});
    EXPECT_EQ(0, load.status) << load.err;
    EXPECT_NE(std::string::npos, load.out.find("\"operations\":1000,\"errors\":0")) << load.out;
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    c.put_int(wire::Query).put_string("mem");
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.send() && c.read_record(body));
    RecordReader r(body);
    int status[10];
    for (int& v : status) v = r.get_int();
    EXPECT_EQ(1000 + 1, status[8]);  // memory items: the load's (the runs' among them), the blob
    EXPECT_EQ(0, d.stop());
  }
}

}  // namespace
