// Many threads opening, writing, reading, purging, invalidating, expiring and
// querying the same small key set, in memory and on disk. At the end: every read
// returned exactly what one completed writer wrote, no space is left in the
// gauges once the cache is cleared, and every item was released (the sanitizer
// builds report leaks).
#include <atomic>
#include <random>
#include <thread>

#include "CacheFixture.h"

using namespace corvane;

namespace {

// A self-checking value: "<key>#<stamp>#<length>#" followed by filler derived
// from the stamp, `length` bytes in all (so a cut value does not pass).
std::string MakeValue(const std::string& key, unsigned stamp, int length) {
  std::string v = key + "#" + std::to_string(stamp) + "#" + std::to_string(length) + "#";
  std::mt19937 fill(stamp);
  while (static_cast<int>(v.size()) < length) v += static_cast<char>('a' + fill() % 26);
  return v;
}

bool IsValid(const std::string& key, const std::string& v) {
  size_t first = v.find('#');
  size_t second = first == std::string::npos ? first : v.find('#', first + 1);
  if (second == std::string::npos || v.substr(0, first) != key) return false;
  unsigned stamp = static_cast<unsigned>(std::stoul(v.substr(first + 1, second - first - 1)));
  return MakeValue(key, stamp, static_cast<int>(v.size())) == v;
}

class StressTest : public CacheTest {};

TEST_F(StressTest, ConcurrentOperationsOnASmallKeySet) {
  cache_->memSize = 16 * 1024;      // small: purges for room happen often
  cache_->datumMemoryLimit = 2000;  // larger items go to disk
  cache_->fsSize = 64 * 1024;
  cache_->datumDiskLimit = 1 << 20;
  cache_->hashing = 1;
  cache_->lifetime = 50;
  Start();

  constexpr int kThreads = 8;
  constexpr int kIterations = 2500;
  const std::vector<std::string> keys = {"a", "b", "c", "d", "ee", "ff", "ggg", "h"};
  std::atomic<int> badReads{0}, goodReads{0};

  auto worker = [&](int id) {
    std::mt19937 rng(1234u + static_cast<unsigned>(id));
    for (int i = 0; i < kIterations; ++i) {
      const std::string& key = keys[rng() % keys.size()];
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {  // write, sometimes announcing more than is written
          int length = 32 + static_cast<int>(rng() % 4000);  // longer than the header
          unsigned stamp = static_cast<unsigned>(id) * 1000000u + static_cast<unsigned>(i);
          std::string v = MakeValue(key, stamp, length);
          CorvaneToken t = Token(key, rng() % 4 ? CacheWO : CacheWOQ, length);
          if (ItemHandle* h = cache_->OpenItem(t)) {
            h->copy_in(v.data(), length);
            cache_->CloseItem(h);
          }
          break;
        }
        case 3:
        case 4:
        case 5: {  // read
          CorvaneToken t = Token(key, CacheRO);
          if (ItemHandle* h = cache_->OpenItem(t)) {
            std::string v(static_cast<size_t>(t.length), '\0');
            int n = h->copy_out(v.data(), t.length);
            v.resize(static_cast<size_t>(n));
            cache_->CloseItem(h);
            if (IsValid(key, v))
              ++goodReads;
            else
              ++badReads;
          }
          break;
        }
        case 6: cache_->PurgeKey(Token(key, CacheNone)); break;
        case 7: {
          std::string record = "r" + std::to_string(rng() % 3);
          cache_->AddDependency(key.data(), static_cast<int>(key.size()), record.c_str());
          if (rng() % 4 == 0) cache_->InvalidateRecord(record.c_str(), rng() % 2);
          break;
        }
        case 8: {
          std::vector<ItemInfo> all;
          cache_->QueryAll(all);
          cache_->QueryKey(Token(key, CacheNone));
          cache_->GetStatistics(rng() % 2);
          break;
        }
        case 9:
          if (rng() % 8 == 0) {
            clock_.advance(20);
            cache_->Expire();
          } else if (rng() % 50 == 0) {
            cache_->Clear();
          } else {
            cache_->DeleteDependency(key.data(), static_cast<int>(key.size()), "r1");
          }
          break;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(badReads.load(), 0);
  EXPECT_GT(goodReads.load(), 0);
  EXPECT_TRUE(cache_->CheckInvariants());
  EXPECT_LE(cache_->MemoryUsed(), cache_->memSize);
  EXPECT_LE(cache_->DiskUsed(), cache_->fsSize);

  cache_->Clear();
  EXPECT_EQ(cache_->MemoryUsed(), 0);
  EXPECT_EQ(cache_->DiskUsed(), 0);
  EXPECT_EQ(cache_->MemoryItems(), 0);
  EXPECT_EQ(cache_->DiskItems(), 0);
  EXPECT_EQ(Read(cache_->Counters().memoryFree), cache_->memSize);
  EXPECT_EQ(Read(cache_->Counters().diskFree), cache_->fsSize);
  EXPECT_EQ(cache_->ItemCount(), 0);
  for (const char* r : {"r0", "r1", "r2"}) EXPECT_TRUE(cache_->InvalidateRecord(r, false).empty());
  // No item files remain under the root.
  int files = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir_))
    files += entry.is_regular_file() && entry.path().filename() != DirectoryLock::kFileName;
  EXPECT_EQ(files, 0);
}

}  // namespace
