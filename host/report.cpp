/*
 * Turns finished RunResults into text on standard output. print_report follows one run from its
 * shape through loading and decoding to a breakdown of the time per token, while print_table gives
 * each run one row. Both rank work with by_time and take their rates from the RunResult; only the
 * processor and its level are looked up here. A streaming or direct-read rate of 0 means not
 * measured and changes what is printed.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "stream.h"

namespace host {
namespace {

double gb(double bytes) { return bytes * 1e-9; }

std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, name = "unknown processor", family, model;
  // Starts at the colon and skips it with the blanks after it, so "cpu family : 25" gives 25.
  auto value = [&] { return line.substr(line.find_first_not_of(" \t:", line.find(':'))); };
  // A blank line ends the first processor's block, and later blocks are not read. If the file
  // cannot be opened, the loop never runs and the default name stays.
  while (std::getline(in, line) && line.find_first_not_of(" \t") != std::string::npos) {
    if (line.rfind("model name", 0) == 0) name = value();
    if (line.rfind("cpu family", 0) == 0) family = value();
    // The tab keeps this from matching "model name" as well.
    if (line.rfind("model\t", 0) == 0) model = value();
  }
  // Virtual machines may show a bare brand; the family and model tell more.
  if (!family.empty()) name += " (family " + family + ", model " + model + ")";
  return name;
}

// The level the library runs at: the processor's, lowered by QEL_NATIVE_ISA
// as the library lowers it.
const char* library_level() {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 =
      avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const char* env = std::getenv("QEL_NATIVE_ISA");
  if (env != nullptr && std::strcmp(env, "scalar") == 0) return "scalar";
  // The variable can only lower the level: avx2 asked for on a processor without it gives scalar,
  // and a value other than these two, avx512 included, changes nothing.
  if (env != nullptr && std::strcmp(env, "avx2") == 0) return avx2 ? "avx2" : "scalar";
  return avx512 ? "avx512" : avx2 ? "avx2" : "scalar";
}

// Exports and host work by time, largest first.
std::vector<Work> by_time(const Profile& p, bool exports) {
  std::vector<Work> w;
  for (int i = 0; i < kWorkCount; ++i) {
    const auto work = static_cast<Work>(i);
    // Work that never ran is left out; the stable sort below keeps equal times in enum order.
    if (is_export(work) == exports && p.calls(work) > 0) w.push_back(work);
  }
  std::stable_sort(w.begin(), w.end(),
                   [&](Work a, Work b) { return p.seconds(a) > p.seconds(b); });
  return w;
}

}  // namespace

std::string model_label(const ModelShape& s, MatrixFormat format) {
  std::string label = std::string(kind_name(s.kind)) + " " + format_name(format) + ", " +
                      std::to_string(s.layers) + (s.layers == 1 ? " layer" : " layers");
  if (s.tiny) label += ", tiny";
  return label;
}

std::string machine_line() {
  // Tells what the processor can do whatever QEL_NATIVE_ISA says, so the line may read AVX-512
  // yes, level avx2.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return processor_name() + ", AVX-512 " + (avx512 ? "yes" : "no") + ", level " +
         library_level() + ", " + std::to_string(processor_count()) + " processors";
}

void print_report(const RunResult& r) {
  const ModelShape& s = r.shape;
  std::printf("model    %s: hidden %llu, feed-forward %llu, %llu/%llu heads of %llu, vocabulary %llu\n",
              model_label(s, r.format).c_str(), static_cast<unsigned long long>(s.hidden),
              static_cast<unsigned long long>(s.ff), static_cast<unsigned long long>(s.heads),
              static_cast<unsigned long long>(s.kv_heads),
              static_cast<unsigned long long>(s.head_dim),
              static_cast<unsigned long long>(s.vocab));
  std::printf("machine  %s; threads %llu\n", machine_line().c_str(),
              static_cast<unsigned long long>(r.threads));
  if (r.write_seconds > 0) {
    std::printf("weights  %.2f GB written in %.1f s (%.2f GB/s)\n", gb(r.file_bytes),
                r.write_seconds, gb(r.file_bytes / r.write_seconds));
  }
  const double load_rate = r.load.bytes / r.load.seconds;
  std::printf("load     %.2f GB in %.2f s: %.2f GB/s", gb(r.load.bytes), r.load.seconds,
              gb(load_rate));
  if (r.direct_rate > 0) {
    std::printf("; one direct read of the same bytes %.2f GB/s (load at %.2f of it);"
                " first touch of fresh memory %.2f GB/s",
                gb(r.direct_rate), load_rate / r.direct_rate, gb(r.first_touch_rate));
  }
  std::printf("\nprompt   %llu positions in %.2f s\n", static_cast<unsigned long long>(r.prompt),
              r.prompt_seconds);
  std::printf("decode   %llu tokens in %.2f s: %.2f tokens/s\n",
              static_cast<unsigned long long>(r.tokens), r.token_seconds, r.tokens_per_s());
  // The limit is the streaming rate over the bytes a token needs: 10 GB per token at 200 GB/s
  // allows 20 tokens/s, and a decode at 15 tokens/s is 0.75 of it.
  if (r.stream_rate > 0) {
    std::printf("limit    %.3f GB per token at a streaming read of %.2f GB/s: %.2f tokens/s;"
                " decode at %.2f of it\n",
                gb(r.bytes_per_token), gb(r.stream_rate), r.limit_tokens_per_s(),
                r.tokens_per_s() / r.limit_tokens_per_s());
  } else {
    std::printf("limit    not measured (%.1f MB per token fits in cache)\n",
                r.bytes_per_token * 1e-6);
  }
  // The breakdown divides by the token count and by token_seconds, so its figures need a run that
  // generated at least one token.
  const double per_token = r.token_seconds / static_cast<double>(r.tokens);
  const double n = static_cast<double>(r.tokens);
  std::printf("time per token %.2f ms:\n", per_token * 1e3);
  for (Work w : by_time(r.profile, true)) {
    std::printf("  %-28s %6.1f%%  %8.3f ms  %5.1f calls\n", work_name(w),
                100 * r.profile.seconds(w) / r.token_seconds, 1e3 * r.profile.seconds(w) / n,
                r.profile.calls(w) / n);
  }
  std::printf("  %-28s %6.1f%%  %8.3f ms\n", "host work", 100 * r.profile.host_seconds() / r.token_seconds,
              1e3 * r.profile.host_seconds() / n);
  // These lines split up the host work line above, but their shares are of the whole token time,
  // not of the host's part.
  for (Work w : by_time(r.profile, false)) {
    std::printf("    %-26s %6.2f%%  %8.3f ms\n", work_name(w),
                100 * r.profile.seconds(w) / r.token_seconds, 1e3 * r.profile.seconds(w) / n);
  }
  // What no timer covered. With 2.0 s in all, 1.8 s in exports and 0.15 s of host work, 0.05 s or
  // 2.5% is left.
  const double rest = r.token_seconds - r.profile.host_seconds() - r.profile.export_seconds();
  std::printf("  %-28s %6.1f%%  %8.3f ms\n", "untimed (the loop, timers)",
              100 * rest / r.token_seconds, 1e3 * rest / n);
}

void print_table(const std::vector<RunResult>& runs) {
  if (runs.empty()) return;
  // The heading takes its thread count from the first run, so it fits the whole table only if the
  // runs share one.
  std::printf("\n%s; threads %llu\n\n", machine_line().c_str(),
              static_cast<unsigned long long>(runs[0].threads));
  // The third heading is 14 characters long and overflows its width of 13, so the rows below use
  // 14 to line up.
  std::printf("%-26s %9s %13s %6s %6s %10s  %s\n", "model", "tokens/s", "limit tokens/s",
              "ratio", "host", "load GB/s", "top exports by time share");
  for (const RunResult& r : runs) {
    std::string top;
    int shown = 0;
    for (Work w : by_time(r.profile, true)) {
      if (shown++ == 3) break;
      char part[96];
      // Adding 4 skips the qel_ prefix, which works because by_time returns only exports here.
      std::snprintf(part, sizeof part, "%s%s %.0f%%", top.empty() ? "" : ", ",
                    work_name(w) + 4, 100 * r.profile.seconds(w) / r.token_seconds);
      top += part;
    }
    // The dashes stay when the streaming rate was not measured.
    char limit[32] = "-", ratio[16] = "-";
    if (r.stream_rate > 0) {
      std::snprintf(limit, sizeof limit, "%.2f", r.limit_tokens_per_s());
      std::snprintf(ratio, sizeof ratio, "%.2f", r.tokens_per_s() / r.limit_tokens_per_s());
    }
    std::printf("%-26s %9.2f %14s %6s %5.1f%% %10.2f  %s\n",
                model_label(r.shape, r.format).c_str(), r.tokens_per_s(), limit, ratio,
                100 * r.profile.host_seconds() / r.token_seconds,
                gb(r.load.bytes / r.load.seconds), top.c_str());
  }
}

}  // namespace host
