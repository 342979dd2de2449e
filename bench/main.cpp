// The benchmark table: baselines first, then every case as ratios to them.
//
//   qel_bench                 the headline cases (a few minutes)
//   qel_bench --full          every case
//   qel_bench --decode-bound  of those, only the products and attention: the
//                             cases whose kernels differ by level, for a second
//                             run at QEL_NATIVE_ISA=avx2 (the level is fixed
//                             once per process)
// A --benchmark_filter given on the command line replaces the selection.
// The table's header names the processor and the level the library runs at.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "baseline.h"

namespace {

// The headline cases, one per line: the shapes of a decode step at full
// threads. A case renamed in its file must be renamed here too; the run
// warns when fewer cases ran than are listed.
const char* const kHeadline[] = {
    "Bf16Rows/rows:4096/cols:14336/batch:1/threads:0",
    "Bf16Rows/rows:4096/cols:14336/batch:8/threads:0",
    "Mxfp4Rows/rows:4096/cols:14336/batch:1/threads:0",
    "Mxfp4Rows/rows:4096/cols:14336/batch:8/threads:0",
    "Mxfp4GgmlRows/rows:4096/cols:14336/batch:1/threads:0",
    "Mxfp4GgmlRows/rows:4096/cols:14336/batch:8/threads:0",
    "P12Rows/rows:4096/cols:14336/batch:1/threads:0",
    "P12Rows/rows:4096/cols:14336/batch:8/threads:0",
    "P12OverBf16/rows:4096/cols:14336/batch:1/threads:0",
    "P12OverBf16/rows:4096/cols:14336/batch:8/threads:0",
    "GroupQkvOverSeparate/kind:0/batch:1/threads:0",
    "GroupQkvOverSeparate/kind:0/batch:8/threads:0",
    "AttnBf16/dim:64/heads:64/kv:8/pos:4096/threads:0",
    "AttnBf16/dim:128/heads:32/kv:4/pos:32768/threads:0",
    "AttnF32/dim:64/heads:64/kv:8/pos:4096/threads:0",
    "DeltaStep/k_heads:16/v_heads:32/threads:0/stream:1",
    "SamplePick/vocab:201088/rows:1/mode:2/threads:0/cold:1",
    "ReadAt/readers:4/aligned:1/chunk_mib:16",
    "EmptyDispatch/threads:0",
};

// Families whose kernels differ by instruction-set level.
const char* const kDecodeBound[] = {"Bf16Rows",          "Mxfp4Rows", "Mxfp4GgmlRows",
                                    "P12Rows",           "P12AsBf16", "P12OverBf16",
                                    "GroupQkv",          "GroupQkvOverSeparate",
                                    "AttnF32",           "AttnBf16"};

bool decode_bound(const std::string& name) {
  const std::string family = name.substr(0, name.find('/'));
  for (const char* f : kDecodeBound) {
    if (family == f) return true;
  }
  return false;
}

// A filter matching exactly `names` (they hold no regex operators).
std::string filter_of(const std::vector<std::string>& names) {
  std::string f = "^(";
  for (size_t i = 0; i < names.size(); ++i) f += (i ? "|" : "") + names[i];
  return f + ")(/real_time|/manual_time)?$";
}

std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, name = "unknown processor", family, model;
  auto value = [&] { return line.substr(line.find_first_not_of(" \t:", line.find(':'))); };
  while (std::getline(in, line) && line.find_first_not_of(" \t") != std::string::npos) {
    if (line.rfind("model name", 0) == 0) name = value();
    if (line.rfind("cpu family", 0) == 0) family = value();
    if (line.rfind("model\t", 0) == 0) model = value();
  }
  // Virtual machines may show a bare brand; the family and model tell more.
  if (!family.empty()) name += " (family " + family + ", model " + model + ")";
  return name;
}

// The level the library runs at: the processor's, lowered by QEL_NATIVE_ISA
// as the library lowers it.
std::string level_name() {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 =
      avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const char* env = std::getenv("QEL_NATIVE_ISA");
  const std::string detected = avx512 ? "avx512" : avx2 ? "avx2" : "scalar";
  if (env != nullptr && std::strcmp(env, "scalar") == 0) return "scalar (QEL_NATIVE_ISA=scalar)";
  if (env != nullptr && std::strcmp(env, "avx2") == 0) {
    return std::string(avx2 ? "avx2" : "scalar") + " (QEL_NATIVE_ISA=avx2)";
  }
  return detected + " (detected)";
}

// Removes `flag` from the arguments; returns whether it was there.
bool take_flag(int& argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) {
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return true;
    }
  }
  return false;
}

bool has_prefix_arg(int argc, char** argv, const char* prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = take_flag(argc, argv, "--full");
  const bool only_decode_bound = take_flag(argc, argv, "--decode-bound");
  const bool own_filter = has_prefix_arg(argc, argv, "--benchmark_filter");
  const bool listing = has_prefix_arg(argc, argv, "--benchmark_list_tests");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  size_t expected = 0;
  if (!own_filter) {
    if (full) {
      benchmark::SetBenchmarkFilter(only_decode_bound ? "^(Bf16Rows|Mxfp4Rows|Mxfp4GgmlRows|"
                                                        "P12Rows|P12AsBf16|P12OverBf16|GroupQkv|"
                                                        "GroupQkvOverSeparate|AttnF32|AttnBf16)/"
                                                      : ".");
    } else {
      std::vector<std::string> names;
      for (const char* n : kHeadline) {
        if (!only_decode_bound || decode_bound(n)) names.push_back(n);
      }
      expected = names.size();
      benchmark::SetBenchmarkFilter(filter_of(names));
    }
  }
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  benchmark::AddCustomContext("processor", processor_name());
  benchmark::AddCustomContext("avx512", std::string(avx512 ? "yes" : "no") +
                                            (__builtin_cpu_supports("avx512vbmi") ? " (vbmi)" : ""));
  benchmark::AddCustomContext("level", level_name());
  benchmark::AddCustomContext("table", own_filter ? "filtered"
                                       : full     ? "full"
                                                  : "headline cases (--full for every case)");
  if (!listing) qel_bench::baselines();
  const size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!listing && expected != 0 && ran < expected) {
    std::fprintf(stderr,
                 "warning: %zu of the %zu headline cases ran: a case was renamed or removed; "
                 "compare the list in bench/main.cpp with --benchmark_list_tests=true --full\n",
                 ran, expected);
  }
  return 0;
}
