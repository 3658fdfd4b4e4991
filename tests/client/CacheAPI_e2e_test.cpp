// The client library against the real corvaned: binding over TCP and the local
// endpoint, item writes and reads of every token kind, dependencies, queries,
// statistics, switching and page reads. Every test fails when the daemon does not
// start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/CacheAPI.h"
#include "support/Harness.h"

using namespace corvane;

namespace {

// Byte i is the letter (7 * i) mod 26 places after 'A', so the text runs A, H, O, V, C and repeats
// after 26 bytes. A lost or shifted piece shows up as a mismatch unless the shift is a multiple of
// 26.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7) % 26);
  return s;
}

// One daemon serves the whole suite, so items stored by one test are still there for the next. A
// test that needs an exact listing has to clear its cache first.
class ClientE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new TestDaemon;
    // The bool decides what a bind reports and allows: "web" gives status 1 and takes
    // dependencies, while "plain" gives 0 and answers them with CacheNoHashing.
    std::string caches = d_->memory_cache("web", true) + d_->memory_cache("plain", false) +
                         d_->disk_cache("disk", false, "  datum-disk-limit = 1MB\n");
    if (!d_->start(caches)) {
      // The log and stderr text come from the daemon object, so they are copied before it is
      // deleted. The null pointer left behind is what SetUp and TearDownTestSuite test.
      start_failure_ = "log:\n" + d_->log() + "\nstderr:\n" + d_->stderr_text();
      delete d_;
      d_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(0, d_->stop());
      delete d_;
      d_ = nullptr;
    }
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the bodies can use
    // d_ without checking it.
    ASSERT_NE(nullptr, d_) << "corvaned did not start and serve; " << start_failure_;
  }
  CacheHandle* bind(const char* cache) { return CacheInit("127.0.0.1", d_->port(), cache, 10); }

  // Writes data under key with a user-managed buffer token; the daemon's total.
  int put(CacheHandle* h, const std::string& key, const std::string& data) {
    // The token works directly on the caller's bytes, so data has to outlive it; here both end
    // within this call. The cast only satisfies the char* parameter, as the token is opened for
    // writing to the cache.
    ClientToken* t = CacheNewBufferToken(
        key.data(), static_cast<int>(key.size()), const_cast<char*>(data.data()),
        static_cast<int>(data.size()), static_cast<int>(data.size()));
    // Stays -1 when the open is refused, which keeps a refusal apart from a write whose total is
    // 0.
    int stored = -1;
    if (CacheOpen(t, h, CacheWO) == CacheFound) stored = CacheWrite(t);
    CacheClose(t);
    CacheFreeToken(t);
    return stored;
  }
  // Reads the item under key (at most `room` bytes); "<result>" when it cannot be opened.
  std::string get(CacheHandle* h, const std::string& key, int room = 1 << 20) {
    // The default room is 1 << 20 = 1048576 bytes, more than any item stored here. A smaller room
    // cuts the item short.
    std::string buf(static_cast<size_t>(room), '\0');
    ClientToken* t =
        CacheNewBufferToken(key.data(), static_cast<int>(key.size()), buf.data(), room, 0);
    int r = CacheOpen(t, h, CacheRO);
    // A failed open comes back as text, for example "<CacheNo>", so one string comparison checks
    // both the outcome and the content.
    std::string out = "<" + std::string(CacheResultName(r)) + ">";
    if (r == CacheFound) out = buf.substr(0, static_cast<size_t>(CacheRead(t)));
    if (r == CacheFound) CacheClose(t);
    CacheFreeToken(t);
    return out;
  }

  static TestDaemon* d_;
  static std::string start_failure_;
};
TestDaemon* ClientE2E::d_ = nullptr;
std::string ClientE2E::start_failure_;

