/*
 * Checks how the instruction-set level is chosen, from the raw processor report to the level the
 * process settles on. Hand-built reports go through features_of and choose_level, then hand-built
 * features meet a range of cap strings, so neither table depends on the machine.
 * ProcessLevelIsFixedAtFirstUse uses the real processor and QEL_NATIVE_ISA, and must call
 * isa_level before it changes the variable. The environment is shared by the whole process, so
 * changes to it are undone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frame/isa.h"
#include "platform/platform.h"
#include "test_env.h"

using qel::CpuFeatures;
using qel::CpuReport;
using qel::IsaLevel;

namespace {

// Feature bits of CPUID leaf 1, register ECX.
constexpr uint32_t kXsave = 1u << 26, kOsxsave = 1u << 27, kFma = 1u << 12, kF16c = 1u << 29;
// Feature bits of CPUID leaf 7, register EBX.
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16, kAvx512bw = 1u << 30;
constexpr uint32_t kLeaf1All = kXsave | kOsxsave | kFma | kF16c;
constexpr uint32_t kLeaf7All = kAvx2 | kAvx512f | kAvx512bw;

IsaLevel detect(const CpuReport& r) { return qel::choose_level(qel::features_of(r), std::nullopt); }

TEST(Level, FeaturesNeedProcessorAndOperatingSystem) {
  struct Case {
    const char* what;
    CpuReport report;
    IsaLevel level;
  };
  // XCR0 tells which register states the operating system saves: bits 1 and 2 for XMM and YMM,
  // bits 5 to 7 for AVX-512. 0xE7 has all of these; 0xC7 lacks bit 5 and drops to AVX2, while 0x03
  // lacks bit 2 and drops to scalar.
  const Case cases[] = {
      {"everything", {7, kLeaf1All, kLeaf7All, 0xE7}, IsaLevel::kAvx512},
      {"no AVX-512 state in XCR0", {7, kLeaf1All, kLeaf7All, 0x07}, IsaLevel::kAvx2},
      {"XCR0 lacks bit 5", {7, kLeaf1All, kLeaf7All, 0xC7}, IsaLevel::kAvx2},
      {"XCR0 lacks bit 6", {7, kLeaf1All, kLeaf7All, 0xA7}, IsaLevel::kAvx2},
      {"XCR0 lacks bit 7", {7, kLeaf1All, kLeaf7All, 0x67}, IsaLevel::kAvx2},
      {"no F16C: no AVX-512", {7, kLeaf1All & ~kF16c, kLeaf7All, 0xE7}, IsaLevel::kAvx2},
      {"no AVX-512 BW", {7, kLeaf1All, kAvx2 | kAvx512f, 0xE7}, IsaLevel::kAvx2},
      {"YMM state off", {7, kLeaf1All, kLeaf7All, 0x03}, IsaLevel::kScalar},
      {"XMM state off", {7, kLeaf1All, kLeaf7All, 0x05}, IsaLevel::kScalar},
      {"OSXSAVE clear", {7, kLeaf1All & ~kOsxsave, kLeaf7All, 0xE7}, IsaLevel::kScalar},
      {"XSAVE clear", {7, kLeaf1All & ~kXsave, kLeaf7All, 0xE7}, IsaLevel::kScalar},
      {"no FMA", {7, kLeaf1All & ~kFma, kLeaf7All, 0xE7}, IsaLevel::kScalar},
      {"no AVX2", {7, kLeaf1All, kAvx512f | kAvx512bw, 0xE7}, IsaLevel::kScalar},
      {"leaf 7 not offered", {6, kLeaf1All, kLeaf7All, 0xE7}, IsaLevel::kScalar},
      {"nothing", {0, 0, 0, 0}, IsaLevel::kScalar},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.report), c.level) << c.what;
}

TEST(Level, EnvironmentOnlyLowers) {
  const CpuFeatures all{true, true, true, true};
  const CpuFeatures avx2{true, true, false, false};
  const CpuFeatures no_fma{true, false, true, true};
  const CpuFeatures none{};
  struct Case {
    CpuFeatures features;
    std::optional<std::string_view> cap;
    IsaLevel level;
  };
  // Only the exact strings scalar and avx2 lower the level. An empty value, other case, a stray
  // space or avx512 leaves what the processor offers, and no cap lifts a processor above its
  // features.
  const Case cases[] = {
      {all, std::nullopt, IsaLevel::kAvx512},
      {all, "scalar", IsaLevel::kScalar},
      {all, "avx2", IsaLevel::kAvx2},
      {avx2, "avx2", IsaLevel::kAvx2},
      {no_fma, "avx2", IsaLevel::kScalar},
      {none, "avx2", IsaLevel::kScalar},
      {avx2, "scalar", IsaLevel::kScalar},
      {all, "", IsaLevel::kAvx512},
      {all, "AVX2", IsaLevel::kAvx512},
      {all, "avx2 ", IsaLevel::kAvx512},
      {all, " scalar", IsaLevel::kAvx512},
      {all, "Scalar", IsaLevel::kAvx512},
      {all, "avx512", IsaLevel::kAvx512},
      {avx2, "avx512", IsaLevel::kAvx2},
      {none, "avx512", IsaLevel::kScalar},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::choose_level(c.features, c.cap), c.level)
        << (c.cap ? std::string(*c.cap) : std::string("(unset)"));
  }
}

// The process's own level follows QEL_NATIVE_ISA as CTest set it, and a later
// change of the variable has no effect.
TEST(Level, ProcessLevelIsFixedAtFirstUse) {
  // Kept to the end of the test: cap is a view into this string, and the old value is put back
  // from it.
  const auto env = qel::platform::environment("QEL_NATIVE_ISA");
  std::optional<std::string_view> cap;
  if (env) cap = *env;
  const IsaLevel first = qel::isa_level();
  EXPECT_EQ(first, qel::choose_level(qel::features_of(qel::read_cpu_report()), cap));

  // Picks a cap that differs from the level in force, so a second reading of the variable would
  // show wherever the processor has a vector level.
  qel_test::set_env("QEL_NATIVE_ISA", first == IsaLevel::kScalar ? "avx2" : "scalar");
  EXPECT_EQ(qel::isa_level(), first);
  if (env) {
    qel_test::set_env("QEL_NATIVE_ISA", env->c_str());
  } else {
    qel_test::unset_env("QEL_NATIVE_ISA");
  }

  // Under emulation of an older processor the test is told what to expect.
  if (const char* cpu = std::getenv("QEL_EXPECT_LEVEL")) {
    // Haswell stands for the processor's own best level here, so QEL_NATIVE_ISA must not cap such
    // a run to scalar. Other names check nothing.
    const std::string name = cpu;
    if (name == "Haswell") EXPECT_EQ(first, IsaLevel::kAvx2);
    if (name == "Nehalem") EXPECT_EQ(first, IsaLevel::kScalar);
  }
}

#ifndef _WIN32
// On Linux the variable is bytes: a value that is not UTF-8 counts as unset.
TEST(Level, EnvironmentValueMustBeUnicode) {
  ::setenv("QEL_TEST_BAD_UTF8", "avx\xff", 1);
  // 0xFF occurs in no UTF-8 sequence.
  EXPECT_FALSE(qel::platform::environment("QEL_TEST_BAD_UTF8").has_value());
  ::setenv("QEL_TEST_BAD_UTF8", "\xed\xa0\x80", 1);  // an encoded surrogate
  EXPECT_FALSE(qel::platform::environment("QEL_TEST_BAD_UTF8").has_value());
  ::setenv("QEL_TEST_BAD_UTF8", "caf\xc3\xa9", 1);
  EXPECT_EQ(qel::platform::environment("QEL_TEST_BAD_UTF8"), std::string("caf\xc3\xa9"));
  qel_test::unset_env("QEL_TEST_BAD_UTF8");
  EXPECT_FALSE(qel::platform::environment("QEL_TEST_BAD_UTF8").has_value());
}
#endif

}  // namespace
