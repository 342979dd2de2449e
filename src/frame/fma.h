// The single-precision fused multiply-add of the portable kernels: one
// rounding, on every processor and C runtime. Kernel units call it as a plain
// function; it is compiled once, with baseline flags.
#pragma once

namespace qel {

float fmaf_exact(float a, float b, float c);

}  // namespace qel
