// What survives a second daemon, a restart, a crash and hot rewrites, against the
// real daemon: locked roots, disk-sync caches that come back whole, backups of every
// present key, the sequence wrap, the start-up clean-up, the start-up checks of the
// root and the statistics file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

const std::string kCtl = std::string(CORVANE_TOOLS_DIR) + "/corvanectl";

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
// A counted string: its length, and for a non-empty one the length again and the bytes.
std::string counted(const std::string& s) {
  if (s.empty()) return be32(0);
  std::string out =
      be32(static_cast<uint32_t>(s.size())) + be32(static_cast<uint32_t>(s.size())) + s;
  out.append((4 - s.size() % 4) % 4, '\0');
  return out;
}
// A backup file of a memory item, as the daemon writes it.
std::string memory_backup(const std::string& cache, int id, const std::string& key,
                          const std::string& data) {
  std::string body = be32(1) + be32(0) + be32(static_cast<uint32_t>(data.size())) +
                     be32(static_cast<uint32_t>(key.size())) + counted(cache) +
                     be32(static_cast<uint32_t>(id)) + key +
                     std::string((4 - key.size() % 4) % 4, '\0') + be32(0) + data +
                     std::string((4 - data.size() % 4) % 4, '\0');
  return be32(0x80000000u | static_cast<uint32_t>(body.size())) + body;
}

// CacheInit's status for a bound session (1: the cache keeps dependencies).
bool bound(int status) { return status == 0 || status == 1; }

// Regular files of a directory.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

int backup_files(const std::string& sync_root) {
  int n = 0;
  for (const std::string& f : files_in(sync_root)) n += f.rfind("backup_", 0) == 0;
  return n;
}

// Runs corvanectl against the daemon's TCP port; waits at most 30 s.
RunResult ctl(const TestDaemon& d, const std::vector<std::string>& args) {
  RunResult r;
  std::string out_path = "/tmp/corvane-persist-ctl-" + std::to_string(getpid());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> all = {kCtl, "-H", "127.0.0.1", "-p", std::to_string(d.port())};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kCtl.c_str(), argv.data());
    _exit(127);
  }
  bool ended = poll_until(
      [&] {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid) return false;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        return true;
      },
      std::chrono::milliseconds(30000));
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = read_file(out_path);
  unlink(out_path.c_str());
  return r;
}

std::string disk_sync(TestDaemon& d, const std::string& name, const std::string& sync_root) {
  return d.disk_cache(name, true, "  sync-type = disk\n  sync-root = " + sync_root + "\n");
}

// ---- Two daemons, one root ----------------------------------------------------------

TEST(PersistTest, SecondDaemonOnALockedRootRefusesTheCacheAndDeletesNothing) {
  TestDaemon first;
  std::string root = first.root("web");
  ASSERT_TRUE(first.start(first.disk_cache("web"))) << first.log();
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(first.port()));
  RawSession s(c);
  ASSERT_TRUE(bound(s.init("web")));
  const std::string big(10000, 'd');  // above datum-memory-limit: a file under the root
  ASSERT_TRUE(s.put("big", big));
  std::set<std::string> before = files_in(root);
  ASSERT_EQ(2u, before.size()) << "one item file and the lock file";

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
    SCOPED_TRACE(extra.empty() ? "plain start" : "force start");
    TestDaemon second;
    // A copied configuration: its own port, socket and log, the first one's root.
    std::string caches = "web {\n  root = " + root +
                         "\n  mem-size = 64K\n  fs-size = 4MB\n"
                         "  datum-memory-limit = 1K\n  datum-disk-limit = 1MB\n}\n" +
                         second.memory_cache("other");
    std::vector<std::string> args = {"-c", second.write_config(caches)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(second.start_with(args));
    ASSERT_TRUE(second.wait_serving()) << second.log() << second.stderr_text();
    EXPECT_TRUE(second.log_has("Cache root " + root + " is in use by another corvaned (pid " +
                               std::to_string(first.pid()) + ", see " + root +
                               ".corvane.lock): cache not started, nothing in it deleted."))
        << second.log();
    EXPECT_TRUE(second.log_has("Cannot start cache web."));
    EXPECT_FALSE(second.log_has("Deleting old entry"));
    std::vector<int> q = admin_query(second.port(), "web");
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(0, q[0]) << "the second daemon has no cache web";
    EXPECT_EQ(before, files_in(root));
    EXPECT_EQ(0, second.stop());
  }
  std::string back;
  ASSERT_TRUE(s.get("big", back));
  EXPECT_EQ(big, back);
  EXPECT_EQ(0, first.stop());
}

