// Latency of the session commands, and the daemon's own figures (start time,
// connections open and served).
//
// LatencyRecorder keeps one histogram per command kind: the time from a request's
// record having been read to the reply's last byte having been handed to the
// kernel, in microseconds. A kind is the session command's code (0 to
// LatencyCodes - 1), except that an open for writing (CacheWO, CacheWOQ) counts as
// its own kind, LatencyOpenWrite, apart from the open for reading (the open's code).
// So a command added under a new code is timed without any change here.
//
// Buckets are log-linear: values below 8 us exactly, above that 8 buckets per power
// of two (at most 12.5 % wide); a quantile is reported as its bucket's upper end,
// never above the largest value seen, which is kept exactly.
//
// Thread safety: record() runs on every request of every session thread and takes
// no lock: the histograms are sharded, each thread writing to one shard (chosen
// round robin when the thread first records) with relaxed atomic additions, so
// threads on different shards share no cache line. summary() adds the shards up
// while records go on: a summary is a consistent-enough snapshot, not an atomic one.
// reset() zeroes everything; a record that runs concurrently with it may survive
// the reset or be lost, never corrupt a count.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

// Session command codes that have a histogram of their own.
inline constexpr int LatencyCodes = 32;
// The kind of an open for writing.
inline constexpr int LatencyOpenWrite = LatencyCodes;
inline constexpr int LatencyKinds = LatencyCodes + 1;

// What one kind's histogram says; times in microseconds.
struct LatencySummary {
  uint64_t count = 0;
  uint64_t sum = 0;
  uint64_t p50 = 0;
  uint64_t p99 = 0;
  uint64_t p999 = 0;
  uint64_t max = 0;
};

class LatencyRecorder {
 public:
  static constexpr int SubBits = 3;
  static constexpr int Linear = 1 << SubBits;  // exact buckets 0 .. Linear - 1
  // Powers of two above the linear range (up to 2^40 us, about 12 days; longer
  // times fall into the last bucket).
  static constexpr int Octaves = 40 - SubBits;
  static constexpr int Buckets = Linear + Octaves * Linear;
  static constexpr int Shards = 8;

  // The bucket of a time, and the largest time a bucket holds.
  static int bucket_of(uint64_t us);
  static uint64_t bucket_upper(int bucket);

  // Adds one time to kind's histogram (a kind outside 0 .. LatencyKinds - 1 is
  // ignored). Lock-free; allocates nothing.
  void record(int kind, uint64_t us);
  // The histogram of kind now (all zero for an unknown kind).
  LatencySummary summary(int kind) const;
  // Empties every histogram.
  void reset();

 private:
  struct Histogram {
    std::atomic<uint64_t> counts[Buckets];
    std::atomic<uint64_t> sum;
    std::atomic<uint64_t> max;
  };
  struct alignas(64) Shard {
    Histogram kinds[LatencyKinds];
  };
  static int shard_index();

  Shard shards_[Shards] = {};
};

// The daemon's recorder of the session commands.
LatencyRecorder& command_latency();

// Microseconds of the monotonic clock (only differences mean something).
uint64_t monotonic_us();

// The daemon's figures, counted by the connection readers. Thread-safe.
struct DaemonFigures {
  // Seconds since the epoch, and the monotonic time in microseconds, when the
  // process started.
  int64_t start_time;
  uint64_t start_us;
  std::atomic<int64_t> connections_served{0};  // readers ever started
  std::atomic<int64_t> connections_open{0};    // readers not yet ended
};
DaemonFigures& daemon_figures();

// The name of the command the calling thread runs now, for its timing lines (set
// by the dispatchers around each handler call; null when none is known).
const char* current_command_name();
void set_current_command_name(const char* name);

}  // namespace corvane
