// One row: greedy choice, or scale, top-k threshold, nucleus threshold and
// the Gumbel-max draw.
//
// Both thresholds are radix selections over the order keys of the scaled
// logits: 2048 bins of key bits 21-31, then 10-20 within the chosen bin, then
// 0-10 within the chosen 22-bit prefix, each bin walked from the highest
// down. Scaled values are recomputed from the logits (one multiply) rather
// than stored, and once a pass has narrowed the entries that can still
// survive to at most kListCapacity, later passes visit only those.
#include "sample/row.h"

#include <cmath>
#include <cstring>

#include "sample/noise.h"
#include "sample/scan.h"
#include "sample/weight.h"

namespace qel::sample {
namespace {

// The entries a pass visits, in increasing index order: the whole row, or
// the listed indices.
class Entries {
 public:
  explicit Entries(uint64_t row_size) : count_(row_size) {}

  // f(index, scaled value, order key) for every entry.
  template <class F>
  void visit(const Logits& x, float inv_t, const F& f) const {
    if (list_ == nullptr) {
      for (uint64_t i = 0; i < count_; ++i) visit_one(x, inv_t, i, f);
    } else {
      for (uint64_t j = 0; j < count_; ++j) visit_one(x, inv_t, list_[j], f);
    }
  }

  // Visits every entry, then keeps only those whose key is at least `lower`:
  // as a list in `list` when they fit, otherwise the whole row stays.
  template <class F>
  void visit_and_keep(const Logits& x, float inv_t, uint32_t lower, uint32_t* list,
                      const F& f) {
    uint64_t kept = 0;
    if (list_ != nullptr) {  // compacted in place: the write never passes the read
      for (uint64_t j = 0; j < count_; ++j) {
        const uint32_t i = list_[j];
        if (visit_one(x, inv_t, i, f) >= lower) list_[kept++] = i;
      }
      count_ = kept;
      return;
    }
    for (uint64_t i = 0; i < count_; ++i) {
      if (visit_one(x, inv_t, i, f) >= lower) {
        if (kept < kListCapacity) list[kept] = static_cast<uint32_t>(i);
        ++kept;
      }
    }
    if (kept <= kListCapacity && count_ <= uint64_t{1} << 32) {  // indices fit the list
      list_ = list;
      count_ = kept;
    }
  }

 private:
  template <class F>
  static uint32_t visit_one(const Logits& x, float inv_t, uint64_t i, const F& f) {
    const float v = x[i] * inv_t;
    const uint32_t key = order_key(v);
    f(i, v, key);
    return key;
  }

