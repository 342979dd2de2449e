// Attention operations for the baseline: one float at a time, every fused
// multiply-add through fma1 (one rounding on every C runtime); the dot product is one
// sequential chain over all elements.
#pragma once

namespace qel::QEL_ISA_NS {
namespace {

struct Vec {
  static constexpr uint64_t kWidth = 1;
  float v;

  template <class Elem>
  static Vec load(const Elem* p) { return {widen(*p)}; }
  static Vec splat(float x) { return {x}; }
  static Vec add(Vec a, Vec b) { return {a.v + b.v}; }
  // a, or the canonical NaN where a is a NaN.
  static Vec canonical(Vec a) { return {a.v != a.v ? kCanonicalNaN : a.v}; }
  static Vec mul(Vec a, Vec b) { return {a.v * b.v}; }
  static Vec fma(Vec a, Vec b, Vec c) { return {fma1(a.v, b.v, c.v)}; }
  void store(float* p) const { *p = v; }
};

constexpr int kDotHeads = 4;
constexpr int kValueHeads = 8;
constexpr int kTileVectors = 8;
// The dot products take the query rows as they are.
template <class Elem>
constexpr bool kArrangedQuery = false;
inline void arrange_query(const float*, uint64_t, uint64_t, float*) {}
template <int H>
constexpr int kDotRows = 1;

template <int H, int P, class Elem>
[[gnu::always_inline]] inline void dot(const float* q, uint64_t n, const Elem* k, float* s,
                                       uint64_t) {
  static_assert(P == 1);
  float r[H];
  for (int j = 0; j < H; ++j) r[j] = 0.0f;
  dot_tail<H>(q, n, k, 0, r);
  for (int j = 0; j < H; ++j) s[j] = r[j];
}

}  // namespace
}  // namespace qel::QEL_ISA_NS
