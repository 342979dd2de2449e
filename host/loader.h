// Loading a weight file: its header and table are read and checked, every
// tensor the model shape needs is matched against it, and the tensors are
// read through qel_open / qel_read_at into one page-aligned arena, each at
// its file offset less the data offset. Offsets, lengths and the arena all
// lie on 4096-byte boundaries, so the library's unbuffered reads land
// straight in place.
//
// Anything wrong with the file raises a HostError naming the file and the
// problem before anything outside the file or the arena is read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "container.h"
#include "memory.h"
#include "shapes.h"

namespace host {

struct LoadStats {
  uint64_t bytes = 0;      // tensor bytes read
  double seconds = 0;      // from opening the file to the last tensor in memory
};

struct Tensor {
  TensorEntry entry;
  const uint8_t* data = nullptr;
};

class WeightFile {
 public:
  std::string path;
  FileHeader header;
  ModelShape shape;
  MatrixFormat format = MatrixFormat::bf16;

  const Tensor& get(const std::string& name) const;
  const std::vector<Tensor>& tensors() const { return tensors_; }
  // The tensor bytes in memory: the file less its header and table.
  const PageBuffer& arena() const { return arena_; }

 private:
  friend WeightFile load_weights(const std::string&, LoadStats&);
  friend double direct_read_rate(WeightFile&);
  PageBuffer arena_;
  std::vector<Tensor> tensors_;
  std::unordered_map<std::string, size_t> index_;
};

WeightFile load_weights(const std::string& path, LoadStats& stats);

// The disk's rate for the same bytes: one qel_read_at of the whole tensor
// region into the arena the tensors were loaded into (the same bytes again,
// into memory that is already in place), in bytes/s.
double direct_read_rate(WeightFile& file);

}  // namespace host
