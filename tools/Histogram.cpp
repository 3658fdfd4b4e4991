// Latency histogram: merging and percentiles.
#include "Histogram.h"

namespace corvane {

// Counts samples in a fixed array of buckets sized so that the largest 64-bit value still has one.
// Histograms are added bucket by bucket, and percentiles are found by walking the counts upwards.
Histogram::Histogram() : counts_(kLinear + (64 - 6) * (1 << kSubBits), 0) {}

void Histogram::merge(const Histogram& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
  sum_ += other.sum_;
}

uint64_t Histogram::lower_bound(int i) {
  if (i < kLinear) return static_cast<uint64_t>(i);
  int e = (i - kLinear) / (1 << kSubBits) + 6;
  uint64_t sub = static_cast<uint64_t>((i - kLinear) % (1 << kSubBits));
  // Bucket 97 gives e = 7 and sub = 1, so it starts at 128 + 4 = 132 and, being 4 wide, ends at
  // 135.
  return (uint64_t{1} << e) | (sub << (e - kSubBits));
}

uint64_t Histogram::upper_bound(int i) {
  if (i < kLinear) return static_cast<uint64_t>(i);
  int e = (i - kLinear) / (1 << kSubBits) + 6;
  return lower_bound(i) + (uint64_t{1} << (e - kSubBits)) - 1;
}

uint64_t Histogram::percentile(double q) const {
  if (total_ == 0) return 0;
  if (q < 0) q = 0;
  if (q > 1) q = 1;
  // Ranks count from 0: with 10 samples, q = 0.5 gives rank 5, the sixth smallest.
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_));
  if (rank >= total_) rank = total_ - 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen > rank) {
      int b = static_cast<int>(i);
      return (lower_bound(b) + upper_bound(b)) / 2;
    }
  }
  return upper_bound(static_cast<int>(counts_.size()) - 1);
}

}  // namespace corvane
