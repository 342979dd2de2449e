// Where a token's time goes: every export call and every piece of the host's
// own work is wrapped in a timer and added to its line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace host {

enum class Work : int {
  // exports
  gemv_bf16_rows,
  gemv_bf16_group,
  gemv_p12_rows,
  gemv_mxfp4_group,
  gemv_mxfp4_ggml_group,
  attn_decode_bf16,
  delta_step,
  sample_pick,
  // the host's own work
  embedding,
  rms_norm,
  rope,
  kv_write,
  swiglu,
  router,
  residual,
  count
};
constexpr int kWorkCount = static_cast<int>(Work::count);

// The export's name ("qel_gemv_bf16_rows") or the host step's ("rms norm").
const char* work_name(Work work);
bool is_export(Work work);

// Raises a HostError naming the export and the status when status != 0.
void check_status(Work work, int32_t status);

class Profile {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs an export call, adds its time, and checks the status it returns.
  template <class Call>
  void call(Work work, const Call& fn) {
    const auto start = Clock::now();
    const int32_t status = fn();
    add(work, Clock::now() - start);
    check_status(work, status);
  }

  // Runs a piece of host work and adds its time.
  template <class Fn>
  void host(Work work, const Fn& fn) {
    const auto start = Clock::now();
    fn();
    add(work, Clock::now() - start);
  }

  void add(Work work, Clock::duration d) {
    seconds_[static_cast<int>(work)] += std::chrono::duration<double>(d).count();
    ++calls_[static_cast<int>(work)];
  }
  double seconds(Work work) const { return seconds_[static_cast<int>(work)]; }
  uint64_t calls(Work work) const { return calls_[static_cast<int>(work)]; }
  double host_seconds() const;
  double export_seconds() const;
  void reset() { *this = Profile(); }

 private:
  std::array<double, kWorkCount> seconds_{};
  std::array<uint64_t, kWorkCount> calls_{};
};

}  // namespace host
