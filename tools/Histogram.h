// A latency histogram with log-linear buckets (32 per power of two, about 3 %
// resolution) over nanoseconds. Recording is a few instructions and allocates
// nothing; each thread records into its own histogram and the report merges them.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

class Histogram {
 public:
  Histogram();
  void record(uint64_t ns) {
    ++counts_[index(ns)];
    ++total_;
    sum_ += ns;
  }
  void merge(const Histogram& other);
  uint64_t count() const { return total_; }
  // Mean in nanoseconds (0 when empty).
  double mean() const { return total_ == 0 ? 0 : static_cast<double>(sum_) / total_; }
  // The value below which the fraction q (0..1) of the samples lie, in nanoseconds
  // (the middle of its bucket); 0 when empty.
  uint64_t percentile(double q) const;

 private:
  static constexpr int kLinear = 64;  // values below are counted exactly
  static constexpr int kSubBits = 5;
  static int index(uint64_t v) {
    if (v < kLinear) return static_cast<int>(v);
    int e = 63 - __builtin_clzll(v);
    int sub = static_cast<int>((v >> (e - kSubBits)) & ((1 << kSubBits) - 1));
    return kLinear + (e - 6) * (1 << kSubBits) + sub;
  }
  static uint64_t lower_bound(int i);
  static uint64_t upper_bound(int i);

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
  uint64_t sum_ = 0;
};

}  // namespace corvane
