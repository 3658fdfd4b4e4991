// Two real daemons on loopback: start-up synchronization of warm and hot caches,
// ApiSynchronize, and a disk-sync cache that survives SIGKILL through its backups.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "corvane/corvane.h"
#include "support/Eventually.h"
#include "support/Harness.h"

using namespace corvane;

namespace {

// Returns one brace-enclosed cache section of the configuration. extra lands just before the
// closing brace, so each of its lines must end in a newline. The root comes from the daemon passed
// in, which lets two daemons both hold a cache called "web".
std::string cache_stanza(TestDaemon& d, const std::string& name, const std::string& extra) {
  return name + " {\n  root = " + d.root(name) + "\n  mem-size = 1MB\n" +
         "  datum-memory-limit = 128K\n  hashing = yes\n" + extra + "}\n";
}

std::string sync_from(int port, const char* type) {
  return std::string("  sync-type = ") + type +
         "\n  sync-site = 127.0.0.1\n  sync-port = " + std::to_string(port) + "\n";
}

// Yields null while the daemon does not yet serve the cache, which the pending case below relies
// on. A handle obtained here is released with CacheExit.
CacheHandle* bind(TestDaemon& d, const char* cache) {
  return CacheInit("127.0.0.1", d.port(), nullptr, cache, 10);
}

bool put(CacheHandle* h, const std::string& key, const std::string& data) {
  // The token takes a writable buffer pointer, so the const input is copied first.
  std::string copy = data;
  ClientToken* t =
      CacheNewBufferToken(key.data(), static_cast<int>(key.size()), copy.data(),
                          static_cast<int>(copy.size()), static_cast<int>(copy.size()));
  // The write is tried only after the open succeeds, and a short count makes the whole put fail.
  bool ok =
      CacheOpen(t, h, CacheWO) == CacheFound && CacheWrite(t) == static_cast<int>(data.size());
  CacheCloseData(t);
  CacheFreeToken(t);
  return ok;
}

// The item's bytes, or "<none>".
std::string get(CacheHandle* h, const std::string& key) {
  // Larger than kBig's 70001 bytes, the longest item these tests store.
  std::string buf(100000, '\0');
  ClientToken* t = CacheNewBufferToken(key.data(), static_cast<int>(key.size()), buf.data(),
                                       static_cast<int>(buf.size()), 0);
  std::string out = "<none>";
  if (CacheOpen(t, h, CacheRO) == CacheFound) {
    int n = CacheRead(t);
    out = buf.substr(0, static_cast<size_t>(n < 0 ? 0 : n));
    CacheCloseData(t);
  }
  CacheFreeToken(t);
  return out;
}

// Returns the names sorted, so comparisons do not depend on the order the daemon lists them in. An
// unknown key and an item without dependencies both give an empty list.
std::vector<std::string> deps(CacheHandle* h, const std::string& key) {
  std::vector<std::string> out;
  ClientItemInfo* info = CacheQueryKey(h, key.data(), static_cast<int>(key.size()));
  if (info == nullptr) return out;
  CacheItemInfoDependencies(info);
  while (const char* name = CacheItemInfoNextDependency(info)) out.emplace_back(name);
  CacheFreeToken(info);
  std::sort(out.begin(), out.end());
  return out;
}

// The differing last byte makes a lost or misplaced tail show up in the comparison.
const std::string kBig = std::string(70000, 'b') + "!";

// Leaves three items: "one" depends on recA, "big" on recA and recB, "two" on nothing. A fatal
// assertion here returns from this helper only; the calling test continues.
void fill_peer(TestDaemon& peer) {
  CacheHandle* h = bind(peer, "web");
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(put(h, "one", "first"));
  ASSERT_TRUE(put(h, "two", "second"));
  ASSERT_TRUE(put(h, "big", kBig));
  ASSERT_EQ(CacheFound, CacheAddDependency(h, "one", 3, "recA"));
  ASSERT_EQ(CacheFound, CacheAddDependency(h, "big", 3, "recA"));
  ASSERT_EQ(CacheFound, CacheAddDependency(h, "big", 3, "recB"));
  CacheExit(h);
}

// The manager lines plus the synchronization and restore lines (flag 1024).
const char* kVerbose = "trace-flags = 1035\n";

TEST(Daemons, WarmCacheFillsFromPeerThenServes) {
  TestDaemon peer;
  ASSERT_TRUE(peer.start(cache_stanza(peer, "web", ""), kVerbose));
  fill_peer(peer);
  TestDaemon req;
  ASSERT_TRUE(req.start(cache_stanza(req, "web", sync_from(peer.port(), "warm")), kVerbose));
  // This line marks the end of the exchange, so the requester's counts can be checked at once
  // afterwards. The peer writes its own log independently, hence the wait for its line.
  ASSERT_TRUE(req.wait_log("Deferred initialization complete.  Cache web started."));
  EXPECT_TRUE(req.log_has("Synchronization - 3 objects requested, 3 received"));
  EXPECT_TRUE(peer.wait_log("Synchronization - 3 objects sent, 0 errors"));
  CacheHandle* h = bind(req, "web");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("first", get(h, "one"));
  EXPECT_EQ("second", get(h, "two"));
  EXPECT_EQ(kBig, get(h, "big"));
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"recA", "recB"}), deps(h, "big"));
  EXPECT_EQ(std::vector<std::string>{"recA"}, deps(h, "one"));
  CacheExit(h);
  EXPECT_TRUE(req.log_has("Deferred start cache web."));
  EXPECT_EQ(0, req.stop());
  EXPECT_EQ(0, peer.stop());
}

