// The backup drain against a started disk-sync cache: the file of a purged version
// stays while its key is present and no newer version has a file, a busy item is
// never waited for, and drains racing rewrites leave every key one whole file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cache/CacheItem.h"
#include "cache/ItemHandle.h"
#include "daemon/Corvane.h"
#include "protocol/Wire.h"
#include "support/Harness.h"
#include "util/Dprintf.h"

using namespace corvane;

namespace {

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_global_logger(new Logger(new FilePrinter(dir_.file("log").c_str()), 1));
    cache_ = static_cast<Cache*>(d_.new_cache("disk"));
    cache_->syncType = SyncDisk;
    cache_->root = dir_.make_dir("root").c_str();
    cache_->syncRoot = dir_.make_dir("sync").c_str();
    cache_->memSize = 1 << 20;
    cache_->datumMemoryLimit = 1 << 16;
    cache_->hashing = 1;
    cache_->checkExpiration = 0;
    d_.add_cache(cache_);
    ASSERT_EQ(Started, cache_->Initialize());
    cache_->SetActive();
    d_.mark_started();
  }
  void TearDown() override { set_global_logger(nullptr); }

  // Opens key for writing with data written; the caller closes it.
  ItemHandle* open_written(const std::string& key, const std::string& data) {
    CorvaneToken token(key.data(), static_cast<int>(key.size()), static_cast<int>(data.size()));
    token.disposition = CacheWO;
    ItemHandle* h = cache_->OpenItem(token);
    if (h != nullptr) h->copy_in(data.data(), static_cast<int>(data.size()));
    return h;
  }
  bool put(const std::string& key, const std::string& data) {
    ItemHandle* h = open_written(key, data);
    if (h == nullptr) return false;
    cache_->CloseItem(h);
    return true;
  }
  int sequence_of(const std::string& key) {
    int sequence = -1;
    cache_->VisitItems(
        [](int) { return true; },
        [&](CacheItem& item) {
          if (std::string(item.KeyText(), static_cast<size_t>(item.KeyLength())) == key)
            sequence = item.Sequence();
          return true;
        });
    return sequence;
  }
  bool has_backup(int sequence) { return dir_.exists("sync/backup_" + std::to_string(sequence)); }
  int backups() {
    int n = 0;
    for (int s = 1; s <= Read(cache_->Counters().itemSequence); ++s) n += has_backup(s);
    return n;
  }

  TempDir dir_;
  Corvane d_;
  Cache* cache_ = nullptr;
};

TEST_F(DrainTest, PurgedVersionKeepsItsFileUntilANewerOneHasOne) {
  ASSERT_TRUE(put("k", "v1"));
  int v1 = sequence_of("k");
  d_.drain_backups();
  ASSERT_TRUE(has_backup(v1));

  // A rewrite in progress at the drain: v1 is purged, v2 not written yet.
  ItemHandle* writer = open_written("k", "v2");
  ASSERT_NE(nullptr, writer);
  int v2 = sequence_of("k");
  ASSERT_NE(v1, v2);
  d_.drain_backups();
  EXPECT_TRUE(has_backup(v1)) << "the only backup of a present key";
  EXPECT_FALSE(has_backup(v2));
  cache_->CloseItem(writer);
  d_.drain_backups();
  EXPECT_TRUE(has_backup(v2));
  EXPECT_FALSE(has_backup(v1)) << "deleted once v2's file is written";

  // A key that leaves the cache takes its file along; versions superseded before
  // any drain leave nothing behind.
  ASSERT_TRUE(put("k", "v3"));
  ASSERT_TRUE(put("k", "v4"));
  int v4 = sequence_of("k");
  d_.drain_backups();
  EXPECT_EQ(1, backups());
  EXPECT_TRUE(has_backup(v4));
  CorvaneToken token("k", 1);
  cache_->PurgeKey(token);
  d_.drain_backups();
  EXPECT_EQ(0, backups());
  EXPECT_EQ(0, d_.backup_queue_length());
}

TEST_F(DrainTest, AnItemAWriterHoldsIsLeftForTheNextDrain) {
  ItemHandle* writer = open_written("w", "being written");
  ASSERT_NE(nullptr, writer);
  int w = sequence_of("w");
  // A dependency change queues the backup of the item the writer holds.
  ASSERT_EQ(CacheFound, cache_->AddDependency("w", 1, "rec"));
  ASSERT_TRUE(put("other", "o"));
  d_.drain_backups();  // returns: the held item is skipped, not waited for
  EXPECT_FALSE(has_backup(w));
  EXPECT_TRUE(has_backup(sequence_of("other")));
  EXPECT_EQ(1, d_.backup_queue_length());
  cache_->CloseItem(writer);
  d_.drain_backups();
  EXPECT_TRUE(has_backup(w));
}

TEST_F(DrainTest, ReaderDoesNotHoldUpTheDrain) {
  ASSERT_TRUE(put("r", "read slowly"));
  CorvaneToken token("r", 1);
  token.disposition = CacheRO;
  ItemHandle* reader = cache_->OpenItem(token);
  ASSERT_NE(nullptr, reader);
  ASSERT_EQ(CacheFound, cache_->AddDependency("r", 1, "rec"));
  d_.drain_backups();
  EXPECT_TRUE(has_backup(sequence_of("r")));
  EXPECT_EQ(0, d_.backup_queue_length());
  cache_->CloseItem(reader);
}

// Drains on one thread while two rewrite a few keys: whenever a drain has ended,
// every key written before it has a file; the shutdown drain leaves exactly one
// file per key, holding its last version.
TEST_F(DrainTest, DrainsRacingRewritesKeepAFilePerKey) {
  const int kKeys = 8;
  for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(put("k" + std::to_string(k), "0"));
  d_.drain_backups();
  ASSERT_EQ(kKeys, backups());
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::thread drainer([&] {
    while (!stop.load()) {
      d_.drain_backups();
      if (backups() < kKeys) lost.fetch_add(1);  // a count taken after a drain
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int round = 1; round <= 300; ++round)
        put("k" + std::to_string((round + t) % kKeys), std::to_string(round));
    });
  for (std::thread& w : writers) w.join();
  stop.store(true);
  drainer.join();
  EXPECT_EQ(0, lost.load());
  d_.drain_backups();
  EXPECT_EQ(kKeys, backups());
  EXPECT_EQ(0, d_.backup_queue_length());
  for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(has_backup(sequence_of("k" + std::to_string(k))));
}

}  // namespace
