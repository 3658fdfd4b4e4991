// One-round-trip puts and gets of the same keys from many connections at once, mixed
// with standard-exchange writers: every item read is whole and one that some writer
// stored (item locks hold for the one-call commands as for the standard exchange).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "support/Harness.h"

using namespace corvane;

namespace {

// Writer w's value for a key: its size and every byte tell the writer.
std::string value_of(int writer) {
  return std::string(static_cast<size_t>(1000 + writer * 7000), static_cast<char>('A' + writer));
}

bool is_some_value(const std::string& data, int writers) {
  for (int w = 0; w < writers; ++w)
    if (data == value_of(w)) return true;
  return false;
}

TEST(OneCallConcurrency, MixedWritersAndReadersSeeWholeItems) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.disk_cache("mixed"))) << d.log();
  constexpr int kWriters = 4, kReaders = 4, kKeys = 8, kRounds = 150;
  std::atomic<int> bad{0}, failed{0}, found{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      CacheHandle* h = CacheInit("127.0.0.1", d.port(), "mixed", 20);
      if (h == nullptr) return failed.fetch_add(1), void();
      std::string v = value_of(w);
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "k" + std::to_string(i % kKeys);
        int keyLength = static_cast<int>(key.size());
        int length = static_cast<int>(v.size());
        if (w % 2 == 0) {  // one-call
          int stored = 0;
          int r = CachePut(h, key.data(), keyLength, v.data(), length, CacheWO, &stored);
          if (r == CacheNA || (r == CacheFound && stored != length)) failed.fetch_add(1);
        } else {  // standard exchange
          ClientToken* t = CacheNewBufferToken(key.data(), keyLength, v.data(), length, length);
          if (CacheOpen(t, h, CacheWO) == CacheFound) {
            if (CacheWrite(t) != length) failed.fetch_add(1);
            CacheClose(t);
          }
          CacheFreeToken(t);
        }
      }
      CacheExit(h);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      CacheHandle* h = CacheInit("127.0.0.1", d.port(), "mixed", 20);
      if (h == nullptr) return failed.fetch_add(1), void();
      std::vector<char> buffer(64 * 1024);
      for (int i = 0; i < kRounds; ++i) {
        if (r % 2 == 0) {
          std::string key = "k" + std::to_string((i + r) % kKeys);
          int length = 0;
          int res = CacheGet(h, key.data(), static_cast<int>(key.size()), buffer.data(),
                             static_cast<int>(buffer.size()), &length);
          if (res == CacheNA) failed.fetch_add(1);
          if (res == CacheFound) {
            found.fetch_add(1);
            if (!is_some_value(std::string(buffer.data(), static_cast<size_t>(length)), kWriters))
              bad.fetch_add(1);
          }
        } else {
          std::vector<std::string> keys;
          std::vector<const void*> kp;
          std::vector<int> kl, sizes, lengths(kKeys), results(kKeys);
          std::vector<std::vector<char>> buffers(kKeys, std::vector<char>(32 * 1024));
          std::vector<void*> bp;
          for (int k = 0; k < kKeys; ++k) keys.push_back("k" + std::to_string(k));
          for (int k = 0; k < kKeys; ++k) {
            kp.push_back(keys[k].data());
            kl.push_back(static_cast<int>(keys[k].size()));
            bp.push_back(buffers[k].data());
            sizes.push_back(32 * 1024);
          }
          if (CacheGetMany(h, kKeys, kp.data(), kl.data(), bp.data(), sizes.data(), lengths.data(),
                           results.data()) != kKeys) {
            failed.fetch_add(1);
            continue;
          }
          for (int k = 0; k < kKeys; ++k) {
            if (results[k] != CacheFound) continue;
            found.fetch_add(1);
            if (!is_some_value(std::string(buffers[k].data(), static_cast<size_t>(lengths[k])),
                               kWriters))
              bad.fetch_add(1);
          }
        }
      }
      CacheExit(h);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, bad.load());
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(0, d.stop());
}

}  // namespace