// Zero items to transfer must still complete the deferred start; otherwise the cache would stay
// pending and refuse binds.
TEST(Daemons, EmptyPeerCache) {
  TestDaemon peer;
  ASSERT_TRUE(peer.start(cache_stanza(peer, "web", "")));
  TestDaemon req;
  ASSERT_TRUE(req.start(cache_stanza(req, "web", sync_from(peer.port(), "warm"))));
  ASSERT_TRUE(req.wait_log("Deferred initialization complete.  Cache web started."));
  CacheHandle* h = bind(req, "web");
  EXPECT_NE(nullptr, h);
  CacheExit(h);
}

TEST(Daemons, PeerDownAtFirstThenUp) {
  ReservedPort peer_port;  // refused until the peer listens on it
  ASSERT_GT(peer_port.port(), 0);
  TestDaemon peer;  // not started yet
  // The port is fixed before the peer runs because the requester's configuration has to name it
  // already.
  peer.use_port(peer_port.port());
  TestDaemon req;
  ASSERT_TRUE(req.start(cache_stanza(req, "web", sync_from(peer.port(), "warm"))));
  // Proves that an attempt was really refused before the peer is brought up.
  ASSERT_TRUE(req.wait_log("Cannot connect to"));
  EXPECT_EQ(nullptr, bind(req, "web"));  // pending meanwhile
  ASSERT_TRUE(peer.start(cache_stanza(peer, "web", "")));
  // The requester may reconnect while this is still filling the peer, so the test ends by checking
  // the bind and not the items.
  fill_peer(peer);
  ASSERT_TRUE(req.wait_log("Deferred initialization complete.  Cache web started.", 1, 20000));
  CacheHandle* h = bind(req, "web");
  ASSERT_NE(nullptr, h);
  CacheExit(h);
}

TEST(Daemons, HotCacheServesWhileThePeerIsUnreachable) {
  ReservedPort nobody;  // a peer that is never there
  ASSERT_GT(nobody.port(), 0);
  TestDaemon req;
  ASSERT_TRUE(req.start(cache_stanza(req, "web", sync_from(nobody.port(), "hot"))));
  ASSERT_TRUE(req.wait_log("Cannot connect to"));
  // Unlike the warm cache in the previous test, a hot one accepts binds while its synchronization
  // is still outstanding.
  CacheHandle* h = bind(req, "web");
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(put(h, "k", "v"));
  EXPECT_EQ("v", get(h, "k"));
  CacheExit(h);
}

// ApiSynchronize (21) on a bound session: the reply for each request.
TEST(Daemons, ApiSynchronizeAcceptsAndRefuses) {
  TestDaemon peer;
  ASSERT_TRUE(peer.start(cache_stanza(peer, "web", "")));
  fill_peer(peer);
  TestDaemon req;
  ASSERT_TRUE(req.start(cache_stanza(req, "web", "")));
  // Mode 3 and type 5 are each refused with 2, while the two requests of type 4 are accepted with
  // 0. Exactly two synchronizations therefore start, which is the count awaited after the loop.
  struct Case {
    int mode, content, type, reply;
  } cases[] = {{3, 1, 3, 2}, {1, 1, 5, 2}, {2, 3, 4, 0}, {1, 1, 4, 0}};
  for (const Case& c : cases) {
    RawClient raw;
    ASSERT_TRUE(raw.connect_tcp(req.port()));
    // The session must be bound to a cache before command 21, and this reply read first, or it
    // would be mistaken for the answer to the synchronization.
    ASSERT_TRUE(raw.put_int(1).put_string("web").send());
    int status = -1;
    ASSERT_TRUE(raw.read_int_record(status));
    ASSERT_EQ(1, status);
    ASSERT_TRUE(raw.put_int(21)
                    .put_string("127.0.0.1")
                    .put_int(peer.port())
                    .put_int(c.mode)
                    .put_int(c.content)
                    .put_int(c.type)
                    .send());
    int reply = -1;
    ASSERT_TRUE(raw.read_int_record(reply));
    EXPECT_EQ(c.reply, reply) << c.mode << " " << c.content << " " << c.type;
  }
  ASSERT_TRUE(req.wait_log("Deferred initialization complete.  Cache web started.", 2));
  CacheHandle* h = bind(req, "web");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("first", get(h, "one"));
  CacheExit(h);
}

