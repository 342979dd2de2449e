// Sums of a row's nucleus weights taken a part at a time.
#pragma once

#include <cstdint>

#include "sample/order_key.h"
#include "sample/scan.h"

namespace qel::sample {

// The nucleus weights of a row summed a part at a time: first over spans of
// kSpanLength entries every `stride` entries, a sample from which the sum of
// the whole row can be estimated, and later over the rest. The sums are
// integers, so the parts add up to exactly the sums of one pass.
class PartSums {
 public:
  static constexpr uint64_t kSpanLength = 1024;

  PartSums(const Logits& x, float inv_t, float m, uint32_t lower, uint32_t probe,
           const RowKernels& kernels)
      : x_(x), inv_t_(inv_t), m_(m), lower_(lower), probe_(probe), kernels_(kernels) {}

  // Adds the spans at the multiples of `stride` not summed yet: every call
  // takes a stride that divides the one before.
  void sample(uint64_t stride) {
    for (uint64_t start = 0; start < x_.size(); start += stride) {
      if (stride_ == 0 || start % stride_ != 0) add(start, kSpanLength, sampled_);
    }
    stride_ = stride;
  }

  // Of the weights of entries below the probe, the sampled sum scaled to the
  // row.
  double below_estimate() const {
    return static_cast<double>(sampled_.total - sampled_.above) *
           (static_cast<double>(x_.size()) / static_cast<double>(count_));
  }

  // The sums of the whole row: the sample's and those of the rest.
  NucleusSums whole() {
    if (stride_ == 0) {
      return kernels_.nucleus_sums(x_.data(), x_.size(), inv_t_, m_, lower_, probe_);
    }
    NucleusSums sums = sampled_;
    for (uint64_t start = kSpanLength; start < x_.size(); start += stride_) {
      add(start, stride_ - kSpanLength, sums);
    }
    return sums;
  }

 private:
  void add(uint64_t start, uint64_t length, NucleusSums& into) {
    if (start >= x_.size()) return;
    const uint64_t len = x_.size() - start < length ? x_.size() - start : length;
    const NucleusSums part =
        kernels_.nucleus_sums(x_.data() + start, len, inv_t_, m_, lower_, probe_);
    into.total += part.total;
    into.above += part.above;
    if (&into == &sampled_) count_ += len;
  }

  const Logits x_;
  float inv_t_, m_;
  uint32_t lower_, probe_;
  const RowKernels& kernels_;
  uint64_t stride_ = 0;  // of the spans sampled so far; 0 before the first
  uint64_t count_ = 0;   // entries sampled
  NucleusSums sampled_{0, 0};
};

}  // namespace qel::sample
