// The cost the latency histograms add to every session command: two clock reads
// and one record, per thread count, beside a single histogram behind one mutex
// (what the sharding avoids).
//
//   build/release/bench/Latency_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "daemon/Latency.h"

using namespace corvane;

namespace {

LatencyRecorder g_recorder;

// What a session command pays: the clock before and after, and the record.
void BM_TimedCommand(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    uint64_t t0 = monotonic_us();
    benchmark::DoNotOptimize(n += 13);
    g_recorder.record(static_cast<int>(n % 6) + 1, monotonic_us() - t0 + (n & 1023));
  }
}
BENCHMARK(BM_TimedCommand)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

// The record alone, with times spread over many buckets.
void BM_Record(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    n = n * 6364136223846793005u + 1442695040888963407u;
    g_recorder.record(4, (n >> 40) & 0xFFFFF);
  }
}
BENCHMARK(BM_Record)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

// One clock read.
void BM_Clock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(monotonic_us());
}
BENCHMARK(BM_Clock);

// The same record into one histogram behind one lock, for comparison.
struct LockedHistogram {
  std::mutex lock;
  uint64_t counts[LatencyRecorder::Buckets] = {};
  uint64_t sum = 0;
  uint64_t max = 0;
  void record(uint64_t us) {
    std::lock_guard<std::mutex> hold(lock);
    ++counts[LatencyRecorder::bucket_of(us)];
    sum += us;
    if (us > max) max = us;
  }
};
LockedHistogram g_locked;

void BM_RecordUnderOneLock(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    n = n * 6364136223846793005u + 1442695040888963407u;
    g_locked.record((n >> 40) & 0xFFFFF);
  }
}
BENCHMARK(BM_RecordUnderOneLock)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

// A summary (what the status command pays per kind).
void BM_Summary(benchmark::State& state) {
  for (int i = 0; i < 100000; ++i) g_recorder.record(3, static_cast<uint64_t>(i));
  for (auto _ : state) benchmark::DoNotOptimize(g_recorder.summary(3));
}
BENCHMARK(BM_Summary);

}  // namespace

BENCHMARK_MAIN();
