#include "frame/fma.h"

#include <math.h>

#include "frame/soft_fma.h"

namespace qel {

float fmaf_exact(float a, float b, float c) {
#if defined(_WIN32)
  return soft::fmaf(a, b, c);  // the mingw-w64 runtime's fmaf rounds twice
#else
  return ::fmaf(a, b, c);  // glibc's is correctly rounded, in hardware where it can be
#endif
}

}  // namespace qel