// ---- Restart of a disk-sync cache ---------------------------------------------------

struct Stored {
  std::map<std::string, std::string> items;
  std::map<std::string, std::vector<std::string>> dependents;  // record -> keys
};

void store_items(RawSession& s, Stored& st, const std::string& tag) {
  for (int i = 0; i < 6; ++i) {
    std::string key = tag + std::to_string(i);
    // Even: memory items of a few bytes; odd: disk items (above 1K), one over a chunk.
    std::string data =
        i % 2 == 0 ? std::string(static_cast<size_t>(10 + i), char('a' + i))
                   : std::string(static_cast<size_t>(i == 5 ? 70000 : 3000 + i), char('A' + i));
    for (size_t j = 0; j < data.size(); j += 7) data[j] = static_cast<char>(j * 31 + i);
    ASSERT_TRUE(s.put(key, data)) << key;
    st.items[key] = data;
  }
  ASSERT_EQ(2, s.add_dependency(tag + "0", tag + ":rec"));  // CacheFound
  ASSERT_EQ(2, s.add_dependency(tag + "1", tag + ":rec"));
  st.dependents[tag + ":rec"] = {tag + "0", tag + "1"};
}

void expect_exactly(TestDaemon& d, const std::string& cache, const Stored& st) {
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_TRUE(bound(s.init(cache)));
  std::vector<std::string> keys;
  ASSERT_TRUE(s.query_all(keys));
  std::set<std::string> expected_keys;
  for (auto& [k, v] : st.items) expected_keys.insert(k);
  EXPECT_EQ(expected_keys, std::set<std::string>(keys.begin(), keys.end()));
  for (auto& [key, data] : st.items) {
    std::string back;
    ASSERT_TRUE(s.get(key, back)) << key;
    EXPECT_TRUE(back == data) << key << ": " << back.size() << " bytes, not " << data.size();
  }
  for (auto& [record, dependents] : st.dependents) {
    std::vector<std::string> got;
    ASSERT_TRUE(s.invalidate(record, false, got));
    EXPECT_EQ(std::set<std::string>(dependents.begin(), dependents.end()),
              std::set<std::string>(got.begin(), got.end()))
        << record;
  }
}

// Only the lock file and the data files of current disk items under the root; one
// backup file per item in the sync-root, nothing half written.
void expect_no_stray_files(TestDaemon& d, const std::string& root, const std::string& sync_root,
                           const Stored& st) {
  std::vector<int> q = admin_query(d.port(), "disk");
  ASSERT_EQ(10u, q.size());
  std::set<std::string> in_root = files_in(root);
  in_root.erase(".corvane.lock");
  EXPECT_EQ(static_cast<size_t>(q[9]), in_root.size()) << "data files vs disk items";
  std::set<std::string> in_sync = files_in(sync_root);
  in_sync.erase(".corvane.lock");
  EXPECT_EQ(st.items.size(), in_sync.size());
  for (const std::string& f : in_sync) EXPECT_EQ(0u, f.rfind("backup_", 0)) << f;
}

