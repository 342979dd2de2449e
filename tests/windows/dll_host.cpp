// Loads qel_native.dll the way a C# or Python host does: LoadLibraryW, every
// export resolved by name with GetProcAddress, each called once with small
// real arguments through the Windows x64 calling convention.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "delta_reference.h"
#include "mxfp4_reference.h"
#include "p12_reference.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

// Raised by expect and read twice in main: after the exports are resolved, to stop before a null
// pointer is called, and at the end, to choose the exit code.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports as many
// failures as it can reach.
void expect(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

// Compares bits, not values: 0.0f and -0.0f differ, while NaNs with equal bits match. The size
// test comes first, so memcmp stays inside both buffers.
bool same(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A missing export is counted and returned as null, so the caller must look at failures before
// using the pointer. Going on after a miss lets a single run list every absent name.
template <class Fn>
Fn resolve(HMODULE dll, const char* name) {
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  expect(fn != nullptr, name);
  return fn;
}

// The header's declaration supplies the pointer type and its spelling the export name, so the two
// can't drift apart. decltype doesn't evaluate its operand, so the program needs no link-time
// reference to the function.
#define QEL_RESOLVE(dll, name) resolve<decltype(&name)>(dll, #name)

}  // namespace

int main() {
  HMODULE dll = LoadLibraryW(L"qel_native.dll");
  expect(dll != nullptr, "LoadLibraryW(qel_native.dll)");
  if (dll == nullptr) return 1;

  auto bf16_rows = QEL_RESOLVE(dll, qel_gemv_bf16_rows);
  auto bf16_group = QEL_RESOLVE(dll, qel_gemv_bf16_group);
  auto mxfp4_rows = QEL_RESOLVE(dll, qel_gemv_mxfp4_rows);
  auto mxfp4_ggml_rows = QEL_RESOLVE(dll, qel_gemv_mxfp4_ggml_rows);
  auto mxfp4_group = QEL_RESOLVE(dll, qel_gemv_mxfp4_group);
  auto mxfp4_ggml_group = QEL_RESOLVE(dll, qel_gemv_mxfp4_ggml_group);
  auto p12_rows = QEL_RESOLVE(dll, qel_gemv_p12_rows);
  auto attn_f32 = QEL_RESOLVE(dll, qel_attn_decode_f32);
  auto attn_bf16 = QEL_RESOLVE(dll, qel_attn_decode_bf16);
  auto delta_step = QEL_RESOLVE(dll, qel_delta_step);
  auto sample_pick = QEL_RESOLVE(dll, qel_sample_pick);
  auto open = QEL_RESOLVE(dll, qel_open);
  auto read_at = QEL_RESOLVE(dll, qel_read_at);
  auto close = QEL_RESOLVE(dll, qel_close);
  auto read_direct = QEL_RESOLVE(dll, qel_read_direct);
  if (failures != 0) return 1;

  // Weights are N by K; B input vectors of K floats give B outputs of N floats. Here that is 128
  // floats in and 12 out.
  const uint64_t N = 6, K = 64, B = 2;
  const auto x = ref::random_floats(B * K, 2);
  {
    const auto w = ref::random_bf16(N * K, 1);
    // Each call gets its own output buffer, so a call that writes nothing can't pass on the result
    // of an earlier one.
    std::vector<float> want(B * N), y(B * N), yg(B * N);
    ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());
    expect(bf16_rows(w.data(), N, K, x.data(), B, y.data(), 2) == QEL_OK && same(y, want),
           "qel_gemv_bf16_rows result");
    // The group call takes one array entry per matrix. With a single matrix, the addresses of N, K
    // and B serve as arrays of length one.
    const uint16_t* ws[] = {w.data()};
    const float* xs[] = {x.data()};
    float* ys[] = {yg.data()};
    expect(bf16_group(1, ws, &N, &K, xs, &B, ys, 0) == QEL_OK && same(yg, want),
           "qel_gemv_bf16_group result");
  }
  {
    // One block covers 32 weights, so K must be a multiple of 32 for rows to start on a block: 6 *
    // 64 / 32 = 12 blocks.
    const auto m = ref::random_mxfp4(N * K / 32, 3);
    // The same weights in the other layout, so one reference result checks all four calls below.
    const auto ggml = ref::native_to_ggml(m.codes.data(), m.scales.data(), N * K / 32);
    std::vector<float> want(B * N), y1(B * N), y2(B * N), y3(B * N), y4(B * N);
    ref::mxfp4_rows(m.codes.data(), m.scales.data(), N, K, x.data(), B, want.data());
    expect(mxfp4_rows(m.codes.data(), m.scales.data(), N, K, x.data(), B, y1.data(), 2) == QEL_OK &&
               same(y1, want),
           "qel_gemv_mxfp4_rows result");
    expect(mxfp4_ggml_rows(ggml.data(), N, K, x.data(), B, y2.data(), 1) == QEL_OK && same(y2, want),
           "qel_gemv_mxfp4_ggml_rows result");
    const uint8_t* cs[] = {m.codes.data()};
    const uint8_t* ss[] = {m.scales.data()};
    const uint8_t* gs[] = {ggml.data()};
    const float* xs[] = {x.data()};
    float* ys3[] = {y3.data()};
    float* ys4[] = {y4.data()};
    expect(mxfp4_group(1, cs, ss, &N, &K, xs, &B, ys3, 0) == QEL_OK && same(y3, want),
           "qel_gemv_mxfp4_group result");
    expect(mxfp4_ggml_group(1, gs, &N, &K, xs, &B, ys4, 0) == QEL_OK && same(y4, want),
           "qel_gemv_mxfp4_ggml_group result");
  }
  {
    const auto c = ref::p12_test_case(ref::P12Exceptions::kFew, N, K, 4);
    // A reference into c, which has to outlive the call because the pointers passed come from its
    // vectors.
    const ref::P12Matrix& m = c.matrix;
    std::vector<float> want(B * N), y(B * N);
    ref::p12_rows(m, x.data(), B, want.data());
    expect(p12_rows(m.low_bytes.data(), m.codes.data(), m.high_table, m.exc_pos.data(),
                    m.exc_high.data(), m.exc_pos.size(), N, K, x.data(), B, y.data(), 2) == QEL_OK &&
               same(y, want),
           "qel_gemv_p12_rows result");
  }
  {
    // Two query heads sharing one key/value head of 8 elements, 3 positions.
    const uint64_t pos = 3, dim = 8;
    const auto q = ref::random_floats(2 * dim, 5);
    const auto k = ref::random_floats(pos * dim, 6);
    const auto v = ref::random_floats(pos * dim, 7);
    const auto kb = ref::random_bf16(pos * dim, 8);
    const auto vb = ref::random_bf16(pos * dim, 9);
    // Filled with NaN so that any of the 16 outputs left unwritten fails the finite check below.
    std::vector<float> out(2 * dim, NAN), outb(2 * dim, NAN);
    bool finite = true;
    expect(attn_f32(q.data(), k.data(), v.data(), pos, 2, 1, dim, pos * dim, pos * dim, 0.35f,
                    out.data(), 1) == QEL_OK,
           "qel_attn_decode_f32 status");
    expect(attn_bf16(q.data(), kb.data(), vb.data(), pos, 2, 1, dim, pos * dim, pos * dim, 0.35f,
                     outb.data(), 2) == QEL_OK,
           "qel_attn_decode_bf16 status");
    // Only finiteness is checked here; the attention values are not compared with a reference.
    for (uint64_t i = 0; i < 2 * dim; ++i) finite = finite && std::isfinite(out[i]) && std::isfinite(outb[i]);
    expect(finite, "attention outputs written");
  }
  {
    ref::DeltaLayer layer = ref::random_delta_layer(1, 2, 8, 8, 4, 10);
    // Copied before either step runs, because a step changes the state as well as the output. Both
    // sides must start from the same state for the two comparisons to mean anything.
    ref::DeltaLayer want = layer;
    ref::delta_step(want.args());
    const ref::DeltaArgs a = layer.args();
    expect(delta_step(a.qkv, a.conv_state, a.conv_weight, a.conv_bias, a.conv_dim, a.kernel, a.gate,
                      a.dt, a.beta_logit, a.a_log, a.dt_bias, a.state, a.k_heads, a.v_heads,
                      a.key_dim, a.value_dim, a.norm_weight, a.eps, a.out, 2) == QEL_OK &&
               same(layer.out, want.out) && same(layer.state, want.state),
           "qel_delta_step result");
  }
  {
    const float logits[] = {0.5f, 3.0f, -1.0f, 2.5f};
    const uint64_t seed = 42;
    // Starts at an invalid index, so the greedy check fails if nothing is written. The largest
    // logit, 3.0, is at index 1.
    int32_t token = -1;
    expect(sample_pick(logits, 1, 4, &seed, 0.0f, 0, 1.0f, &token, 1) == QEL_OK && token == 1,
           "qel_sample_pick greedy");
    // With the two highest logits kept, 3.0 and 2.5, the draw may return only index 1 or 3.
    expect(sample_pick(logits, 1, 4, &seed, 0.8f, 2, 0.9f, &token, 0) == QEL_OK &&
               (token == 1 || token == 3),
           "qel_sample_pick top-k draw");
  }
  {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string path = std::string(dir) + "qel_dll_host.bin";
    std::vector<char> data(10000);
    // The pattern repeats only every 256 bytes (3, 10, 17, ...), so a read shifted by a smaller
    // distance gives different bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::vector<uint16_t> wpath(path.begin(), path.end());
    // The vector has no terminator of its own, and the path is passed without a length.
    wpath.push_back(0);
    const int64_t id = open(wpath.data());
    expect(id >= 1, "qel_open handle");
    std::vector<char> got(777);
    // Bytes 4321 to 5097, well inside the 10000 written, so a full read is expected.
    expect(read_at(static_cast<uint64_t>(id), 4321, got.size(), got.data(), 0, 0) == QEL_OK &&
               std::memcmp(got.data(), data.data() + 4321, got.size()) == 0,
           "qel_read_at bytes");
    // An open handle shares the file with readers only.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error code is read straight after the open, before another call can replace it. It tells
    // a sharing refusal from other failures, such as a missing file.
    expect(writer == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION,
           "no writer while qel_open holds the file");
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    expect(close(static_cast<uint64_t>(id)) == QEL_OK, "qel_close");
    // A handle id is dead after its first close; closing it again must report an error rather than
    // succeed.
    expect(close(static_cast<uint64_t>(id)) == QEL_INVALID_ARGUMENT, "qel_close twice");
    // qel_read_direct reads a file that another handle has open for writing.
    writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Also shows that qel_close really let go of the file, since the same open was refused before.
    expect(writer != INVALID_HANDLE_VALUE, "writer opens once the handle is closed");
    std::vector<char> all(data.size());
    expect(read_direct(wpath.data(), 0, all.size(), all.data(), 4096) == QEL_OK && all == data,
           "qel_read_direct bytes beside a writer");
    // The writer stays open until the direct read is done, and must be closed before the delete
    // because it does not share delete access.
    CloseHandle(writer);
    DeleteFileA(path.c_str());
  }
  // The resolved pointers are invalid from here on, so no export may be called after this.
  FreeLibrary(dll);
  return failures == 0 ? 0 : 1;
}
