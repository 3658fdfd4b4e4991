// The periodic backup drain of a cache with sync-type disk: a stored item is written
// to its backup file at the next drain, a purged one's file is deleted.
#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// Waits until the file exists (or not).
::testing::AssertionResult wait_file(TempDir& dir, const std::string& name, bool present) {
  return eventually([&] { return dir.exists(name) == present; },
                    name + (present ? " written" : " deleted"));
}

TEST(BackupTest, DrainWritesAndDeletesBackupFiles) {
  TestDaemon d;
  std::string sync_root = d.root("backups");
  std::string caches =
      d.memory_cache("disk", false, "  sync-type = disk\n  sync-root = " + sync_root + "\n") +
      d.memory_cache("cold");
  ASSERT_TRUE(d.start(caches, "  sync-interval = 1\n")) << d.log() << d.stderr_text();
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(d.port()));
  RawSession s(c);
  ASSERT_EQ(0, s.init("disk"));
  ASSERT_TRUE(s.put("kept", "backed up"));
  ASSERT_TRUE(
      d.wait_log("Backup [write] cache = disk dump_id = " + sync_root + "backup_", 1, 20000))
      << d.log();
  std::string log = d.log();
  size_t at = log.find("dump_id = " + sync_root);
  std::string file = log.substr(at + 10 + sync_root.size());
  file = file.substr(0, file.find(' '));
  EXPECT_TRUE(wait_file(d.dir(), "backups/" + file, true)) << file;
  EXPECT_TRUE(log.find("key = kept keylen = 4") != std::string::npos);

  EXPECT_TRUE(s.purge("kept"));
  ASSERT_TRUE(d.wait_log("Backup [purge] cache = disk", 1, 20000)) << d.log();
  EXPECT_TRUE(wait_file(d.dir(), "backups/" + file, false));
  EXPECT_EQ(0, d.stop());
}

}  // namespace