  uint32_t* list_ = nullptr;
  uint64_t count_;
};

// Walks the bins from the highest down and returns the first at which the
// running sum reaches *remaining, after taking the sum of the bins above it
// off *remaining; -1 when the whole sum stays below.
int walk_down(const uint64_t (&bins)[kBins], uint64_t* remaining) {
  uint64_t above = 0;
  for (int bin = kBins - 1; bin >= 0; --bin) {
    if (bins[bin] >= *remaining - above) {
      *remaining -= above;
      return bin;
    }
    above += bins[bin];
  }
  return -1;
}

void clear(uint64_t (&bins)[kBins]) { std::memset(bins, 0, sizeof bins); }

// Truncation toward zero with saturation; negative gives 0.
uint64_t truncate_to_u64(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 0x1p64f) return UINT64_MAX;
  return static_cast<uint64_t>(f);
}

// Counts every entry by key bits 21-31 into s.bins. The 32-bit sub-histograms
// are folded into the 64-bit bins every 2^30 entries, so no count wraps.
void count_high_bits(const Logits& x, float inv_t, RowScratch& s) {
  constexpr uint64_t kBlock = uint64_t{1} << 30;
  clear(s.bins);
  const uint64_t n = x.size();
  for (uint64_t start = 0; start < n; start += kBlock) {
    const uint64_t end = n - start > kBlock ? start + kBlock : n;
    std::memset(s.sub.counts, 0, sizeof s.sub.counts);
    uint64_t i = start;
    for (; i + 4 <= end; i += 4) {
      ++s.sub.counts[0][order_key(x[i] * inv_t) >> 21];
      ++s.sub.counts[1][order_key(x[i + 1] * inv_t) >> 21];
      ++s.sub.counts[2][order_key(x[i + 2] * inv_t) >> 21];
      ++s.sub.counts[3][order_key(x[i + 3] * inv_t) >> 21];
    }
    for (; i < end; ++i) ++s.sub.counts[0][order_key(x[i] * inv_t) >> 21];
    for (int b = 0; b < kBins; ++b) {
      s.bins[b] += uint64_t{s.sub.counts[0][b]} + s.sub.counts[1][b] + s.sub.counts[2][b] +
                   s.sub.counts[3][b];
    }
  }
}

// The key of the k-th largest scaled value (0 < k < row size), counting
// repeated keys.
uint32_t top_k_threshold(const Logits& x, float inv_t, uint32_t k, RowScratch& s,
                         Entries& entries) {
  count_high_bits(x, inv_t, s);
  uint64_t remaining = k;
  const int high = walk_down(s.bins, &remaining);
  if (high < 0) return 0;  // not reached: the row has more than k entries
  const uint32_t high_bits = static_cast<uint32_t>(high);

  clear(s.bins);
  entries.visit_and_keep(x, inv_t, high_bits << 21, s.list, [&](uint64_t, float, uint32_t key) {
    if ((key >> 21) == high_bits) ++s.bins[(key >> 10) & 0x7FF];
  });
  const int mid = walk_down(s.bins, &remaining);
  if (mid < 0) return 0;  // not reached: this bin holds the remaining count
  const uint32_t prefix = (high_bits << 21) | (static_cast<uint32_t>(mid) << 10);

  clear(s.bins);
  entries.visit(x, inv_t, [&](uint64_t, float, uint32_t key) {
    if ((key >> 10) == (prefix >> 10)) ++s.bins[key & 0x7FF];
  });
  const int low = walk_down(s.bins, &remaining);
  if (low < 0) return 0;
  return prefix | static_cast<uint32_t>(low);
}

// The key at which the nucleus weights, taken from the highest key down,
// first reach top_p of their total; 0 when they never do. Only entries with
// key at least `top_k_key` and within kReach of the maximum m weigh.
uint32_t nucleus_threshold(const Logits& x, float inv_t, float m, uint32_t top_k_key, float top_p,
                           RowScratch& s, Entries& entries) {
  const auto weight = [&](float v, uint32_t key) -> uint64_t {
    const float d = v - m;
    return key >= top_k_key && d >= -kReach ? nucleus_weight(d) : 0;
  };

  std::memset(s.sub.sums, 0, sizeof s.sub.sums);
  entries.visit_and_keep(x, inv_t, top_k_key, s.list, [&](uint64_t i, float v, uint32_t key) {
    s.sub.sums[i & 1][key >> 21] += weight(v, key);
  });
  uint64_t total = 0;
  for (int b = 0; b < kBins; ++b) {
    s.bins[b] = s.sub.sums[0][b] + s.sub.sums[1][b];
    total += s.bins[b];
  }
  uint64_t remaining = truncate_to_u64(top_p * static_cast<float>(total));
  if (remaining == 0) remaining = 1;
  const int high = walk_down(s.bins, &remaining);
  if (high < 0) return 0;
  const uint32_t high_bits = static_cast<uint32_t>(high);

  clear(s.bins);
  const uint32_t lower = high_bits << 21 > top_k_key ? high_bits << 21 : top_k_key;
  entries.visit_and_keep(x, inv_t, lower, s.list, [&](uint64_t, float v, uint32_t key) {
    if ((key >> 21) == high_bits) s.bins[(key >> 10) & 0x7FF] += weight(v, key);
  });
  const int mid = walk_down(s.bins, &remaining);
  if (mid < 0) return 0;  // not reached: this bin holds the remaining weight
  const uint32_t prefix = (high_bits << 21) | (static_cast<uint32_t>(mid) << 10);

  clear(s.bins);
  entries.visit(x, inv_t, [&](uint64_t, float v, uint32_t key) {
    if ((key >> 10) == (prefix >> 10)) s.bins[key & 0x7FF] += weight(v, key);
  });
  const int low = walk_down(s.bins, &remaining);
  if (low < 0) return 0;
  return prefix | static_cast<uint32_t>(low);
}

// Gumbel-max over the entries within kReach of the maximum whose key is at
// least `threshold`: the largest v - g wins, the lower index on ties, and NaN
// never. An entry whose v plus the ceiling of its noise cannot exceed the
// best so far could not win, so it is passed over before the hash or the
// logarithms are computed; the choice is the same as with every entry drawn.
uint64_t gumbel_pick(const Logits& x, float inv_t, float m, uint32_t threshold, uint64_t seed,
                     const Entries& entries) {
  const float ceiling_max = noise_ceiling_max();
  float best = -INFINITY;
  uint64_t chosen = 0;
  entries.visit(x, inv_t, [&](uint64_t i, float v, uint32_t key) {
    if (-kReach > v - m) return;  // a NaN difference does not skip
    if (key < threshold) return;
    if (!(v + ceiling_max > best)) return;
    const uint32_t u = noise_bits(seed, i);
    if (!(v + noise_ceiling(u) > best)) return;
    const float y = v - gumbel_of(u);
    if (y > best) {
      best = y;
      chosen = i;
    }
  });
  return chosen;
}

}  // namespace

uint64_t pick_row(const Logits& x, uint64_t seed, const Params& params, RowScratch& scratch) {
  const float inv_t = params.inv_temperature;
  if (inv_t == 0.0f) return first_greatest(x);

  const float m = scaled_max(x, inv_t);
  Entries entries(x.size());
  uint32_t threshold = 0;
  if (params.top_k != 0 && params.top_k < x.size()) {
    threshold = top_k_threshold(x, inv_t, params.top_k, scratch, entries);
  }
  if (params.top_p < 1.0f) {
    const uint32_t p = nucleus_threshold(x, inv_t, m, threshold, params.top_p, scratch, entries);
    if (p > threshold) threshold = p;
  }
  return gumbel_pick(x, inv_t, m, threshold, seed, entries);
}

}  // namespace qel::sample
