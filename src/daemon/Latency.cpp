// The sharded latency histograms and the daemon's figures.
#include "daemon/Latency.h"

#include <time.h>

namespace corvane {

namespace {

std::atomic<int> g_next_shard{0};
thread_local int t_shard = -1;
thread_local const char* t_command = nullptr;

// Zero-filled storage: only the pages of the kinds in use are ever touched.
constinit LatencyRecorder g_latency;

// Captured when the program starts, before any thread.
DaemonFigures g_figures{static_cast<int64_t>(::time(nullptr)), monotonic_us()};

}  // namespace

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int LatencyRecorder::bucket_of(uint64_t us) {
  if (us < static_cast<uint64_t>(Linear)) return static_cast<int>(us);
  int e = 63 - __builtin_clzll(us);  // SubBits or more
  int b = Linear + (e - SubBits) * Linear + static_cast<int>((us >> (e - SubBits)) & (Linear - 1));
  return b < Buckets ? b : Buckets - 1;
}

uint64_t LatencyRecorder::bucket_upper(int bucket) {
  if (bucket < Linear) return static_cast<uint64_t>(bucket);
  int e = (bucket - Linear) / Linear + SubBits;
  uint64_t sub = static_cast<uint64_t>((bucket - Linear) % Linear);
  uint64_t lower = (static_cast<uint64_t>(Linear) + sub) << (e - SubBits);
  return lower + (uint64_t{1} << (e - SubBits)) - 1;
}

int LatencyRecorder::shard_index() {
  if (t_shard < 0) t_shard = g_next_shard.fetch_add(1, std::memory_order_relaxed) % Shards;
  return t_shard;
}

void LatencyRecorder::record(int kind, uint64_t us) {
  if (kind < 0 || kind >= LatencyKinds) return;
  Histogram& h = shards_[shard_index()].kinds[kind];
  h.counts[bucket_of(us)].fetch_add(1, std::memory_order_relaxed);
  h.sum.fetch_add(us, std::memory_order_relaxed);
  uint64_t seen = h.max.load(std::memory_order_relaxed);
  while (us > seen && !h.max.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {}
}

LatencySummary LatencyRecorder::summary(int kind) const {
  LatencySummary s;
  if (kind < 0 || kind >= LatencyKinds) return s;
  uint64_t counts[Buckets] = {};
  for (const Shard& shard : shards_) {
    const Histogram& h = shard.kinds[kind];
    for (int b = 0; b < Buckets; ++b) counts[b] += h.counts[b].load(std::memory_order_relaxed);
    s.sum += h.sum.load(std::memory_order_relaxed);
    uint64_t m = h.max.load(std::memory_order_relaxed);
    if (m > s.max) s.max = m;
  }
  for (uint64_t c : counts) s.count += c;
  if (s.count == 0) return s;
  // The q-quantile is the value of rank ceil(q * count), 1-based; q as per mille
  // and per ten thousand keeps the arithmetic in integers.
  struct Want {
    uint64_t rank;
    uint64_t* out;
  } wants[] = {{(s.count * 5000 + 9999) / 10000, &s.p50},
               {(s.count * 9900 + 9999) / 10000, &s.p99},
               {(s.count * 9990 + 9999) / 10000, &s.p999}};
  uint64_t seen = 0;
  int next = 0;
  for (int b = 0; b < Buckets && next < 3; ++b) {
    seen += counts[b];
    while (next < 3 && seen >= wants[next].rank) {
      uint64_t upper = bucket_upper(b);
      *wants[next].out = upper < s.max ? upper : s.max;
      ++next;
    }
  }
  // Records that arrived while the buckets were added up may leave a rank unmet.
  for (; next < 3; ++next) *wants[next].out = s.max;
  return s;
}

void LatencyRecorder::reset() {
  for (Shard& shard : shards_) {
    for (Histogram& h : shard.kinds) {
      for (auto& c : h.counts) c.store(0, std::memory_order_relaxed);
      h.sum.store(0, std::memory_order_relaxed);
      h.max.store(0, std::memory_order_relaxed);
    }
  }
}

LatencyRecorder& command_latency() { return g_latency; }

DaemonFigures& daemon_figures() { return g_figures; }

const char* current_command_name() { return t_command; }
void set_current_command_name(const char* name) { t_command = name; }

}  // namespace corvane
