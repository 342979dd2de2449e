// One row: the greedy choice, or scale, top-k threshold, nucleus threshold
// and the Gumbel-max draw.
//
// Both thresholds are radix selections over the order keys of the scaled
// logits: 2048 bins of key bits 21-31, then bits 10-20 within the chosen bin,
// then bits 0-10 within the chosen 22-bit prefix, each walked from the
// highest bin down. A selection over any set of entries that contains every
// entry at or above the answer gives the same answer, so once a bound says
// which entries can still survive, the passes visit only those, from a short
// list. Scaled values are recomputed from the logits (one multiply) rather
// than stored.
#include "sample/row.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "sample/noise.h"
#include "sample/part_sums.h"
#include "sample/scan.h"
#include "sample/weight.h"

namespace qel::sample {
namespace {

uint64_t block_end(const Blocks& blocks, uint64_t b, uint64_t n) {
  return n - b * blocks.size > blocks.size ? (b + 1) * blocks.size : n;
}

// The entries a pass visits, in increasing index order: the whole row, or
// the listed indices. A pass names the lowest key it needs: over the whole
// row, the level's kernel then picks out the entries at or above it, a span
// at a time, from the blocks whose top reaches it, and only those are
// visited one by one.
class Entries {
 public:
  Entries(uint64_t row_size, const Blocks& blocks, const RowKernels& kernels)
      : count_(row_size), blocks_(blocks), kernels_(kernels) {}

  bool listed() const { return list_ != nullptr; }
  void use_list(uint32_t* list, uint64_t count) {
    list_ = list;
    count_ = count;
  }

  // f(index, scaled value, order key) for every entry whose key is at least
  // `lower`, and perhaps for others, which f must leave alone.
  template <class F>
  void visit(const Logits& x, float inv_t, uint32_t lower, const F& f) const {
    if (list_ == nullptr) {
      each_at_least(x, inv_t, lower, [&](uint64_t i) { visit_one(x, inv_t, i, f); });
    } else {
      for (uint64_t j = 0; j < count_; ++j) visit_one(x, inv_t, list_[j], f);
    }
  }

  // Visits as `visit` does, then keeps only the entries whose key is at
  // least `lower`: as a list in `list` when they fit, otherwise the whole
  // row stays.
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
    each_at_least(x, inv_t, lower, [&](uint64_t i) {
      if (visit_one(x, inv_t, i, f) >= lower) {
        if (kept < kListCapacity) list[kept] = static_cast<uint32_t>(i);
        ++kept;
      }
    });
    if (kept <= kListCapacity && count_ <= uint64_t{1} << 32) use_list(list, kept);
  }

 private:
  // g(index) for every entry of the row whose key is at least `lower` (for
  // every entry when `lower` is 0), in increasing index order.
  template <class G>
  void each_at_least(const Logits& x, float inv_t, uint32_t lower, const G& g) const {
    if (lower == 0) {
      for (uint64_t i = 0; i < count_; ++i) g(i);
      return;
    }
    uint32_t offsets[kSpan];
    for (uint64_t b = 0; b < blocks_.count; ++b) {
      if (blocks_.top[b] < lower) continue;
      const uint64_t end = block_end(blocks_, b, count_);
      for (uint64_t first = b * blocks_.size; first < end; first += kSpan) {
        const uint64_t stop = end - first > kSpan ? first + kSpan : end;
        const uint64_t found =
            kernels_.collect_span(x.data(), first, stop, inv_t, lower, offsets);
        for (uint64_t j = 0; j < found; ++j) g(first + offsets[j]);
      }
    }
  }

  template <class F>
  static uint32_t visit_one(const Logits& x, float inv_t, uint64_t i, const F& f) {
    const float v = x[i] * inv_t;
    const uint32_t key = order_key(v);
    f(i, v, key);
    return key;
  }

