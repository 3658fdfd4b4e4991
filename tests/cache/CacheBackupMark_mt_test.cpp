// Backup marks of a disk-sync cache: which items the engine asks its owner to
// back up or to purge, and that asking never waits for the item's data lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "CacheFixture.h"
#include "support/Eventually.h"

using namespace corvane;

namespace {

// An owner that records each backup request as (item sequence, op). Sequences
// name items uniquely; pointers could be reused once an item is freed.
class RecordingOwner : public CacheOwner {
 public:
  void queue_backup(CacheItem* item, int op) override {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.emplace_back(item->Sequence(), op);
  }
  std::vector<std::pair<int, int>> Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  std::vector<int> OpsOf(int sequence) {
    std::vector<int> ops;
    for (const auto& r : Requests())
      if (r.first == sequence) ops.push_back(r.second);
    return ops;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, int>> requests_;
};

class BackupMarkTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    cache_->syncType = SyncDisk;
    cache_->syncRoot = (dir_ + "/").c_str();
    cache_->hashing = 1;
    cache_->SetOwner(&owner_);
  }
  int SequenceOf(const std::string& key) {
    CorvaneToken t = Token(key, CacheRO);
    ItemHandle* h = cache_->OpenItem(t);
    if (!h) return -1;
    int sequence = h->item()->Sequence();
    cache_->CloseItem(h);
    return sequence;
  }

  RecordingOwner owner_;
};

// A session that holds k open (for reading or writing) and changes k's
// dependencies before it closes: the change returns at once and asks for a
// backup write. The change runs on a thread of its own so that a wait on the
// session's own handle fails the test instead of hanging it.
TEST_F(BackupMarkTest, DependencyChangeOnAnItemTheSessionHoldsOpenDoesNotWait) {
  struct Case {
    const char* name;
    int disposition;
    bool add;
  } cases[] = {
      {"reader adds", CacheRO, true},
      {"reader deletes", CacheRO, false},
      {"writer adds", CacheWO, true},
      {"writer deletes", CacheWO, false},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Put("k", "data"), CacheFound);
    ASSERT_EQ(cache_->AddDependency("k", 1, "rec"), CacheFound);
    std::atomic<ItemHandle*> open{nullptr};
    std::promise<int> changed;
    std::future<int> result = changed.get_future();
    std::thread session([&] {
      CorvaneToken t = Token("k", c.disposition, 4);
      ItemHandle* h = cache_->OpenItem(t);
      open = h;
      if (!h) {
        changed.set_value(-1);
        return;
      }
      int rc = CacheFound;
      if (c.add)
        rc = cache_->AddDependency("k", 1, "other");
      else
        cache_->DeleteDependency("k", 1, "rec");
      changed.set_value(rc);
      if (c.disposition == CacheRO) {
        // A second reader of the key, on the same thread, is not held up either.
        CorvaneToken again = Token("k", CacheRO);
        if (ItemHandle* second = cache_->OpenItem(again)) cache_->CloseItem(second);
      }
    });
    bool finished = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the dependency change waits for the session's own handle";
    if (!finished) {
      // Unblock the session by closing its handle for it.
      ASSERT_TRUE(eventually([&] { return open.load() != nullptr; }, "the session's open"));
      cache_->CloseItem(open.load());
      session.join();
      continue;
    }
    EXPECT_EQ(result.get(), CacheFound);
    session.join();
    ItemHandle* h = open.load();
    ASSERT_NE(h, nullptr);
    int sequence = h->item()->Sequence();
    if (c.disposition == CacheWO) h->copy_in("new!", 4);
    cache_->CloseItem(h);
    std::vector<int> ops = owner_.OpsOf(sequence);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), BackupWrite);
    EXPECT_EQ(Get("k"), c.disposition == CacheWO ? "new!" : "data");
  }
  EXPECT_TRUE(cache_->CheckInvariants());
}

}  // namespace

// A writer whose item leaves the cache while it writes: the item's backup purge
// is asked for, and no backup write after it (the data is gone). A writer whose
// item stays gets its backup write at the close.
TEST_F(BackupMarkTest, WriterWhoseItemLeftTheCacheAsksForNoBackupWrite) {
  struct Case {
    const char* name;
    std::function<void(Cache&)> remove;  // null: the item stays
  } cases[] = {
      {"stays", nullptr},
      {"replaced by a second write", [this](Cache&) { ASSERT_EQ(Put("k", "second"), CacheFound); }},
      {"purged", [](Cache& c) { c.PurgeKey(Token("k", CacheNone)); }},
      {"cleared", [](Cache& c) { c.Clear(); }},
      {"invalidated", [](Cache& c) { c.InvalidateRecord("rec", true); }},
      {"expired",
       [this](Cache& c) {
         clock_.advance(c.lifetime + 1);
         c.Expire();
       }},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_->Clear();
    CorvaneToken t = Token("k", CacheWO, 5);
    ItemHandle* writer = cache_->OpenItem(t);
    ASSERT_NE(writer, nullptr);
    int sequence = writer->item()->Sequence();
    ASSERT_EQ(cache_->AddDependency("k", 1, "rec"), CacheFound);
    ASSERT_EQ(owner_.OpsOf(sequence), std::vector<int>{BackupWrite});
    writer->copy_in("first", 5);
    if (c.remove) c.remove(*cache_);
    cache_->CloseItem(writer);
    if (c.remove)
      EXPECT_EQ(owner_.OpsOf(sequence), (std::vector<int>{BackupWrite, BackupPurge}));
    else
      EXPECT_EQ(owner_.OpsOf(sequence), (std::vector<int>{BackupWrite, BackupWrite}));
  }
  EXPECT_TRUE(cache_->CheckInvariants());
}