TEST(PersistTest, DiskSyncCacheComesBackWholeAfterACleanStopAndAsDrainedAfterSigkill) {
  TestDaemon d;
  std::string sync_root = d.root("backups");
  std::string root = d.root("disk");
  // No periodic drain within the test (an hour apart): only the shutdown drains.
  std::string caches = disk_sync(d, "disk", sync_root);
  const std::string manager = "  sync-interval = 3600\n";
  ASSERT_TRUE(d.start(caches, manager)) << d.log() << d.stderr_text();
  Stored drained;
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    RawSession s(c);
    ASSERT_TRUE(bound(s.init("disk"))) << d.log();
    store_items(s, drained, "a");
    ASSERT_TRUE(s.purge("a4"));
    drained.items.erase("a4");
  }
  EXPECT_EQ(0, backup_files(sync_root)) << "no drain before the stop";
  EXPECT_EQ(0, d.stop());

  // A clean stop: everything is back.
  ASSERT_TRUE(d.start(caches, manager)) << d.log() << d.stderr_text();
  expect_exactly(d, "disk", drained);
  expect_no_stray_files(d, root, sync_root, drained);
  EXPECT_FALSE(d.log_has("Deleting old entry")) << d.log();

  // Changes after it are not drained before a SIGKILL: the restart shows the state
  // of the last drain (the shutdown's), with nothing orphaned or torn.
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    RawSession s(c);
    ASSERT_TRUE(bound(s.init("disk")));
    Stored later;
    store_items(s, later, "b");
    ASSERT_TRUE(s.put("a1", std::string(5000, 'z')));  // a rewrite of a disk item
    ASSERT_TRUE(s.purge("a2"));
  }
  d.kill();
  ASSERT_TRUE(d.start(caches, manager)) << d.log() << d.stderr_text();
  expect_exactly(d, "disk", drained);
  expect_no_stray_files(d, root, sync_root, drained);
  EXPECT_EQ(0, d.stop());
}

// ---- Backups under load -------------------------------------------------------------

// A reader that stops acknowledging holds its item; the drain still writes that
// item (a shared hold) and every other backup.
TEST(PersistTest, UnacknowledgingReaderDoesNotHoldUpTheDrain) {
  TestDaemon d;
  std::string sync_a = d.root("sync-a");
  std::string sync_b = d.root("sync-b");
  std::string caches =
      d.memory_cache("a", true, "  sync-type = disk\n  sync-root = " + sync_a + "\n") +
      d.memory_cache("b", false, "  sync-type = disk\n  sync-root = " + sync_b + "\n");
  ASSERT_TRUE(d.start(caches, "  sync-interval = 1\n")) << d.log() << d.stderr_text();
  RawClient rc;
  ASSERT_TRUE(rc.connect_tcp(d.port()));
  RawSession reader(rc);
  ASSERT_TRUE(bound(reader.init("a")));
  const std::string held(60000, 'h');  // two chunks: the reader must acknowledge the first
  ASSERT_TRUE(reader.put("held", held));
  ASSERT_TRUE(eventually([&] { return backup_files(sync_a) == 1; }, "the first backup"));

  RecordReader::Token t;
  ASSERT_TRUE(reader.open("held", wire::RO, 0, t));
  ASSERT_EQ(wire::Found, t.result);
  ASSERT_TRUE(rc.put_int(wire::Read).put_token("held", wire::RO).put_int(t.length).send());
  int32_t accepted = 0;
  ASSERT_TRUE(rc.read_int_record(accepted));
  ASSERT_EQ(1, accepted);
  std::vector<uint8_t> chunk;
  ASSERT_TRUE(rc.read_record(chunk));  // the first chunk, never acknowledged

  // A dependency change queues the held item's backup again, ahead of the others.
  RawClient wc;
  ASSERT_TRUE(wc.connect_tcp(d.port()));
  RawSession writer(wc);
  ASSERT_TRUE(bound(writer.init("a")));
  ASSERT_EQ(2, writer.add_dependency("held", "rec"));
  ASSERT_TRUE(writer.put("later", "written while the reader waits"));
  RawClient bc;
  ASSERT_TRUE(bc.connect_tcp(d.port()));
  RawSession other(bc);
  ASSERT_TRUE(bound(other.init("b")));
  ASSERT_TRUE(other.put("elsewhere", "another disk-sync cache"));
  EXPECT_TRUE(eventually([&] { return backup_files(sync_a) == 2; }, "cache a's second backup"));
  EXPECT_TRUE(eventually([&] { return backup_files(sync_b) == 1; }, "cache b's backup"));
  EXPECT_TRUE(d.wait_log("Backup [write] cache = a dump_id = " + sync_a, 3)) << d.log();
  rc.close();
  EXPECT_EQ(0, d.stop());
}

