// The daemon object in-process: the command line rules, the administration command
// table, the trace flags, the cache table and the backup queue with its drain.
#include "daemon/Corvane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cache/CacheItem.h"
#include "cache/ItemStore.h"
#include "protocol/CommandTable.h"
#include "protocol/StreamPair.h"
#include "protocol/Wire.h"
#include "support/Harness.h"
#include "util/Dprintf.h"

using namespace corvane;

namespace {

// argv for parse_args from a list of arguments (the program name first).
struct Args {
  // The program name goes in before any pointer is taken, because ptrs points into the strings of
  // text and a later insertion could move them. For the same reason a copied Args would still
  // point at the strings of the one it was copied from.
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    text.insert(text.begin(), "corvaned");
    for (auto& t : text) ptrs.push_back(t.data());
    // As in main, argv[argc] is null. argc() counts text and so leaves this entry out.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

TEST(CorvaneTest, CommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int port, force, foreground, parser;
  } cases[] = {
      {{"-c", "a.conf"}, "a.conf", 7175, 0, 0, 0},
      {{"-c", "-f"}, "-f", 7175, 0, 0, 0},       // the value is the next argument, whatever it is
      {{"-f", "-fg", "-c"}, "", 7175, 1, 1, 0},  // -c last: empty value
      {{"-p", ""}, "", 7175, 0, 0, 0},           // empty port: unchanged
      {{"-p", "9100"}, "", 9100, 0, 0, 0},
      {{"-p", "0"}, "", 0, 0, 0, 0},                         // any free port
      {{"-parser", "-P", "-F", "junk"}, "", 7175, 0, 0, 1},  // case-sensitive; junk skipped
      {{"-p"}, "", 7175, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Corvane d;
    Args a(c.args);
    d.parse_args(a.argc(), a.argv());
    EXPECT_EQ(c.config, d.config_file_name()) << a.text[1];
    EXPECT_EQ(c.port, d.port()) << a.text[1];
    EXPECT_EQ(c.force, d.force_start()) << a.text[1];
    EXPECT_EQ(c.foreground, d.foreground()) << a.text[1];
    EXPECT_EQ(c.parser, d.parser_debug()) << a.text[1];
  }
}

// A "-p" value is a port of 0 to 65535 in decimal digits or nothing; anything else is
// refused with a message (the daemon then exits 1: see tests/e2e/startup_test.cpp).
TEST(CorvaneTest, PortOptionValues) {
  struct Case {
    const char* text;
    bool accepted;
    int port;             // when accepted (7175: unchanged)
    const char* message;  // when refused
  } cases[] = {
      {"", true, 7175, ""},
      {"0", true, 0, ""},
      {"65535", true, 65535, ""},
      {"007", true, 7, ""},
      {"65536", false, 0, "Number out of range (65536) after -p"},
      {"70000", false, 0, "Number out of range (70000) after -p"},
      {"99999999999999999999", false, 0, "Number out of range (99999999999999999999) after -p"},
      {"abc", false, 0, "Invalid port \"abc\" after -p"},
      {"12x", false, 0, "Invalid port \"12x\" after -p"},
      {" 12", false, 0, "Invalid port \" 12\" after -p"},
      {"-3", false, 0, "Invalid port \"-3\" after -p"},
      {"+3", false, 0, "Invalid port \"+3\" after -p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int port = 7175;
    String error;
    EXPECT_EQ(c.accepted, parse_port_option(c.text, &port, &error));
    if (c.accepted) {
      EXPECT_EQ(c.port, port);
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_EQ(7175, port);
      EXPECT_EQ(0u, std::string(error.c_str()).find(c.message)) << error.c_str();
      EXPECT_NE(std::string::npos, std::string(error.c_str()).find("from 0 to 65535"));
    }
  }
}

// Request bodies: a counted string (int n, int n, n bytes padded to 4; the form of
// a cache name) and a ByteString (int n, n bytes padded).
void put_padded(std::vector<uint8_t>& out, const std::string& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), (4 - bytes.size() % 4) % 4, 0);
}
std::vector<uint8_t> counted_string(const std::string& s) {
  std::vector<uint8_t> out;
  put_be(out, static_cast<uint32_t>(s.size()));
  put_be(out, static_cast<uint32_t>(s.size()));
  put_padded(out, s);
  return out;
}
std::vector<uint8_t> page_request(const std::string& cache, const std::string& key) {
  std::vector<uint8_t> out = counted_string(cache);
  put_be(out, static_cast<uint32_t>(key.size()));
  put_padded(out, key);
  return out;
}

// Each of the nine connection-level codes runs its own command, and no other code
// has one. Called over a stream whose peer cannot be told (a bare socket, not an
// accepted connection), an administration command refuses itself, by name, before
// it reads anything; CacheInit and CachePage answer a request for a cache that does
// not exist, each with its own reply and log line.
TEST(CorvaneTest, EachConnectionCodeRunsItsOwnCommand) {
  Corvane d;
  Args a({"-c", "x"});
  d.parse_args(a.argc(), a.argv());  // builds the table (and resets the logger)
  TempDir dir;
  set_global_logger(new Logger(new FilePrinter(dir.file("log").c_str()), ~0));
  CommandTable* t = d.command_table();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(24, t->size());
  auto refused = [](const char* command) {
    return std::string("%TAdmin      [A]: (%n) (          ) Refused ") + command +
           " from an unknown peer: administration is local only";
  };
  struct Case {
    int code;
    std::vector<uint8_t> request;  // the rest of the command's record (none: empty)
    int reply;                     // its one-int reply; -1: it sends none
    std::string line;              // its log line
  } cases[] = {
      {1, counted_string("nosuch"), 2, "%TInitialize [N]: (%n) (nosuch    ) Cannot find cache."},
      {19, {}, -1, refused("CacheExit")},
      {11, {}, -1, refused("CacheActivate")},
      {12, {}, -1, refused("CacheDeactivate")},
      {13, {}, -1, refused("CacheLogFlags")},
      {14, {}, -1, refused("CacheStatistics")},
      {15, {}, -1, refused("CacheTranlogging")},
      {16, {}, -1, refused("CacheQuery")},
      {3, {}, -1, refused("CacheDaemonStatus")},
      {22, page_request("nosuch", "k"), 0,
       "%TPage       [N]: (%n) (nosuch    ) Cannot find cache."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    StreamPair pair;
    if (!c.request.empty()) write_record(pair.far_fd, c.request);
    EXPECT_EQ(0, t->call(c.code, *pair.near, nullptr, nullptr));  // each ends its connection
    if (c.reply >= 0) {
      int reply = -1;
      EXPECT_TRUE(receive_int_record(*pair.far, reply));
      EXPECT_EQ(c.reply, reply);
    } else {
      EXPECT_FALSE(readable_now(pair.far_fd));
    }
    EXPECT_EQ(1, count_lines(dir.read("log"), c.line)) << dir.read("log");
  }
  int registered = 0;
  for (int code = 1; code < 24; ++code) registered += t->has(code) ? 1 : 0;
  EXPECT_EQ(11, registered);  // with CacheVersion and CacheDaemonStatus
  EXPECT_TRUE(t->has(0));
  EXPECT_FALSE(t->has(-1));
  EXPECT_FALSE(t->has(24));
  set_global_logger(nullptr);
}

TEST(CorvaneTest, DefaultsAndCurrentDaemon) {
  Corvane d;
  EXPECT_EQ(&d, current_corvane());
  EXPECT_EQ(7175, d.port());
  EXPECT_EQ(String("."), String(d.home()));
  EXPECT_EQ(3, d.trace_flags());
  EXPECT_EQ(64000, d.log_size());
  EXPECT_EQ(1, d.wrap_log());
  EXPECT_EQ(DefaultConnectionTimeout, d.connection_timeout());
  EXPECT_EQ(DefaultSyncInterval, d.sync_interval());
  EXPECT_FALSE(d.remote_admin());
  d.set_connection_timeout(0);
  EXPECT_EQ(0, d.connection_timeout());  // 0: no time-out
  // The value before this call is 0, so reading the default back shows that a negative time-out
  // restores the default and does not merely leave the old value.
  d.set_connection_timeout(-5);
  EXPECT_EQ(DefaultConnectionTimeout, d.connection_timeout());
  // Zero means different things to the two setters: the connection time-out keeps it, while the
  // sync interval takes its default.
  d.set_sync_interval(0);
  EXPECT_EQ(DefaultSyncInterval, d.sync_interval());
  d.set_sync_interval(5000);
  EXPECT_EQ(5000, d.sync_interval());
  EXPECT_EQ(String("Daemon"), String(d.name()));
}

TEST(CorvaneTest, TraceFlagsChangeTheLoggerMaskAlike) {
  // Null drops a logger that an earlier test may have installed. global_logger() must still return
  // a usable object afterwards, since its mask is read below.
  set_global_logger(nullptr);
  Corvane d;
  // The starting mask is read, not assumed, so the later checks hold whatever flags the logger
  // starts with.
  int mask = global_logger()->mask();
  d.add_trace_flags(0x4000 | 8);
  EXPECT_EQ(3 | 0x4000 | 8, d.trace_flags());
  EXPECT_EQ(mask | 0x4000 | 8, global_logger()->mask());
  d.remove_trace_flags(0x4000);
  EXPECT_EQ(3 | 8, d.trace_flags());
  // Removal clears the bit even if the logger had it before add_trace_flags: the flags go from 3 |
  // 0x4000 | 8 to 11, and the mask loses 0x4000 in the same way.
  EXPECT_EQ((mask | 8) & ~0x4000, global_logger()->mask());
  set_global_logger(nullptr);
}

TEST(CorvaneTest, CacheTableIsOrderedByNameAndFindsByName) {
  Corvane d;
  // The names are added out of order, so the alphabetical walk below can't come from insertion
  // order.
  for (const char* n : {"web", "alpha", "mid"}) d.add_cache(d.new_cache(n));
  EXPECT_EQ(3, d.cache_count());
  std::vector<std::string> names;
  d.for_each_cache([&](CacheConfig& c) { names.push_back(c.name.c_str()); });
  EXPECT_EQ((std::vector<std::string>{"alpha", "mid", "web"}), names);
  ASSERT_NE(nullptr, d.find_cache("mid"));
  EXPECT_TRUE(d.find_cache("mid")->HasName("mid"));
  EXPECT_EQ(nullptr, d.find_cache("nope"));
  EXPECT_EQ(nullptr, d.find_cache(""));
  // A derived cache copies the base's settings.
  Cache* base = d.find_cache("web");
  // The size is changed after base was created and before child is made, so 4096 in child can only
  // have come from base at the time of new_cache.
  base->memSize = 4096;
  CacheConfig* derived = d.new_cache("child", base);
  EXPECT_EQ(4096, derived->memSize);
  // child was never passed to add_cache, so the test still owns it and must delete it.
  delete derived;
}

class BackupQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_global_logger(new Logger(new FilePrinter(dir_.file("log").c_str()), 1));
    cache_ = static_cast<Cache*>(d_.new_cache("disk"));
    cache_->syncType = SyncDisk;
    // The trailing slash matters: the backup name follows the root directly, so sequence 7 gives
    // the directory, a slash and backup_7, as the purge test expects.
    cache_->syncRoot = (dir_.path() + "/").c_str();
    d_.add_cache(cache_);
  }
  void TearDown() override { set_global_logger(nullptr); }

