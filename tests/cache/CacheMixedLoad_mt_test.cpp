// Writers, readers, purges and listings at once on a cache whose memory is
// short (so writes purge for room). While it runs: a reader that opens a key
// after a writer's open of it returned reads that writer's data or newer, whole,
// and never goes back to older data; listings stay in key order. Afterwards:
// the index and the LRU list agree, and purges for room take the items in the
// order they were last read.
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CacheFixture.h"
#include "support/Eventually.h"

using namespace corvane;

namespace {

constexpr int kValueSize = 100;

// "<n>:" followed by filler derived from n, kValueSize bytes in all.
std::string Value(long n) {
  std::string v = std::to_string(n) + ":";
  while (static_cast<int>(v.size()) < kValueSize)
    v += static_cast<char>('a' + (n + static_cast<long>(v.size())) % 26);
  return v;
}

// The number a whole value carries, or -1 for anything else (cut, zeros).
long Number(const std::string& v) {
  size_t colon = v.find(':');
  if (colon == std::string::npos || colon == 0) return -1;
  long n = std::stol(v.substr(0, colon));
  return Value(n) == v ? n : -1;
}

class MixedLoadTest : public CacheTest {};

TEST_F(MixedLoadTest, ReadersFollowTheWriterAndPurgesFollowTheLruOrder) {
  constexpr int kCapacity = 100;  // items of kValueSize that fit in memory
  constexpr int kKeys = 300;
  cache_->memSize = kCapacity * kValueSize;
  Start();

  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};  // the newest number whose write open returned
  std::atomic<int> backwards{0}, stale{0}, broken{0}, misorderedLists{0};
  std::vector<std::thread> threads;

  // One writer of the hot key, numbering its values 1, 2, 3...
  threads.emplace_back([&] {
    for (long n = 1; !stop.load(); ++n) {
      CorvaneToken t = Token("hot", CacheWO, kValueSize);
      ItemHandle* h = cache_->OpenItem(t);
      if (!h) continue;
      opened.store(n);
      std::string v = Value(n);
      h->copy_in(v.data(), kValueSize);
      cache_->CloseItem(h);
    }
  });
  // Readers of the hot key.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      long last = 0;
      while (!stop.load()) {
        long floor = opened.load();
        std::string v = Get("hot");
        if (v == "<none>") continue;  // purged for room between two writes
        long n = Number(v);
        if (n < 0)
          broken.fetch_add(1);
        else if (n < floor)
          stale.fetch_add(1);
        else if (n < last)
          backwards.fetch_add(1);
        if (n > last) last = n;
      }
    });
  }
  // Churn on other keys: writes that purge for room, reads, purges.
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(77u + static_cast<unsigned>(c));
      while (!stop.load()) {
        std::string key = "k" + std::to_string(rng() % kKeys);
        switch (rng() % 8) {
          case 0: cache_->PurgeKey(Token(key, CacheNone)); break;
          case 1:
          case 2:
          case 3: {
            std::string v = Get(key);
            if (v != "<none>" && Number(v) < 0) broken.fetch_add(1);
            break;
          }
          default: Put(key, Value(static_cast<long>(rng() % 1000))); break;
        }
      }
    });
  }
  // Listings.
  threads.emplace_back([&] {
    while (!stop.load()) {
      std::vector<ItemInfo> all;
      cache_->QueryAll(all);
      for (size_t i = 1; i < all.size(); ++i) {
        const CorvaneToken& a = all[i - 1].token;
        const CorvaneToken& b = all[i].token;
        if (compare_keys(a.key, a.keyLength, b.key, b.keyLength) >= 0) {
          misorderedLists.fetch_add(1);
          break;
        }
      }
    }
  });

  // Run until the hot writer has written enough values for readers to race it.
  EXPECT_TRUE(eventually([&] { return opened.load() >= 5000; }, "5000 hot writes"));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0) << "reads of cut or unwritten data";
  EXPECT_EQ(stale.load(), 0) << "reads older than a write open that had returned";
  EXPECT_EQ(backwards.load(), 0) << "a reader went back to older data";
  EXPECT_EQ(misorderedLists.load(), 0) << "listings out of key order";
  ASSERT_TRUE(cache_->CheckInvariants());

  // LRU order: read every item in a shuffled order, then write new items one
  // at a time: those purged for room are always the least recently read.
  std::vector<std::string> order = Keys();
  ASSERT_FALSE(order.empty());
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (const std::string& key : order) ASSERT_NE(Get(key), "<none>") << key;
  int room = kCapacity - static_cast<int>(order.size());
  for (int i = 0; i < room + static_cast<int>(order.size()); ++i) {
    ASSERT_EQ(Put("new" + std::to_string(i), Value(i)), CacheFound);
    std::vector<std::string> keys = Keys();
    size_t purged = 0;
    while (purged < order.size() &&
           !std::binary_search(keys.begin(), keys.end(), order[purged],
                               [](const std::string& a, const std::string& b) {
                                 return compare_keys(a.data(), static_cast<int>(a.size()), b.data(),
                                                     static_cast<int>(b.size())) < 0;
                               }))
      ++purged;
    size_t expected = i < room ? 0 : static_cast<size_t>(i - room + 1);
    ASSERT_EQ(purged, expected) << "after new item " << i;
    for (size_t j = purged; j < order.size(); ++j) {
      ASSERT_TRUE(std::find(keys.begin(), keys.end(), order[j]) != keys.end())
          << order[j] << " purged before older items";
    }
  }
  EXPECT_TRUE(cache_->CheckInvariants());
}

}  // namespace