// Keys rewritten faster than the drain: each always keeps the file of some version,
// so all come back after a SIGKILL in the middle of the rewrites.
TEST(PersistTest, HotKeyRewritesThenSigkillLoseNoKey) {
  TestDaemon d;
  std::string sync_root = d.root("backups");
  std::string caches =
      d.memory_cache("hot", false, "  sync-type = disk\n  sync-root = " + sync_root + "\n");
  ASSERT_TRUE(d.start(caches, "  sync-interval = 1\n")) << d.log();
  const int kKeys = 20;
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    RawSession s(c);
    ASSERT_TRUE(bound(s.init("hot")));
    for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(s.put("k" + std::to_string(k), "v0"));
  }
  ASSERT_TRUE(eventually([&] { return backup_files(sync_root) == kKeys; }, "every first backup"));

  std::atomic<int> rewrites{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    RawClient c;
    if (!c.connect_tcp(d.port())) return;
    RawSession s(c);
    if (s.init("hot") != 0) return;
    for (int round = 1; round < 5000 && !stop.load(); ++round)
      for (int k = 0; k < kKeys && !stop.load(); ++k) {
        if (!s.put("k" + std::to_string(k), "v" + std::to_string(round))) return;
        rewrites.fetch_add(1);
      }
  });
  // Several drains' worth of rewrites, each key superseded many times per drain.
  bool enough = eventually([&] { return rewrites.load() >= 40 * kKeys; }, "rewrites",
                           std::chrono::milliseconds(30000));
  EXPECT_TRUE(d.wait_log("Backup [purge] cache = hot", 3 * kKeys));
  d.kill();
  stop.store(true);
  writer.join();
  ASSERT_TRUE(enough);

  ASSERT_TRUE(d.start(caches, "  sync-interval = 1\n")) << d.log();
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_TRUE(bound(s.init("hot")));
  std::vector<std::string> keys;
  ASSERT_TRUE(s.query_all(keys));
  EXPECT_EQ(static_cast<size_t>(kKeys), keys.size());
  for (int k = 0; k < kKeys; ++k) {
    std::string v;
    EXPECT_TRUE(s.get("k" + std::to_string(k), v)) << "k" << k;
    EXPECT_EQ('v', v.empty() ? 0 : v[0]) << v;
  }
  EXPECT_EQ(0, d.stop());
}

// ---- The item sequence and the start-up clean-up -------------------------------------

// Restoring backup_2147483647 leaves the sequence at its top: the next items wrap to
// 1 and skip the numbers still in use. What a crash leaves (an unfinished backup, an
// item file no backup names) is removed at start.
TEST(PersistTest, SequenceWrapsAtTheTopAndTheStartRemovesLeftovers) {
  TestDaemon d;
  std::string sync_root = d.root("backups");
  std::string root = d.root("seq");
  d.dir().write("backups/backup_2147483647", memory_backup("seq", 2147483647, "top", "highest"));
  d.dir().write("backups/backup_1", memory_backup("seq", 1, "one", "first"));
  d.dir().write("backups/backup_9.tmp", "half a backup");
  d.dir().write("seq/seq77", "an item file no backup names");
  std::string caches = disk_sync(d, "seq", sync_root);
  ASSERT_TRUE(d.start(caches, "  sync-interval = 1\n")) << d.log() << d.stderr_text();
  EXPECT_FALSE(d.dir().exists("backups/backup_9.tmp"));
  EXPECT_TRUE(d.log_has("Removed unfinished backup object " + sync_root + "backup_9.tmp"));
  EXPECT_FALSE(d.dir().exists("seq/seq77"));

  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_TRUE(bound(s.init("seq")));
  ASSERT_TRUE(s.put("next", "after the top"));
  ASSERT_TRUE(s.put("disk", std::string(4000, 'q')));  // a disk item: file seq3
  ASSERT_TRUE(eventually([&] { return d.dir().exists("backups/backup_3"); }, "backup_3"));
  EXPECT_TRUE(d.dir().exists("backups/backup_2"));
  EXPECT_TRUE(d.dir().exists("seq/seq3"));
  EXPECT_TRUE(d.dir().exists("backups/backup_2147483647"));
  EXPECT_TRUE(d.dir().exists("backups/backup_1"));
  EXPECT_EQ(0, d.stop());

  ASSERT_TRUE(d.start(caches, "  sync-interval = 1\n")) << d.log() << d.stderr_text();
  RawClient c2;
  ASSERT_TRUE(c2.connect_tcp(d.port()));
  RawSession s2(c2);
  ASSERT_TRUE(bound(s2.init("seq")));
  std::map<std::string, std::string> expected = {{"top", "highest"},
                                                 {"one", "first"},
                                                 {"next", "after the top"},
                                                 {"disk", std::string(4000, 'q')}};
  for (auto& [key, data] : expected) {
    std::string back;
    EXPECT_TRUE(s2.get(key, back)) << key;
    EXPECT_EQ(data, back) << key;
  }
  ASSERT_TRUE(s2.put("again", "x"));  // above everything restored below the top
  EXPECT_TRUE(eventually([&] { return d.dir().exists("backups/backup_4"); }, "backup_4"));
  EXPECT_EQ(0, d.stop());
}