// Counts the names starting with "backup_" that contain no dot and stores their largest number in
// highest. A directory that cannot be opened gives 0 for both.
int count_backups(const std::string& dir, int* highest) {
  int n = 0;
  *highest = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // What passes must have digits after the seven-character prefix, since stoi throws
      // otherwise: "backup_12" yields 12.
      if (name.rfind("backup_", 0) != 0 || name.find('.') != std::string::npos) continue;
      ++n;
      *highest = std::max(*highest, std::stoi(name.substr(7)));
    }
    closedir(d);
  }
  return n;
}

// Waits until the directory holds `want` backup files.
::testing::AssertionResult wait_backups(const std::string& dir, int want, int* highest) {
  // Each poll recomputes highest, so on success it belongs to the listing that matched. The match
  // is exact: more files than wanted do not satisfy it.
  return eventually([&] { return count_backups(dir, highest) == want; },
                    std::to_string(want) + " backup files in " + dir);
}

// Waits until some backup file holds text.
::testing::AssertionResult wait_text_in_backups(const std::string& dir, const std::string& text) {
  return eventually(
      [&] {
        bool found = false;
        if (DIR* d = opendir(dir.c_str())) {
          // Names are appended directly to dir, which must therefore end in a slash. Names
          // containing a dot are searched as well.
          while (dirent* e = readdir(d))
            if (read_file(dir + e->d_name).find(text) != std::string::npos) found = true;
          closedir(d);
        }
        return found;
      },
      "\"" + text + "\" in a backup file of " + dir);
}

TEST(Daemons, DiskSyncCacheComesBackAfterSigkill) {
  TestDaemon d;
  std::string sync = d.dir().make_dir("sync") + "/";
  std::string stanza = cache_stanza(d, "web", "  sync-type = disk\n  sync-root = " + sync + "\n");
  ASSERT_TRUE(d.start(stanza, std::string("sync-interval = 1\n") + kVerbose));
  CacheHandle* h = bind(d, "web");
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(put(h, "one", "first"));
  ASSERT_TRUE(put(h, "two", "second"));
  ASSERT_TRUE(put(h, "big", kBig));
  ASSERT_EQ(CacheFound, CacheAddDependency(h, "big", 3, "recA"));
  CacheExit(h);
  int highest = 0;
  ASSERT_TRUE(wait_backups(sync, 3, &highest));
  ASSERT_TRUE(d.wait_log("Backup [write]", 3));
  // The dependency was added after the item's data, so three files alone do not show that it was
  // saved; killing earlier could lose it.
  ASSERT_TRUE(wait_text_in_backups(sync, "recA"));  // the dependency is on disk too
  d.kill();
  // Reusing the same stanza points the new process at the same root and backup directory.
  ASSERT_TRUE(d.start(stanza, std::string("sync-interval = 1\n") + kVerbose));
  h = bind(d, "web");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("first", get(h, "one"));
  EXPECT_EQ("second", get(h, "two"));
  EXPECT_EQ(kBig, get(h, "big"));
  EXPECT_EQ(std::vector<std::string>{"recA"}, deps(h, "big"));
  ASSERT_TRUE(put(h, "new", "n"));
  CacheExit(h);
  int after = 0;
  ASSERT_TRUE(wait_backups(sync, 4, &after));
  // If the highest number before the kill was 3, the file for "new" must be number 4, so no
  // restored item's backup is overwritten.
  EXPECT_EQ(highest + 1, after);  // numbered above every restored item
  // "new" was stored after the restart, so it does not count among the objects read.
  EXPECT_TRUE(d.log_has("Initialization - 3 objects read, 0 errors"));
  EXPECT_EQ(0, d.stop());
}

}  // namespace
