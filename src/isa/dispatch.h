// Picking a kernel by the process's instruction-set level: level 0 takes the
// AVX-512 kernel, level 1 the AVX2 kernel, anything else the portable one.
#pragma once

#include "frame/isa.h"

namespace qel {

template <class Fn>
Fn by_level(IsaLevel level, Fn avx512, Fn avx2, Fn portable) {
  switch (level) {
    case IsaLevel::kAvx512: return avx512;
    case IsaLevel::kAvx2: return avx2;
    default: return portable;
  }
}

}  // namespace qel