// ---- Start-up checks ---------------------------------------------------------------

// A root the cache may store items in must take files: found at start, not at the
// first disk write.
TEST(PersistTest, UnwritableRootFailsTheCacheAtStart) {
  TestDaemon d;
  std::string root = d.root("ro");
  bool mounted =
      geteuid() == 0 && mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
  if (!mounted) {
    ASSERT_EQ(0, chmod(root.c_str(), 0555));  // enough for a user other than root
  }
  std::string caches =
      "ro {\n  root = " + root + "\n  mem-size = 64K\n  fs-size = 1MB\n}\n" + d.memory_cache("ok");
  bool started = d.start(caches);
  std::string log = d.log();
  if (mounted)
    umount(root.c_str());
  else
    chmod(root.c_str(), 0755);
  ASSERT_TRUE(started) << log;
  int error = mounted ? EROFS : EACCES;
  EXPECT_NE(std::string::npos, log.find("Cache root " + root + " is not writable (errno = " +
                                        std::to_string(error) + ": " + strerror(error) +
                                        "): cache not started; give the daemon's user "
                                        "write access to it."))
      << log;
  EXPECT_NE(std::string::npos, log.find("Cannot start cache ro."));
  std::vector<int> q = admin_query(d.port(), "ro");
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(0, q[0]) << "the cache is gone";
  EXPECT_EQ(0, d.stop());
}

// Statistics with the default settings go to a file of the cache's own; a file that
// cannot be opened is reported to the client that switched gathering on.
TEST(PersistTest, StatisticsFileByDefaultAndOneThatCannotBeOpened) {
  TestDaemon d;
  std::string caches =
      d.memory_cache("web") +
      d.memory_cache("bad", false, "  stat-file = " + d.dir().path() + "/none/x\n");
  ASSERT_TRUE(d.start(caches)) << d.log();

  RunResult on = ctl(d, {"statistics", "web", "on", "--interval", "1"});
  EXPECT_EQ(0, on.status) << on.out;
  EXPECT_TRUE(
      eventually([&] { return d.dir().read("web.stats").find(" web ") != std::string::npos; },
                 "a line in <home>/web.stats"))
      << d.log();
  EXPECT_FALSE(d.log_has("cannot open")) << d.log();

  RunResult bad = ctl(d, {"statistics", "bad", "on", "--interval", "1"});
  EXPECT_EQ(5, bad.status) << bad.out;
  EXPECT_NE(std::string::npos, bad.out.find("statistics gathering of cache bad did not start"))
      << bad.out;
  std::vector<int> q = admin_query(d.port(), "bad");
  ASSERT_EQ(10u, q.size());
  EXPECT_EQ(0, q[3]) << "not running";
  EXPECT_EQ(1, count_of(d.log(), "cannot open " + d.dir().path() + "/none/x. errno = 2\n"));
  EXPECT_EQ(0, d.stop());
}

}  // namespace
