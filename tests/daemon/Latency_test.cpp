// The latency histograms: bucket bounds, quantiles of known times, kinds kept
// apart, and the reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "daemon/Latency.h"

using namespace corvane;

namespace {

TEST(LatencyBuckets, EveryTimeFallsInABucketAtMostAnEighthWide) {
  // The times sit on both sides of powers of two (7 and 8, 15 and 16, 1023 and 1024), where an
  // off-by-one in the bucket arithmetic would show.
  const uint64_t times[] = {0,    1,     7,      8,      9,       15,
                            16,   17,    100,    1000,   1023,    1024,
                            1025, 65535, 150000, 999999, 1000000, uint64_t{1} << 39};
  for (uint64_t t : times) {
    int b = LatencyRecorder::bucket_of(t);
    ASSERT_GE(b, 0) << t;
    ASSERT_LT(b, LatencyRecorder::Buckets) << t;
    uint64_t upper = LatencyRecorder::bucket_upper(b);
    // A bucket starts one past the end of the bucket before it; bucket 0 has none before it, so it
    // starts at 0.
    uint64_t lower = b == 0 ? 0 : LatencyRecorder::bucket_upper(b - 1) + 1;
    EXPECT_LE(lower, t) << t;
    EXPECT_GE(upper, t) << t;
    // For 100 the bucket is 96 to 103, a spread of 7 against a limit of 100 / 8 = 12. Below 8 the
    // limit is 0, so the bucket holds that one time.
    EXPECT_LE(upper - lower, t / 8) << t;  // exact below 8 us
  }
  // Buckets are in order and touch.
  for (int b = 1; b < LatencyRecorder::Buckets; ++b)
    ASSERT_EQ(LatencyRecorder::bucket_of(LatencyRecorder::bucket_upper(b - 1) + 1), b) << b;
  // Longer than the last bucket's start: the last bucket.
  EXPECT_EQ(LatencyRecorder::Buckets - 1, LatencyRecorder::bucket_of(UINT64_MAX));
}

struct Quantiles {
  const char* what;
  uint64_t fast, slow;  // times
  int fast_count, slow_count;
  // The 1000 and 1010 case shows the cap: both fall in the bucket ending at 1023, yet the
  // quantiles report 1010, the largest time recorded.
  uint64_t p50, p99, p999;  // expected: bucket ends, at most the largest time
};

TEST(LatencyRecorder, QuantilesOfKnownTimes) {
  // The rank is rounded up: with 99 fast and 1 slow, p99 is the 99th time (103, the end of the
  // bucket of 100) and p999 the 100th (200000).
  const Quantiles cases[] = {
      {"one time", 5, 5, 1, 0, 5, 5, 5},
      {"all alike", 1000, 1000, 500, 0, 1000, 1000, 1000},
      {"two times in one bucket (960-1023)", 1000, 1010, 500, 500, 1010, 1010, 1010},
      {"one slow in a thousand", 100, 200000, 999, 1, 103, 103, 103},
      {"one slow in a hundred", 100, 200000, 99, 1, 103, 103, 200000},
      {"half slow", 10, 150000, 50, 50, 10, 150000, 150000},
  };
  for (const Quantiles& c : cases) {
    auto r = std::make_unique<LatencyRecorder>();
    for (int i = 0; i < c.fast_count; ++i) r->record(4, c.fast);
    for (int i = 0; i < c.slow_count; ++i) r->record(4, c.slow);
    LatencySummary s = r->summary(4);
    EXPECT_EQ(static_cast<uint64_t>(c.fast_count + c.slow_count), s.count) << c.what;
    // The sum is exact, not rebuilt from bucket ends: 99 times 100 plus 200000 gives 209900.
    EXPECT_EQ(c.fast * c.fast_count + c.slow * c.slow_count, s.sum) << c.what;
    EXPECT_EQ(c.slow_count > 0 ? c.slow : c.fast, s.max) << c.what;
    EXPECT_EQ(c.p50, s.p50) << c.what;
    EXPECT_EQ(c.p99, s.p99) << c.what;
    EXPECT_EQ(c.p999, s.p999) << c.what;
  }
}

TEST(LatencyRecorder, KindsAreKeptApartAndUnknownKindsIgnored) {
  auto r = std::make_unique<LatencyRecorder>();
  r->record(2, 10);
  r->record(LatencyOpenWrite, 20);
  r->record(LatencyOpenWrite, 30);
  // Kinds run from 0 to LatencyKinds - 1, so these two lie just outside either end.
  r->record(-1, 5);
  r->record(LatencyKinds, 5);
  EXPECT_EQ(1u, r->summary(2).count);
  EXPECT_EQ(10u, r->summary(2).max);
  EXPECT_EQ(2u, r->summary(LatencyOpenWrite).count);
  EXPECT_EQ(30u, r->summary(LatencyOpenWrite).max);
  EXPECT_EQ(0u, r->summary(3).count);
  EXPECT_EQ(0u, r->summary(-1).count);
  EXPECT_EQ(0u, r->summary(LatencyKinds).count);
  LatencySummary none = r->summary(5);
  EXPECT_EQ(0u, none.p50 + none.p99 + none.p999 + none.max + none.sum);
}

TEST(LatencyRecorder, ResetEmptiesEveryKind) {
  auto r = std::make_unique<LatencyRecorder>();
  for (int k = 0; k < LatencyKinds; ++k) r->record(k, 1000 + static_cast<uint64_t>(k));
  r->reset();
  for (int k = 0; k < LatencyKinds; ++k) {
    LatencySummary s = r->summary(k);
    EXPECT_EQ(0u, s.count + s.sum + s.max) << k;
  }
  // The recorder stays usable after a reset, and a maximum of 7 shows that the earlier 1001 of
  // this kind is gone.
  r->record(1, 7);
  EXPECT_EQ(7u, r->summary(1).max);
}

}  // namespace