  // The returned item carries one reference that belongs to the caller, and each test gives it
  // back with Release. The sequence number becomes the suffix of the backup file's name.
  CacheItem* item(const char* key, int sequence) {
    return CacheItem::Create(cache_, key, static_cast<int>(strlen(key)), new MemoryStore(cache_, 4),
                             sequence, 0, 600);
  }
  std::string log() { return dir_.read("log"); }

  TempDir dir_;
  // Members are destroyed in reverse order, so the daemon goes while the temporary directory still
  // exists.
  Corvane d_;
  Cache* cache_ = nullptr;
};

TEST_F(BackupQueueTest, NothingIsQueuedBeforeStartUpEnds) {
  CacheItem* i = item("k", 1);
  // mark_started has not been called, so the request must be dropped without taking a reference; a
  // count of 2 below would mean a leaked item.
  d_.queue_backup(i, BackupWrite);
  EXPECT_EQ(0, d_.backup_queue_length());
  EXPECT_EQ(1, i->References());
  i->Release();
}

TEST_F(BackupQueueTest, WriteThenPurgeDrainsAsOnePurge) {
  d_.mark_started();
  CacheItem* i = item("k1", 7);
  dir_.write("backup_7", "old backup");
  d_.queue_backup(i, BackupWrite);
  d_.queue_backup(i, BackupPurge);
  d_.queue_backup(i, BackupWrite);  // a queued purge never turns back into a write
  EXPECT_EQ(1, d_.backup_queue_length());
  EXPECT_EQ(2, i->References());  // the queue holds one
  d_.drain_backups();
  EXPECT_EQ(0, d_.backup_queue_length());
  EXPECT_EQ(1, i->References());
  EXPECT_FALSE(dir_.exists("backup_7"));
  std::string expected =
      "Backup [purge] cache = disk dump_id = " + dir_.path() + "/backup_7 key = k1 keylen = 2";
  EXPECT_EQ(1, count_lines(log(), "%T" + expected)) << log();
  i->Release();
}

