// Status values returned by every export; -2 to -5 are never used.
#pragma once

#include <cstdint>

namespace qel {

enum Status : int32_t {
  kOk = 0,
  kNullPointer = -1,
  kInvalidArgument = -6,
  kInternalFailure = -7,
  kIoFailure = -8,
  kPastEndOfFile = -9,
};

}  // namespace qel
