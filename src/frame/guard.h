// The failure barrier: every export runs its body through `guarded`, so no
// exception ever crosses into the host. Anything raised in the body, or
// carried back from a worker item by the pool, becomes kInternalFailure.
#pragma once

#include <cstdint>

#include "frame/status.h"

namespace qel {

template <class Result = int32_t, class Body>
Result guarded(Body&& body) noexcept {
  try {
    return static_cast<Result>(body());
  } catch (...) {
    return static_cast<Result>(kInternalFailure);
  }
}

}  // namespace qel
