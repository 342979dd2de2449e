// What a run prints: the detailed report of one model, and the short table
// of several.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader.h"
#include "profile.h"
#include "shapes.h"

namespace host {

struct RunResult {
  ModelShape shape;
  MatrixFormat format = MatrixFormat::bf16;
  uint64_t threads = 0;
  // writing (0 seconds when the file was there already)
  uint64_t file_bytes = 0;
  double write_seconds = 0;
  // loading; the rates are 0 when not measured (models that fit in cache)
  LoadStats load;
  double direct_rate = 0, first_touch_rate = 0;
  // decoding
  uint64_t prompt = 0, tokens = 0;
  double prompt_seconds = 0, token_seconds = 0;
  double bytes_per_token = 0;   // mean over the generated tokens
  double stream_rate = 0;       // bytes/s, 0 when not measured
  Profile profile;              // of the generated tokens
  std::vector<int32_t> generated;

  double tokens_per_s() const { return static_cast<double>(tokens) / token_seconds; }
  double limit_tokens_per_s() const { return stream_rate / bytes_per_token; }
};

// "dense bf16, 1 layer"
std::string model_label(const ModelShape& shape, MatrixFormat format);
// "AMD EPYC 9B45, AVX-512 yes, level avx512"
std::string machine_line();

void print_report(const RunResult& r);
void print_table(const std::vector<RunResult>& runs);

}  // namespace host