TEST_F(BackupQueueTest, PurgeThenWriteIsOnePurge) {
  d_.mark_started();
  CacheItem* i = item("k2", 8);
  // No backup_8 file exists here, so the purge must also be logged and finished when there is
  // nothing to delete.
  d_.queue_backup(i, BackupPurge);
  d_.queue_backup(i, BackupWrite);
  EXPECT_EQ(1, d_.backup_queue_length());
  d_.drain_backups();
  EXPECT_EQ(1, count_of(log(), "Backup [purge]"));
  EXPECT_EQ(0, count_of(log(), "Backup [write]"));
  EXPECT_EQ(1, i->References());
  i->Release();
}

TEST_F(BackupQueueTest, AWriteIsDrainedAndMayBeQueuedAgain) {
  d_.mark_started();
  CacheItem* i = item("k3", 9);
  d_.queue_backup(i, BackupWrite);
  d_.drain_backups();
  EXPECT_EQ(1, count_of(log(), "Backup [write] cache = disk"));
  // The drain has to put the state back to BackupNone, which lets the second write below be queued
  // as a new entry.
  EXPECT_EQ(BackupNone, i->backupState.load());
  EXPECT_EQ(1, i->References());
  d_.queue_backup(i, BackupWrite);
  EXPECT_EQ(1, d_.backup_queue_length());
  d_.drain_backups();
  // The log is not emptied between the drains, so 2 is one line from each.
  EXPECT_EQ(2, count_of(log(), "Backup [write]"));
  i->Release();
}

