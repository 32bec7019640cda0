/// A latency histogram with about 1.6 % resolution over the whole range of nanosecond values.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace nubo::bench {

/// Log-linear buckets: exact below 128, then 64 buckets per power of two.
class Histogram {
 public:
  Histogram() : counts_(64 * 58 + 128) {}

  void Add(uint64_t v) {
    ++counts_[index(v)];
    ++total_;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  uint64_t Count() const { return total_; }

  /// The value at quantile q (0..1), as the middle of its bucket; 0 when empty.
  uint64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    uint64_t rank = uint64_t(q * double(total_));
    if (rank >= total_) rank = total_ - 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return middle(i);
    }
    return middle(counts_.size() - 1);
  }

 private:
  static size_t index(uint64_t v) {
    if (v < 128) return size_t(v);
    int shift = std::bit_width(v) - 7;
    return size_t(64 * shift) + size_t(v >> shift);
  }
  static uint64_t middle(size_t i) {
    if (i < 128) return i;
    int shift = int(i / 64) - 1;
    uint64_t top = i % 64 + 64;
    return (top << shift) + (uint64_t(1) << shift) / 2;
  }

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
};

}  // namespace nubo::bench
