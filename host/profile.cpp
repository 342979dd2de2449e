/*
 * Names the timed kinds of work and splits a Profile's seconds into library calls and the host's
 * own steps. Both totals walk the same enum range and ask is_export, so a kind of work lands in
 * exactly one of them.
 */
#include "profile.h"

#include <string>

#include "error.h"

namespace host {

// print_table drops the first four characters of an export's name, so the export names need their
// qel_ prefix.
const char* work_name(Work work) {
  switch (work) {
    case Work::gemv_bf16_rows: return "qel_gemv_bf16_rows";
    case Work::gemv_bf16_group: return "qel_gemv_bf16_group";
    case Work::gemv_p12_rows: return "qel_gemv_p12_rows";
    case Work::gemv_mxfp4_group: return "qel_gemv_mxfp4_group";
    case Work::gemv_mxfp4_ggml_group: return "qel_gemv_mxfp4_ggml_group";
    case Work::attn_decode_bf16: return "qel_attn_decode_bf16";
    case Work::delta_step: return "qel_delta_step";
    case Work::sample_pick: return "qel_sample_pick";
    case Work::embedding: return "embedding lookup";
    case Work::rms_norm: return "rms norm";
    case Work::rope: return "rotary embedding";
    case Work::kv_write: return "key/value cache write";
    case Work::swiglu: return "swiglu";
    case Work::router: return "router softmax, top-k";
    case Work::residual: return "residual adds, expert sum";
    case Work::count: break;
  }
  return "?";
}

// Rests on the order of the enum: values before Work::embedding are exports, so a new export has
// to go above it.
bool is_export(Work work) { return static_cast<int>(work) < static_cast<int>(Work::embedding); }

void check_status(Work work, int32_t status) {
  if (status != 0) {
    throw HostError(std::string(work_name(work)) + " returned " + std::to_string(status));
  }
}

double Profile::host_seconds() const {
  double s = 0;
  for (int w = 0; w < kWorkCount; ++w) {
    if (!is_export(static_cast<Work>(w))) s += seconds_[w];
  }
  return s;
}

double Profile::export_seconds() const {
  double s = 0;
  for (int w = 0; w < kWorkCount; ++w) {
    if (is_export(static_cast<Work>(w))) s += seconds_[w];
  }
  return s;
}

}  // namespace host