TEST_F(ClientE2E, BindStatusesOverTcpAndTheLocalEndpoint) {
  CacheHandle* web = bind("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(CacheHandleStatus(web), 1);
  CacheExit(web);
  // Port 1 is only a filler here: the connection is made through the endpoint name passed beside
  // it.
  CacheHandle* local = CacheInit("localhost", 1, d_->local_name().c_str(), "plain", 10);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(CacheHandleStatus(local), 0);
  CacheExit(local);
  // Cleared first, so that the 2 checked below can only come from the refused bind.
  errno = 0;
  EXPECT_EQ(bind("nosuch"), nullptr);
  EXPECT_EQ(errno, 2);

  // A connection made without a cache is bound later by switching to one.
  CacheHandle* conn = CacheConnect("127.0.0.1", d_->port(), nullptr, 10);
  ASSERT_NE(conn, nullptr);
  // The result replaces conn because a failed switch returns null and releases the old handle.
  conn = CacheSwitch(conn, "web");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(CacheHandleStatus(conn), 1);
  EXPECT_EQ(CacheClear(conn), 1);
  CacheExit(conn);
}

TEST_F(ClientE2E, WriteAndReadEveryTokenKind) {
  CacheHandle* h = bind("plain");
  ASSERT_NE(h, nullptr);
  std::string big = pattern(50000);
  EXPECT_EQ(put(h, "buffer", big), 50000);
  EXPECT_TRUE(get(h, "buffer") == big);
  // With room for 100 bytes the read returns the first 100 of 50000. The miss that follows on the
  // same handle shows that the unread rest does not disturb the next reply.
  EXPECT_EQ(get(h, "buffer", 100), big.substr(0, 100));
  EXPECT_EQ(get(h, "missing"), "<CacheNo>");

  // Buffered writer: 40000 bytes in one append, the rest at close.
  int result = -1;
  ClientToken* w = CacheOpenBuffered(h, "buffered", 8, 40000, CacheWO, &result);
  ASSERT_NE(w, nullptr);
  std::string data = pattern(40000);
  EXPECT_EQ(CacheAppend(w, data.data(), 40000), 40000);
  CacheClose(w);
  CacheFreeToken(w);
  EXPECT_TRUE(get(h, "buffered") == data);

  // Files both ways.
  TempDir dir;
  dir.write("in", pattern(60000));
  EXPECT_EQ(CacheFileTransfer(h, "file", 4, dir.file("in").c_str(), CacheWO, &result), 60000);
  EXPECT_EQ(result, CacheFound);
  EXPECT_EQ(CacheFileTransfer(h, "file", 4, dir.file("out").c_str(), CacheRO, &result), 60000);
  EXPECT_TRUE(dir.read("out") == pattern(60000));
  // CacheWOQ on an item that is there moves nothing.
  EXPECT_EQ(CacheFileTransfer(h, "file", 4, dir.file("in").c_str(), CacheWOQ, &result), 0);
  EXPECT_EQ(result, CacheFound);

  // A write of nothing: only the end marker goes out and the daemon's total is 0; an
  // item closed with nothing written is not kept. The session goes on.
  ClientToken empty("empty", 5, 10);
  ASSERT_EQ(CacheOpen(&empty, h, CacheWO), CacheFound);
  EXPECT_EQ(CacheWrite(&empty), 0);
  CacheClose(&empty);
  EXPECT_EQ(get(h, "empty"), "<CacheNo>");

  EXPECT_EQ(CachePurgeKey(h, "buffer", 6), 1);
  EXPECT_EQ(get(h, "buffer"), "<CacheNo>");
  // "buffered" and "file" are still stored at this point, so the clear has something to remove.
  // Querying an empty cache then gives null, not an empty list.
  EXPECT_EQ(CacheClear(h), 1);
  EXPECT_EQ(CacheQueryAll(h), nullptr);
  CacheExit(h);
}

TEST_F(ClientE2E, DependenciesQueriesAndStatistics) {
  CacheHandle* h = bind("web");
  ASSERT_NE(h, nullptr);
  // The listing below is compared exactly, so leftovers from another test would break it.
  ASSERT_EQ(CacheClear(h), 1);
  ASSERT_EQ(put(h, "a", "1"), 1);
  ASSERT_EQ(put(h, "bb", "22"), 2);
  ASSERT_EQ(put(h, "c", "333"), 3);
  EXPECT_EQ(CacheAddDependency(h, "a", 1, "r"), CacheFound);
  EXPECT_EQ(CacheAddDependency(h, "a", 1, "s"), CacheFound);
  EXPECT_EQ(CacheAddDependency(h, "bb", 2, "r"), CacheFound);
  // "zz" was never stored, and a dependency can only be added to an item that exists.
  EXPECT_EQ(CacheAddDependency(h, "zz", 2, "r"), CacheNo);

  ClientItemInfo* info = CacheQueryKey(h, "a", 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->length, 1);
  EXPECT_EQ(CacheItemInfoDependencies(info), 2);
  int len = 0;
  ASSERT_NE(CacheItemInfoNextDependency(info, &len), nullptr);
  // The length counts the terminating zero, so a one-letter record name gives 2.
  EXPECT_EQ(len, 2);
  CacheFreeToken(info);
  EXPECT_EQ(CacheQueryKey(h, "zz", 2), nullptr);

  CacheTokenList* all = CacheQueryAll(h);
  ASSERT_NE(all, nullptr);
  CacheTokenListRewind(all);
  std::string keys;
  while (ClientToken* t = CacheTokenListNext(all)) keys += std::string(t->key, t->keyLength) + ",";
  // Length is compared before content: "c" comes ahead of "bb" although 'b' sorts before 'c'.
  EXPECT_EQ(keys, "a,c,bb,") << "shorter keys first";
  CacheFreeTokenList(all);

  CacheTokenList* deps = CacheQueryDependentKeys(h, "r");
  ASSERT_NE(deps, nullptr);
  int n = 0;
  CacheTokenListRewind(deps);
  while (CacheTokenListNext(deps) != nullptr) ++n;
  EXPECT_EQ(n, 2);
  CacheFreeTokenList(deps);
  EXPECT_EQ(get(h, "a"), "1") << "listing does not purge";
  // Unlike the listing above, this call removes "a" and "bb" and hands back their keys in a list
  // the caller must free.
  CacheTokenList* gone = CacheInvalidateKeys(h, "r");
  ASSERT_NE(gone, nullptr);
  CacheFreeTokenList(gone);
  EXPECT_EQ(get(h, "a"), "<CacheNo>");
  EXPECT_EQ(get(h, "bb"), "<CacheNo>");
  EXPECT_EQ(CacheInvalidateKeys(h, "nothing"), nullptr);

  // The argument 1 asks for the counters to be reset once they are reported, which is why the
  // second call finds a sum of 0.
  CacheStats* st = CacheGetStats(h, 1);
  ASSERT_NE(st, nullptr);
  EXPECT_GT(st->writes, 0);
  CacheFreeStats(st);
  st = CacheGetStats(h, 0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->reads + st->writes + st->closes + st->purges, 0);
  CacheFreeStats(st);
  CacheExit(h);

  CacheHandle* plain = bind("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(CacheAddDependency(plain, "a", 1, "r"), CacheNoHashing);
  EXPECT_EQ(CacheClear(plain), 1) << "the handle stays usable";
  CacheExit(plain);
}

TEST_F(ClientE2E, SwitchAndPageRead) {
  CacheHandle* h = bind("plain");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(put(h, "page", pattern(40000)), 40000);
  h = CacheSwitch(h, "disk");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(put(h, "d", pattern(3000)), 3000);
  EXPECT_TRUE(get(h, "d") == pattern(3000));
  EXPECT_EQ(put(h, "m", "in memory"), 9);
  EXPECT_EQ(get(h, "m"), "in memory");
  // Twelve characters are enough for "<CacheNo>" and keep the failure message short should the
  // 40000-byte item turn up.
  EXPECT_EQ(get(h, "page").substr(0, 12), "<CacheNo>") << "another cache";
  // The failed switch has released h, so no CacheExit follows.
  EXPECT_EQ(CacheSwitch(h, "nosuch"), nullptr);

  char* data = nullptr;
  int age = -1, status = -1;
  // The page read takes no handle and makes its own connection. It finds "page" because the test
  // stored it in "plain" before switching away.
  int got = CachePageRead("127.0.0.1", d_->port(), "plain", 10, "page", 4, &data, &age, &status);
  EXPECT_EQ(got, 40000);
  EXPECT_EQ(status, CacheFound);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(std::string(data, 40000) == pattern(40000));
  EXPECT_GE(age, 0);
  // The buffer belongs to the caller and is released with free, not delete.
  std::free(data);
  got = CachePageRead("127.0.0.1", d_->port(), "plain", 10, "none", 4, &data, &age, &status);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(status, CacheNo);
}

}  // namespace
