// Cache settings as the parser stores them: defaults, conversions, inheritance,
// the settings dump and the resolution of relative paths.
#include <gtest/gtest.h>

#include <string>

#include "cache/CacheConfig.h"
#include "config/ConfigFixture.h"
#include "config/Parser.h"

using namespace corvane;

namespace {

// The parsing tests put this stanza ahead of their cache stanzas. It sets nothing, so the manager
// keeps what the target already holds, such as a port assigned before the parse.
const std::string kManager = "cache-manager {\n;\n}\n";

// The copy into std::string lets the tests search the dump with find and compare the result with
// std::string::npos.
std::string settings(const CacheConfig& cache) { return cache.SettingsText().c_str(); }

// Parses a manager stanza and the given cache stanzas; fails the test on refusal.
void parse_ok(FakeTarget& target, const std::string& text) {
  // The capture has to exist before the parse, or messages logged during it would be missed by the
  // check below.
  LogCapture log;
  testing::internal::CaptureStdout();
  bool accepted = parse_configuration(target, text);
  // Ends the stdout capture before the assertions, so that a failure message is not swallowed with
  // the parser's output.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(accepted) << log.text();
  // Stricter than acceptance: a parse that succeeds but logs anything fails here too. A failed
  // ASSERT leaves only this helper, so the calling test still goes on to its own checks.
  ASSERT_EQ(log.text(), "");
}

TEST(Settings, EmptyStanzaTakesEveryDefault) {
  FakeTarget target;
  parse_ok(target, kManager + "web {\n}\n");
  CacheConfig& web = target.cache("web");
  // The whole text is compared, so the order of the settings and the tabs count as well. The
  // suffix "(mem-size)" marks a key-mem-size that was not set and follows mem-size, here 1024.
  EXPECT_EQ(web.SettingsText(),
            "web {\n"
            "\troot = \n"
            "\tmem-size = 1024\n"
            "\tfs-size = 0\n"
            "\thashing = no\n"
            "\tlifetime = 600\n"
            "\tcheck-expiration = 60\n"
            "\tdatum-memory-limit = 4196\n"
            "\tdatum-disk-limit = -1\n"
            "\tmax-key-length = 1048576\n"
            "\tkey-mem-size = 1024 (mem-size)\n"
            "\tstat-file = \n"
            "\tstat-interval = 0\n"
            "\tcaching = no\n"
            "}");
  // The dump prints "caching = no" for this state as well as for Inactive, so only the field tells
  // a cache with no caching statement from one that was turned off.
  EXPECT_EQ(web.state.load(), Uninitialized);
  // Held in milliseconds but dumped in seconds: the 60 in the text above is 60000 here.
  EXPECT_EQ(web.checkExpiration, 60000);
  EXPECT_EQ(web.resetStatCounters, 1);
  EXPECT_EQ(web.tranLogging, 0);
  EXPECT_EQ(web.tranLogSize, 64000);
  EXPECT_EQ(web.wrapTranLog, 1);
  EXPECT_EQ(web.syncType, SyncCold);
  EXPECT_EQ(web.syncContent, SyncAll);
  EXPECT_EQ(web.syncMode, 2);
  EXPECT_EQ(web.syncPort, 7175);
  EXPECT_TRUE(web.syncSite.empty());
  EXPECT_TRUE(web.syncRoot.empty());
  EXPECT_TRUE(web.tranLog.empty());
}

TEST(Settings, CacheBuiltWithoutANameIsCache0) {
  CacheConfig unnamed;
  // Names are matched with regard to case, and a null name matches nothing instead of being
  // dereferenced.
  EXPECT_TRUE(unnamed.HasName("Cache0"));
  EXPECT_FALSE(unnamed.HasName("cache0"));
  EXPECT_FALSE(unnamed.HasName(nullptr));
}

TEST(Settings, StatementsAreConvertedOnStore) {
  FakeTarget target;
  parse_ok(target, kManager +
                       "web {\n"
                       "root = /var/cache/web\n"
                       "caching = yes\n"
                       "fs-size = 2K\n"
                       "hashing = on\n"
                       "mem-size = 4MB\n"
                       "lifetime = 1H\n"
                       "check-expiration = 2M\n"
                       "datum-memory-limit = 512B\n"
                       "datum-disk-limit = 100\n"
                       "stat-file = stats/web.log\n"
                       "stat-interval = 30\n"
                       "reset-stat-counters = no\n"
                       "sync-site = db-1.example\n"
                       "sync-content = dependencies-only\n"
                       "sync-type = hot\n"
                       "sync-port = 7200\n"
                       "sync-root = /backup/\n"
                       "tran-logging = yes\n"
                       "tran-log-size = 1K\n"
                       "tran-log = tran.log\n"
                       "wrap-tran-log = off\n"
                       "max-key-length = 2K\n"
                       "key-mem-size = 64K\n"
                       "}\n");
  CacheConfig& web = target.cache("web");
  // Size suffixes are binary: 2K is 2 * 1024 = 2048, and 4MB below is 4 * 1024 * 1024 = 4194304.
  EXPECT_EQ(web.maxKeyLength, 2048);
  EXPECT_EQ(web.keyMemSize, 65536);
  EXPECT_EQ(web.KeyBudget(), 65536);
  // The newline straight after 65536 is part of the check: a key-mem-size set explicitly is dumped
  // without the "(mem-size)" suffix.
  EXPECT_NE(settings(web).find("\tmax-key-length = 2048\n\tkey-mem-size = 65536\n"),
            std::string::npos);
  EXPECT_EQ(web.root, "/var/cache/web");
  EXPECT_EQ(web.state.load(), Active);
  EXPECT_EQ(web.fsSize, 2048);
  EXPECT_EQ(web.hashing, 1);
  EXPECT_EQ(web.memSize, 4194304);
  EXPECT_EQ(web.lifetime, 3600);
  // In a time, M means minutes, not a size: 2M is 2 * 60 = 120 seconds, stored as 120000
  // milliseconds.
  EXPECT_EQ(web.checkExpiration, 120000);
  EXPECT_EQ(web.datumMemoryLimit, 512);
  EXPECT_EQ(web.datumDiskLimit, 100);
  EXPECT_EQ(web.statFile, "stats/web.log");
  EXPECT_EQ(web.statInterval, 30000);
  EXPECT_EQ(web.resetStatCounters, 0);
  EXPECT_EQ(web.syncSite, "db-1.example");
  EXPECT_EQ(web.syncContent, SyncDependenciesOnly);
  EXPECT_EQ(web.syncType, SyncHot);
  EXPECT_EQ(web.syncPort, 7200);
  EXPECT_EQ(web.syncRoot, "/backup/");
  EXPECT_EQ(web.tranLogging, 1);
  EXPECT_EQ(web.tranLogSize, 1024);
  EXPECT_EQ(web.tranLog, "tran.log");
  EXPECT_EQ(web.wrapTranLog, 0);
  // The two intervals are both stored in milliseconds but dumped differently: check-expiration is
  // turned back into seconds (120), while stat-interval is printed as stored (30000 for the 30 in
  // the file).
  EXPECT_NE(settings(web).find("\tcheck-expiration = 120\n"), std::string::npos);
  EXPECT_NE(settings(web).find("\tstat-interval = 30000\n"), std::string::npos);
  EXPECT_NE(settings(web).find("\tcaching = yes\n"), std::string::npos);
}

TEST(Settings, SyncWordsMapToTheirValues) {
  // Each row names both expected values, so a statement that also disturbed the other setting
  // would fail; the one not mentioned must keep its default.
  struct Case {
    const char* statement;
    int content, type;
  } cases[] = {
      {"sync-content = all", SyncAll, SyncCold},
      {"sync-content = data-only", SyncDataOnly, SyncCold},
      {"sync-type = disk", SyncAll, SyncDisk},
      {"sync-type = warm", SyncAll, SyncWarm},
      {"sync-type = cold", SyncAll, SyncCold},
  };
  for (const Case& c : cases) {
    FakeTarget target;
    parse_ok(target, kManager + "web {\n" + c.statement + "\n}\n");
    EXPECT_EQ(target.cache("web").syncContent, c.content) << c.statement;
    EXPECT_EQ(target.cache("web").syncType, c.type) << c.statement;
  }
}

TEST(Settings, LaterStatementsWinAndCachingNoIsInactive) {
  FakeTarget target;
  parse_ok(target,
           kManager + "web {\nmem-size = 1\nmem-size = 2\ncaching = yes\ncaching = no\n}\n");
  EXPECT_EQ(target.cache("web").memSize, 2);
  // An explicit "no" gives Inactive, unlike the Uninitialized of a stanza without the statement.
  EXPECT_EQ(target.cache("web").state.load(), Inactive);
  EXPECT_NE(settings(target.cache("web")).find("\tcaching = no\n"), std::string::npos);
}

TEST(Settings, SyncPortIsTheManagerPortWhenTheHeaderIsRead) {
  FakeTarget target;
  target.portNumber = 9000;  // as "-p 9000" leaves it
  // The stanza order is the point: "first" opens while the port is still 9000, and the second
  // manager stanza changes it to 8000 only for headers read afterwards.
  parse_ok(target, kManager +
                       "first {\n}\n"
                       "cache-manager {\nport = 8000\n}\n"
                       "second {\n}\n"
                       "third {\nsync-port = 1\n}\n"
                       "derived : first {\n}\n");
  EXPECT_EQ(target.cache("first").syncPort, 9000);
  EXPECT_EQ(target.cache("second").syncPort, 8000);
  EXPECT_EQ(target.cache("third").syncPort, 1);
  // The port is 8000 when this header is read, so 9000 can only have come from "first".
  EXPECT_EQ(target.cache("derived").syncPort, 9000);  // inherited, not the port
}

TEST(Settings, DerivedCacheCopiesEverythingButNameAndSyncRoot) {
  FakeTarget target;
  // Every statement in "base" gives a value other than its default, so a setting missed by the
  // copy shows up as a default in "web".
  parse_ok(target, kManager +
                       "base {\n"
                       "root = /r\ncaching = yes\nfs-size = 5\nhashing = yes\nmem-size = 6\n"
                       "lifetime = 7\ncheck-expiration = 8\ndatum-memory-limit = 9\n"
                       "datum-disk-limit = 10\nstat-file = /s\nstat-interval = 11\n"
                       "reset-stat-counters = no\nsync-site = peer\nsync-content = data-only\n"
                       "sync-type = warm\nsync-port = 12\nsync-root = /backup/\n"
                       "tran-logging = yes\ntran-log-size = 13\ntran-log = /t\n"
                       "wrap-tran-log = no\nmax-key-length = 14\nkey-mem-size = 15\n"
                       "}\n"
                       "web : base {\nhashing = no\n}\n");
  CacheConfig& base = target.cache("base");
  CacheConfig& web = target.cache("web");
  EXPECT_TRUE(web.HasName("web"));
  EXPECT_TRUE(web.syncRoot.empty());
  EXPECT_EQ(web.hashing, 1);  // "hashing = no" never removes the table
  std::string expected = base.SettingsText().c_str();
  // The dump begins with the cache name; swapping the four characters of "base" for "web" leaves a
  // text that must match in full.
  expected.replace(0, 4, "web");
  EXPECT_EQ(web.SettingsText(), expected.c_str());
  EXPECT_EQ(web.state.load(), Active);
  EXPECT_EQ(web.resetStatCounters, 0);
  // The sync and tran-log settings do not appear in the dump, so equal dumps say nothing about
  // them and each is checked by field.
  EXPECT_EQ(web.syncSite, "peer");
  EXPECT_EQ(web.syncContent, SyncDataOnly);
  EXPECT_EQ(web.syncType, SyncWarm);
  EXPECT_EQ(web.syncPort, 12);
  EXPECT_EQ(web.syncMode, 2);
  EXPECT_EQ(web.tranLogging, 1);
  EXPECT_EQ(web.tranLogSize, 13);
  EXPECT_EQ(web.tranLog, "/t");
  EXPECT_EQ(web.wrapTranLog, 0);
  EXPECT_EQ(web.maxKeyLength, 14);
  EXPECT_EQ(web.keyMemSize, 15);
}

TEST(Settings, DerivedCacheTakesTheBaseAsItWasClosed) {
  FakeTarget target;
  parse_ok(target, kManager +
                       "base {\nlifetime = 5\n}\nweb : base {\nlifetime = 6\n}\n"
                       "img : web {\nmem-size = 1\n}\n");
  EXPECT_EQ(target.cache("base").lifetime, 5);
  EXPECT_EQ(target.cache("web").lifetime, 6);
  // Inheritance chains through the nearest base: "img" gets the 6 that "web" set, not the 5 of
  // "base".
  EXPECT_EQ(target.cache("img").lifetime, 6);
  EXPECT_EQ(target.cache("img").memSize, 1);
  // A derived cache has its own copy, so setting mem-size in "img" leaves "web" at the default.
  EXPECT_EQ(target.cache("web").memSize, 1024);
}

TEST(Settings, DuplicateStanzaLeavesTheFirstDefinition) {
  FakeTarget target;
  LogCapture log;
  // Calls the parser directly because parse_ok also demands an empty log. The repeated stanza does
  // not make the parse fail, but its mem-size of 2 is not applied.
  ASSERT_TRUE(
      parse_configuration(target, kManager + "web {\nmem-size = 1\n}\nweb {\nmem-size = 2\n}\n"));
  EXPECT_EQ(target.cache("web").memSize, 1);
}

TEST(Settings, DumpSettingsLogsTheBlockAtFlagOne) {
  CacheConfig web("web");
  web.root = "/srv/web/";
  web.statFile = "/srv/stats";
  LogCapture log;
  web.DumpSettings();
  EXPECT_EQ(log.text(), std::string(web.SettingsText().c_str()) + "\n");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(log.text().rfind("web {\n\troot = /srv/web/\n", 0), 0u);
  EXPECT_NE(log.text().find("\tstat-file = /srv/stats\n"), std::string::npos);
}

TEST(Settings, MakePathsAbsolute) {
  struct Case {
    const char* home;
    const char* path;
    const char* resolved;      // root and sync-root
    const char* tranResolved;  // tran-log: an empty path stays empty
    const char* statResolved;  // stat-file: an empty one names a file of the cache's own
  } cases[] = {
      {"/srv", "cache", "/srv/cache", "/srv/cache", "/srv/cache"},
      {"/srv", "", "/srv/", "", "/srv/web.stats"},
      {"/srv", "/abs/path", "/abs/path", "/abs/path", "/abs/path"},
      {".", "cache", "./cache", "./cache", "./cache"},
      {"/srv/", "c", "/srv//c", "/srv//c", "/srv//c"},
  };
  for (const Case& c : cases) {
    // A new object for each row, since the call overwrites the paths in place.
    CacheConfig cache("web");
    cache.root = c.path;
    cache.statFile = c.path;
    cache.syncRoot = c.path;
    cache.tranLog = c.path;
    // A relative path is joined to the home with a slash that is added even when the home ends in
    // one, giving "/srv//c". A home of "." is kept as written, not expanded to the working
    // directory.
    cache.MakePathsAbsolute(c.home);
    EXPECT_EQ(cache.root, c.resolved) << c.home << " " << c.path;
    // With an empty path the file name is built from the cache name, "web" giving
    // "/srv/web.stats".
    EXPECT_EQ(cache.statFile, c.statResolved) << c.home << " " << c.path;
    EXPECT_EQ(cache.syncRoot, c.resolved) << c.home << " " << c.path;
    EXPECT_EQ(cache.tranLog, c.tranResolved) << c.home << " " << c.path;
  }
}

}  // namespace