  uint32_t* list_ = nullptr;
  uint64_t count_;
  const Blocks& blocks_;
  const RowKernels& kernels_;
};

// At most kMaxBlocks blocks, each a multiple of 16 entries and at least 64.
Blocks blocks_for(uint64_t n, RowScratch& s) {
  uint64_t size = (n + kMaxBlocks - 1) / kMaxBlocks;
  if (size < 64) size = 64;
  size = (size + 15) / 16 * 16;
  return {size, (n + size - 1) / size, s.block_max, s.block_top};
}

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

// Counts every entry of the row by key bits 21-31 into s.bins. The 32-bit
// partial counts are folded into the 64-bit bins every 2^30 entries, so no
// count wraps.
void count_high_bits(const Logits& x, float inv_t, RowScratch& s) {
  constexpr uint64_t kBlock = uint64_t{1} << 30;
  clear(s.bins);
  const uint64_t n = x.size();
  for (uint64_t start = 0; start < n; start += kBlock) {
    const uint64_t end = n - start > kBlock ? start + kBlock : n;
    std::memset(s.sub.counts, 0, sizeof s.sub.counts);
    uint64_t i = start;
    for (; i + 2 <= end; i += 2) {
      ++s.sub.counts[0][order_key(x[i] * inv_t) >> 21];
      ++s.sub.counts[1][order_key(x[i + 1] * inv_t) >> 21];
    }
    if (i < end) ++s.sub.counts[0][order_key(x[i] * inv_t) >> 21];
    for (int b = 0; b < kBins; ++b) s.bins[b] += uint64_t{s.sub.counts[0][b]} + s.sub.counts[1][b];
  }
}

// Every block maximum is the value of an entry of its block, so at least k
// entries have a key at or above the k-th largest block maximum (k <= the
// number of blocks): a lower bound of the top-k threshold. A block whose
// maximum is -inf may hold no entry but NaN and counts as key 0.
uint32_t top_k_lower_bound(const Blocks& blocks, uint32_t k, RowScratch& s) {
  uint32_t* keys = s.sub.counts[0];
  for (uint64_t b = 0; b < blocks.count; ++b) {
    keys[b] = blocks.max[b] > -INFINITY ? order_key(blocks.max[b]) : 0;
  }
  std::nth_element(keys, keys + (k - 1), keys + blocks.count, std::greater<uint32_t>());
  return keys[k - 1];
}

// The key of the k-th largest scaled value (0 < k < row size), counting
// repeated keys. Leaves `entries` at a set that holds every entry with a key
// at or above it.
uint32_t top_k_threshold(const Logits& x, float inv_t, uint32_t k, const Blocks& blocks,
                         const RowKernels& kernels, RowScratch& s, Entries& entries) {
  if (k <= blocks.count) {
    const uint32_t lower = top_k_lower_bound(blocks, k, s);
    if (lower > 0) {
      const uint64_t n = kernels.collect_at_least(x.data(), x.size(), inv_t, blocks, lower, s.list,
                                                  kListCapacity);
      if (n <= kListCapacity) entries.use_list(s.list, n);
    }
  }
  if (entries.listed()) {
    clear(s.bins);
    entries.visit(x, inv_t, 0, [&](uint64_t, float, uint32_t key) { ++s.bins[key >> 21]; });
  } else {
    count_high_bits(x, inv_t, s);
  }
  uint64_t remaining = k;
  const int high = walk_down(s.bins, &remaining);
  if (high < 0) return 0;  // not reached: the set holds at least k entries
  const uint32_t high_bits = static_cast<uint32_t>(high);

  clear(s.bins);
  entries.visit_and_keep(x, inv_t, high_bits << 21, s.list, [&](uint64_t, float, uint32_t key) {
    if ((key >> 21) == high_bits) ++s.bins[(key >> 10) & 0x7FF];
  });
  const int mid = walk_down(s.bins, &remaining);
  if (mid < 0) return 0;  // not reached: this bin holds the remaining count
  const uint32_t prefix = (high_bits << 21) | (static_cast<uint32_t>(mid) << 10);

  clear(s.bins);
  entries.visit(x, inv_t, prefix, [&](uint64_t, float, uint32_t key) {
    if ((key >> 10) == (prefix >> 10)) ++s.bins[key & 0x7FF];
  });
  const int low = walk_down(s.bins, &remaining);
  if (low < 0) return 0;
  return prefix | static_cast<uint32_t>(low);
}

// A key that at least kProbeRank entries reach but, in rows shaped like a
// model's output, few more: the kProbeRank-th largest block maximum (0 when
// there are fewer blocks).
constexpr uint64_t kProbeRank = 64;
uint32_t nucleus_probe(const Blocks& blocks, RowScratch& s) {
  if (blocks.count < kProbeRank) return 0;
  return top_k_lower_bound(blocks, kProbeRank, s);
}

// Whether entries of weight `above` (those with a key at least the probe)
// may carry top_p of the row's nucleus weight, by the weight of the others
// estimated from a span every kSampleStep entries: a quarter of them first,
// which on most rows decides with a margin of 2 either way. The estimate
// only saves time: a probe expected to hold is checked against the exact
// total, and a row where it is not expected to hold is binned whole, as it
// would have been after the check. On a model's row the full sample puts
// the total within about 1%, hence the 2% margin.
constexpr uint64_t kSampleStep = 8 * PartSums::kSpanLength;

// Shorter rows go straight to the check; so does a top_p of 0 or below,
// which every probe holds.
bool worth_sampling(uint64_t row_size, float top_p) {
  return row_size >= 2 * kSampleStep && top_p > 0.0f;
}

bool probe_may_hold(uint64_t above, float top_p, PartSums& sums) {
  // Weight the others may carry with the probe still holding.
  const double allowance =
      static_cast<double>(above) * (1.0 / (0.98 * static_cast<double>(top_p)) - 1.0);
  sums.sample(4 * kSampleStep);
  const double first = sums.below_estimate();
  if (2.0 * first <= allowance || first >= 2.0 * allowance) return first <= allowance;
  sums.sample(kSampleStep);
  return sums.below_estimate() <= allowance;
}

// A key at the lower edge of a bin of key bits 21-31, one bin below the bin
// at which the nucleus weights, taken from the highest key down, reach top_p
// of their total by an estimate; 0 when they never do or the row is too
// short to be worth it. The estimate takes the weights of the `listed`
// entries (when not null: every entry at or above some key, the few that
// may carry much of a row's weight) exactly, and those of the others from
// spans of kSpanLength entries at kDeepSpans evenly spaced places, about
// 8000 entries of a 201088-entry row, a twenty-fifth of the cost of binning
// all of them. The bin to spare covers the sample's error; a key that still
// lies too high costs only the pass that finds it out.
template <class Weight>
uint32_t deep_probe(const Logits& x, float inv_t, float m, uint32_t top_k_key, float top_p,
                    const uint32_t* listed, uint64_t listed_count, const Weight& weight,
                    const RowKernels& kernels, RowScratch& s) {
  constexpr uint64_t kSpan = PartSums::kSpanLength;
  if (!worth_sampling(x.size(), top_p)) return 0;
  const uint64_t stride = deep_stride(x.size());
  const uint64_t spans = (x.size() - kSpan) / stride + 1;
  // s.bins: the spans' weights, less those of the listed entries among
  // them; s.sub.sums: the listed entries' weights.
  clear(s.bins);
  std::memset(s.sub.sums, 0, sizeof s.sub.sums);
  for (uint64_t j = 0; j < spans; ++j) {
    kernels.weigh_row(x.data() + j * stride, kSpan, inv_t, m, top_k_key, 21, s.bins, s.bins);
  }
  // The list is in increasing index order: the span an entry may lie in
  // only moves forward.
  uint64_t span_start = 0;
  for (uint64_t j = 0; listed != nullptr && j < listed_count; ++j) {
    const uint64_t i = listed[j];
    const float v = x[i] * inv_t;
    const uint32_t key = order_key(v);
    const uint64_t w = weight(v, key);
    s.sub.sums[key >> 21] += w;
    while (span_start + stride <= i && span_start + stride < spans * stride) span_start += stride;
    if (i >= span_start && i - span_start < kSpan) s.bins[key >> 21] -= w;
  }
  const double scale = static_cast<double>(x.size()) / static_cast<double>(spans * kSpan);
  double total = 0.0;
  for (int b = 0; b < kBins; ++b) {
    total += static_cast<double>(s.bins[b]) * scale + static_cast<double>(s.sub.sums[b]);
  }
  const double target = static_cast<double>(top_p) * total;
  double above = 0.0;
  for (int b = kBins - 1; b > 1; --b) {
    above += static_cast<double>(s.bins[b]) * scale + static_cast<double>(s.sub.sums[b]);
    if (above > 0.0 && above >= target) return static_cast<uint32_t>(b - 1) << 21;
  }
  return 0;
}

// The finer walks of nucleus_threshold inside the bin `high_bits` of key
// bits 21-31, over the scaled values of its `count` entries in s.sub.values:
// by bits 10-20 (the weights of many lanes at a time), then bits 0-9 (the
// few entries of the chosen prefix, one by one).
template <class Weight>
uint32_t walk_band(RowScratch& s, uint64_t count, float m, uint32_t high_bits,
                   const Weight& weight, const RowKernels& kernels, uint64_t* remaining) {
  clear(s.bins);
  // Every value lies in the bin, at or above the top-k key: no lower key.
  kernels.weigh_row(s.sub.values, count, 1.0f, m, 0, 10, s.bins, s.bins);
  const int mid = walk_down(s.bins, remaining);
  if (mid < 0) return 0;  // not reached: this bin holds the remaining weight
  const uint32_t prefix = (high_bits << 21) | (static_cast<uint32_t>(mid) << 10);
  clear(s.bins);
  for (uint64_t j = 0; j < count; ++j) {
    const float v = s.sub.values[j];
    const uint32_t key = order_key(v);
    if ((key >> 10) == (prefix >> 10)) s.bins[key & 0x7FF] += weight(v, key);
  }
  const int low = walk_down(s.bins, remaining);
  if (low < 0) return 0;
  return prefix | static_cast<uint32_t>(low);
}

// The key at which the nucleus weights, taken from the highest key down,
// first reach top_p of their total; 0 when they never do. Only entries with
// key at least `top_k_key` and within kReach of the maximum m weigh.
uint32_t nucleus_threshold(const Logits& x, float inv_t, const Blocks& blocks, float m,
                           uint32_t top_k_key, float top_p, const RowKernels& kernels,
                           RowScratch& s, Entries& entries) {
  const auto weight = [&](float v, uint32_t key) -> uint64_t {
    const float d = v - m;
    return key >= top_k_key && d >= -kReach ? nucleus_weight(d) : 0;
  };

  // The first pass bins the weights by key bits 21-31. Over the whole row
  // it first lists the entries at or above a probe key that few entries
  // reach and, unless a sample of the row says they carry too little, sums
  // the weights of the row: when the listed part reaches the target, the
  // threshold is at or above the probe, and binning the listed entries gives
  // the same walk.
  uint64_t total = 0, remaining = 0;
  const auto target = [&] {
    const uint64_t t = truncate_to_u64(top_p * static_cast<float>(total));
    return t == 0 ? 1 : t;
  };
  const auto bin_listed = [&](uint32_t lower) {
    clear(s.bins);
    entries.visit_and_keep(x, inv_t, lower, s.list, [&](uint64_t, float v, uint32_t key) {
      s.bins[key >> 21] += weight(v, key);
    });
  };
  if (entries.listed()) {
    bin_listed(top_k_key);
    for (uint64_t bin : s.bins) total += bin;
    remaining = target();
  } else {
    const uint32_t probe = std::max(nucleus_probe(blocks, s), top_k_key);
    const uint64_t n = probe > 0 ? kernels.collect_at_least(x.data(), x.size(), inv_t, blocks,
                                                            probe, s.list, kListCapacity)
                                 : kListCapacity + 1;
    PartSums parts(x, inv_t, m, top_k_key, probe, kernels);
    bool try_probe = n <= kListCapacity;
    if (try_probe && worth_sampling(x.size(), top_p)) {
      uint64_t above = 0;  // the weight of the listed entries
      for (uint64_t j = 0; j < n; ++j) {
        const float v = x[s.list[j]] * inv_t;
        above += weight(v, order_key(v));
      }
      try_probe = probe_may_hold(above, top_p, parts);
    }
    if (try_probe) {
      const NucleusSums sums = parts.whole();
      total = sums.total;
      remaining = target();
      if (sums.above >= remaining) {
        entries.use_list(s.list, n);
        bin_listed(probe);
      }
    }
    if (!entries.listed()) {
      // The nucleus runs deeper than the probe: bin the entries from a key
      // that a sample of the row puts below the threshold, and sum the
      // weights of all the others without binning them. When they reach the
      // target the walk below stays among the binned keys, where it meets
      // the bins of the whole row; when not, the whole row is binned.
      const uint32_t deep =
          std::max(deep_probe(x, inv_t, m, top_k_key, top_p, n <= kListCapacity ? s.list : nullptr,
                              n, weight, kernels, s),
                   top_k_key);
      bool binned = false;
      if (deep > top_k_key) {
        clear(s.bins);
        std::memset(s.sub.sums, 0, sizeof s.sub.sums);
        total = kernels.weigh_above(x.data(), x.size(), inv_t, m, top_k_key, deep, s.bins,
                                    s.sub.sums);
        uint64_t above = 0;
        for (int b = 0; b < kBins; ++b) above += s.bins[b] += s.sub.sums[b];
        remaining = target();
        binned = above >= remaining;
      }
      if (!binned) {
        clear(s.bins);
        std::memset(s.sub.sums, 0, sizeof s.sub.sums);
        kernels.weigh_row(x.data(), x.size(), inv_t, m, top_k_key, 21, s.bins, s.sub.sums);
        total = 0;
        for (int b = 0; b < kBins; ++b) total += s.bins[b] += s.sub.sums[b];
        remaining = target();
      }
    }
  }
  const int high = walk_down(s.bins, &remaining);
  if (high < 0) return 0;
  const uint32_t high_bits = static_cast<uint32_t>(high);

  const uint32_t lower = std::max(high_bits << 21, top_k_key);
  if (!entries.listed() && lower > 0) {
    const uint64_t n =
        kernels.collect_at_least(x.data(), x.size(), inv_t, blocks, lower, s.list, kListCapacity);
    if (n <= kListCapacity) entries.use_list(s.list, n);
    // More entries reach the bin than the list holds (a flat row, whose
    // nucleus runs deep): the finer walks often still fit in the bin's own
    // values.
    if (n > kListCapacity) {
      const uint64_t band =
          kernels.collect_band(x.data(), x.size(), inv_t, blocks, lower,
                               (high_bits << 21) | 0x1FFFFFu, s.sub.values, kBandCapacity);
      if (band <= kBandCapacity) {
        return walk_band(s, band, m, high_bits, weight, kernels, &remaining);
      }
    }
  }
  clear(s.bins);
  entries.visit_and_keep(x, inv_t, lower, s.list, [&](uint64_t, float v, uint32_t key) {
    if ((key >> 21) == high_bits) s.bins[(key >> 10) & 0x7FF] += weight(v, key);
  });
  const int mid = walk_down(s.bins, &remaining);
  if (mid < 0) return 0;  // not reached: this bin holds the remaining weight
  const uint32_t prefix = (high_bits << 21) | (static_cast<uint32_t>(mid) << 10);

  clear(s.bins);
  entries.visit(x, inv_t, prefix, [&](uint64_t, float v, uint32_t key) {
    if ((key >> 10) == (prefix >> 10)) s.bins[key & 0x7FF] += weight(v, key);
  });
  const int low = walk_down(s.bins, &remaining);
  if (low < 0) return 0;
  return prefix | static_cast<uint32_t>(low);
}

// Gumbel-max over the entries within kReach of the maximum m whose key is at
// least `threshold`. Entries whose noise may let them win gather in `c`, so
// that their logarithms are taken many at a time.
uint64_t draw(const Logits& x, float inv_t, const Blocks& blocks, float m, uint32_t threshold,
              uint64_t seed, const Entries& entries, const Params& params) {
  Draw d{-INFINITY, 0};
  Candidates c;
  c.count = 0;
  c.logf_batch = params.kernels->logf_batch;
  c.variant = params.logf;
  const float ceiling_max = noise_ceiling_max();
  const auto consider = [&](uint64_t i, float v, uint32_t key) {
    if (-kReach > v - m || key < threshold) return;  // a NaN difference does not exclude
    if (!(v + ceiling_max >= d.best)) return;
    const uint32_t u = noise_bits(seed, i);
    if (!(v + noise_ceiling(u) >= d.best)) return;
    c.index[c.count] = i;
    c.value[c.count] = v;
    c.bits[c.count] = u;
    if (++c.count == Candidates::kCapacity) offer_candidates(c, d);
  };
  if (entries.listed()) {
    entries.visit(x, inv_t, threshold, consider);
    offer_candidates(c, d);
    return d.chosen;
  }
  // Over the whole row, the strongest entries go first: a few within 1 of
  // the maximum, found through the block maxima, raise the best so that most
  // of the row then fails the cheap tests. Offering them again later changes
  // nothing.
  if (m > -INFINITY) {
    const float near = m - 1.0f;
    int offered = 0;
    for (uint64_t b = 0; b < blocks.count && offered < 64; ++b) {
      if (!(blocks.max[b] >= near)) continue;
      const uint64_t end = block_end(blocks, b, x.size());
      for (uint64_t i = b * blocks.size; i < end; ++i) {
        const float v = x[i] * inv_t;
        if (v >= near) {
          consider(i, v, order_key(v));
          ++offered;
        }
      }
    }
    offer_candidates(c, d);
  }
  params.kernels->draw_row(x.data(), x.size(), inv_t, blocks, m, threshold, seed, c, d);
  return d.chosen;
}

}  // namespace

uint64_t pick_row(const Logits& x, uint64_t seed, const Params& params, RowScratch& scratch) {
  const RowKernels& kernels = *params.kernels;
  const float inv_t = params.inv_temperature;
  if (inv_t == 0.0f) return kernels.first_greatest(x.data(), x.size());

  const Blocks blocks = blocks_for(x.size(), scratch);
  const float m = kernels.scaled_max(x.data(), x.size(), inv_t, blocks);
  Entries entries(x.size(), blocks, kernels);
  uint32_t threshold = 0;
  if (params.top_k != 0 && params.top_k < x.size()) {
    threshold = top_k_threshold(x, inv_t, params.top_k, blocks, kernels, scratch, entries);
  }
  if (params.top_p < 1.0f) {
    const uint32_t p = nucleus_threshold(x, inv_t, blocks, m, threshold, params.top_p, kernels,
                                         scratch, entries);
    if (p > threshold) threshold = p;
  }
  return draw(x, inv_t, blocks, m, threshold, seed, entries, params);
}

}  // namespace qel::sample