TEST_F(BackupQueueTest, AFailedWriteIsQueuedOnceForTheNextDrain) {
  d_.mark_started();
  CacheItem* i = item("k4", 10);
  String root = cache_->syncRoot;
  cache_->syncRoot = (dir_.path() + "/missing/").c_str();
  d_.queue_backup(i, BackupWrite);
  d_.drain_backups();
  EXPECT_EQ(1, count_of(log(), "Cannot open backup object")) << log();
  EXPECT_EQ(1, d_.backup_queue_length());
  EXPECT_EQ(BackupWrite, i->backupState.load());
  EXPECT_EQ(2, i->References());  // one reference for the one queue entry
  cache_->syncRoot = root;
  d_.drain_backups();
  EXPECT_EQ(0, d_.backup_queue_length());
  EXPECT_EQ(BackupNone, i->backupState.load());
  EXPECT_TRUE(dir_.exists("backup_10"));
  EXPECT_EQ(1, i->References());
  i->Release();
}

TEST_F(BackupQueueTest, DeferredInitOutcomes) {
  struct Case {
    bool result;
    int syncType;
    CacheState before;
    CacheState after;
    const char* line;
  } cases[] = {
      {true, SyncWarm, Pending, Active, "Deferred initialization complete.  Cache disk started."},
      {false, SyncHot, Active, Active,
       "Optional deferred initialization failed.  Cache disk started cold."},
      {false, SyncWarm, Pending, Inactive,
       "Deferred initialization failed.  Cache disk deactivated. Init errno = 111"},
      {true, SyncWarm, Inactive, Inactive,
       "Deferred initialization not completed because cache disk is marked inactive."},
  };
  for (const Case& c : cases) {
    cache_->syncType = c.syncType;
    cache_->state.store(c.before);
    int dummy = 0;
    d_.deferred_init_done(cache_, c.result ? &dummy : nullptr, 111);
    EXPECT_EQ(c.after, cache_->state.load()) << c.line;
    EXPECT_EQ(1, count_lines(log(), std::string("%T") + c.line)) << log();
  }
  d_.deferred_init_done(nullptr, nullptr, 0);  // no cache: nothing
}

}  // namespace
