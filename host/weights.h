// Writing a model's weight file: deterministic pseudo-random weights of the
// scale trained models have, encoded in the model's matrix format.
//
// Every value is a pure function of the seed, the tensor's name and the
// element's index, so the same seed gives the same weights whatever the
// format: a P12 file holds exactly the bf16 weights of the bf16 file, and the
// two MXFP4 layouts hold the same codes and scales.
#pragma once

#include <cstdint>
#include <string>

#include "shapes.h"

namespace host {

struct WriteStats {
  uint64_t bytes = 0;
  double seconds = 0;
};

// Writes the file at `path` (complete or not at all; see file_writer.h),
// generating on `threads` threads.
WriteStats write_weights(const std::string& path, const ModelShape& shape, MatrixFormat format,
                         uint64_t seed, unsigned threads);

}  // namespace host
