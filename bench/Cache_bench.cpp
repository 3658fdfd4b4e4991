// Cache engine benchmarks at 10^6 items of 100 bytes: open + transfer + close
// for reads and writes (one thread, and 8 threads on distinct keys), a 90/10
// mix of both from many threads over all the keys, the
// engine's memory overhead per item, and the growth of the expiration sweep and
// of record invalidation.
//
// The item bytes move through the handle's copy_out / copy_in (a caller's
// buffer), not a RecordStream: a socket round trip per chunk would dominate and
// measure the transport instead of the engine.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "cache/ItemHandle.h"
#include "protocol/Wire.h"

using namespace corvane;

namespace {

constexpr int kItems = 1000000;
constexpr int kSize = 100;

// Keys of 10 bytes. With a shared prefix ("key0000123") the index's 7-byte key
// ranks tie in groups of 1000 and finds compare records; with distinct leading
// bytes ("3210000key") they do not.
std::atomic<bool> sharedPrefix{true};
std::string KeyOf(int i) {
  char key[16];
  if (sharedPrefix) {
    snprintf(key, sizeof key, "key%07d", i);
  } else {
    char digits[8];
    snprintf(digits, sizeof digits, "%07d", i);
    for (int d = 0; d < 7; ++d) key[d] = digits[6 - d];
    memcpy(key + 7, "key", 4);
  }
  return key;
}

// A started cache with no root clearing to speak of and no threads.
std::unique_ptr<Cache> NewCache(int memSize, bool hashing = false) {
  auto cache = std::make_unique<Cache>("bench");
  cache->root = "/tmp/";
  cache->memSize = memSize;
  cache->datumMemoryLimit = 1 << 20;
  cache->checkExpiration = 0;
  cache->hashing = hashing ? 1 : 0;
  cache->name = "corvane-bench-no-files";  // nothing in /tmp is named like its items
  if (cache->Initialize() != Started) abort();
  return cache;
}

bool Put(Cache& cache, const std::string& key, const char* data, int n) {
  CorvaneToken t(key.data(), static_cast<int>(key.size()), n);
  t.disposition = CacheWO;
  ItemHandle* h = cache.OpenItem(t);
  if (!h) return false;
  h->copy_in(data, n);
  cache.CloseItem(h);
  return true;
}

void Fill(Cache& cache, int count) {
  char data[kSize];
  for (int i = 0; i < kSize; ++i) data[i] = static_cast<char>(i);
  for (int i = 0; i < count; ++i) Put(cache, KeyOf(i), data, kSize);
}

// The caches of 10^6 items for the open benchmarks, one per key style (made on
// first use, kept to the end of the process).
Cache& BigCache() {
  static std::mutex made;
  static Cache* caches[2] = {nullptr, nullptr};
  std::lock_guard<std::mutex> hold(made);
  Cache*& cache = caches[sharedPrefix ? 1 : 0];
  if (!cache) {
    cache = NewCache(1 << 30).release();
    Fill(*cache, kItems);
  }
  return *cache;
}

void BM_ReadOpenCopyClose(benchmark::State& state) {
  sharedPrefix = state.range(0) != 0;
  Cache& cache = BigCache();
  // Each thread reads its own slice of the keys.
  int slice = kItems / state.threads();
  int base = state.thread_index() * slice;
  std::vector<CorvaneToken> tokens;
  for (int i = 0; i < 4096; ++i) {
    std::string k = KeyOf(base + (i * 7919) % slice);
    tokens.emplace_back(k.data(), static_cast<int>(k.size()));
    tokens.back().disposition = CacheRO;
  }
  char buffer[kSize];
  size_t i = 0;
  for (auto _ : state) {
    CorvaneToken& t = tokens[i++ & 4095];
    t.disposition = CacheRO;
    ItemHandle* h = cache.OpenItem(t);
    benchmark::DoNotOptimize(h->copy_out(buffer, kSize));
    cache.CloseItem(h);
  }
  state.SetItemsProcessed(state.iterations());
}
// Arg 0: keys with distinct leading bytes; 1: keys with a shared prefix.
BENCHMARK(BM_ReadOpenCopyClose)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

void BM_WriteOpenCopyClose(benchmark::State& state) {
  sharedPrefix = state.range(0) != 0;
  Cache& cache = BigCache();
  int slice = kItems / state.threads();
  int base = state.thread_index() * slice;
  std::vector<CorvaneToken> tokens;
  for (int i = 0; i < 4096; ++i) {
    std::string k = KeyOf(base + (i * 7919) % slice);
    tokens.emplace_back(k.data(), static_cast<int>(k.size()), kSize);
  }
  char data[kSize] = {1, 2, 3};
  size_t i = 0;
  for (auto _ : state) {
    CorvaneToken& t = tokens[i++ & 4095];
    t.disposition = CacheWO;
    t.length = kSize;
    ItemHandle* h = cache.OpenItem(t);  // replaces the item of that key
    benchmark::DoNotOptimize(h->copy_in(data, kSize));
    cache.CloseItem(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOpenCopyClose)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadOpenCopyClose)->Name("BM_ReadSharedPrefix")->Arg(1)->UseRealTime();

// Nine reads to one write, every thread over the whole key space: readers and
// writers meet on the index lock (and now and then on one item).
void BM_MixedOpens(benchmark::State& state) {
  sharedPrefix = false;
  Cache& cache = BigCache();
  std::vector<CorvaneToken> tokens;
  for (int i = 0; i < 4096; ++i) {
    std::string k = KeyOf((state.thread_index() * 104729 + i * 7919) % kItems);
    tokens.emplace_back(k.data(), static_cast<int>(k.size()), kSize);
  }
  char buffer[kSize] = {1, 2, 3};
  size_t i = 0;
  for (auto _ : state) {
    size_t n = i++;
    CorvaneToken& t = tokens[n & 4095];
    bool write = n % 10 == 0;
    t.disposition = write ? CacheWO : CacheRO;
    t.length = kSize;
    ItemHandle* h = cache.OpenItem(t);
    if (h) {
      if (write)
        benchmark::DoNotOptimize(h->copy_in(buffer, kSize));
      else
        benchmark::DoNotOptimize(h->copy_out(buffer, kSize));
      cache.CloseItem(h);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixedOpens)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// Heap bytes per item beyond its key and data, at 10^6 items.
void BM_OverheadPerItem(benchmark::State& state) {
  double overhead = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    std::unique_ptr<Cache> cache = NewCache(1 << 30);
    Fill(*cache, kItems);
    size_t after = mallinfo2().uordblks;
    double keyBytes = static_cast<double>(KeyOf(0).size());
    overhead = (static_cast<double>(after - before) / kItems) - keyBytes - kSize;
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_item"] = overhead;
}
BENCHMARK(BM_OverheadPerItem)->Iterations(1)->Unit(benchmark::kMillisecond);

class ExpireClock : public CacheClock {
 public:
  long now() const override { return now_; }
  long now_ = 1000000;
};

void BM_ExpireSweep(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ExpireClock clock;
    std::unique_ptr<Cache> cache = NewCache(1 << 30);
    cache->SetClock(&clock);
    Fill(*cache, n);
    clock.now_ += 601;
    state.ResumeTiming();
    cache->Expire();
    state.PauseTiming();
    if (cache->ItemCount() != 0) abort();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ExpireSweep)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_InvalidateRecord(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Cache> cache = NewCache(1 << 30, true);
    Fill(*cache, n);
    for (int i = 0; i < n; ++i) {
      std::string k = KeyOf(i);
      cache->AddDependency(k.data(), static_cast<int>(k.size()), "all");
      cache->AddDependency(k.data(), static_cast<int>(k.size()), (i % 2) ? "odd" : "even");
    }
    state.ResumeTiming();
    ByteStringList keys = cache->InvalidateRecord("all", true);
    benchmark::DoNotOptimize(keys.count());
    state.PauseTiming();
    if (keys.count() != n || cache->ItemCount() != 0) abort();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_InvalidateRecord)
    ->Arg(1000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
