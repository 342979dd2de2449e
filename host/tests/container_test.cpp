// The weight file: every kind of damage gets one message naming the file and
// the problem, never a read outside the file or a crash; a write that fails
// leaves no file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "container.h"
#include "error.h"
#include "loader.h"
#include "weights.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The process id keeps test processes that run at the same time out of each other's files.
fs::path work_dir() {
  const fs::path dir = fs::temp_directory_path() / ("qel_host_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates, so a shorter case leaves no tail of the one before under the same name. The stream
// closes on return, which puts the bytes in the file before a loader opens it.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian whatever the host: bytes 01 02 followed by zeros read as 0x0201 = 513. Nothing
// checks the range, so at + 8 must not pass the end of b.
uint64_t get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}
void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Byte offset of the table entry named `name`.
size_t entry(const Bytes& b, const std::string& name) {
  // The count is a 32-bit field at offset 12; the cast drops the four bytes of the next field that
  // get64 reads along with it.
  const uint32_t count = static_cast<uint32_t>(get64(b, 12));
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kHeaderBytes + kEntryBytes * i;
    if (std::strcmp(reinterpret_cast<const char*>(&b[at]), name.c_str()) == 0) return at;
  }
  // Records the failure without stopping the test, so the caller goes on with offset 0, the start
  // of the header.
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

// The sizes of entry `at` changed, its size field following them.
void reshape(Bytes& b, size_t at, uint32_t type, uint64_t rows) {
  // Within an entry, the type is at 64, the count at 72, rows at 80, columns at 88, exceptions at
  // 96, the offset at 104 and the size at 112. Keeping the size in step gets the entry past the
  // size check, so that a later check has to find the damage. The exception count is passed as 0,
  // so this does not suit P12 entries with exceptions.
  put32(b, at + 64, type);
  put64(b, at + 80, rows);
  put64(b, at + 112,
        tensor_bytes(static_cast<Dtype>(type), get64(b, at + 72), rows, get64(b, at + 88), 0));
}

class WeightFileTest : public testing::Test {
 protected:
  // Runs once for the suite. The tests share these two files and their bytes, so a test damages a
  // copy and never dense_ or p12_ themselves.
  static void SetUpTestSuite() {
    dir_ = work_dir();
    write_weights((dir_ / "dense.weights").string(), make_shape(Kind::dense, 1, true),
                  MatrixFormat::bf16, 1, 2);
    write_weights((dir_ / "p12.weights").string(), make_shape(Kind::dense, 1, true),
                  MatrixFormat::p12, 1, 2);
    dense_ = read_file(dir_ / "dense.weights");
    p12_ = read_file(dir_ / "p12.weights");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Loads `bytes` from a file; returns the error message, or "" if it loaded.
  static std::string load_message(const Bytes& bytes, const std::string& name) {
    const std::string path = (dir_ / name).string();
    write_file(path, bytes);
    // Only HostError becomes a message; another exception type escapes and fails the test.
    try {
      LoadStats stats;
      load_weights(path, stats);
    } catch (const HostError& e) {
      return e.what();
    }
    return "";
  }

  static inline fs::path dir_;
  static inline Bytes dense_, p12_;
};

TEST_F(WeightFileTest, WrittenFileLoadsWithTheModelItWasWrittenFor) {
  LoadStats stats;
  const WeightFile file = load_weights((dir_ / "dense.weights").string(), stats);
  EXPECT_EQ(file.shape.kind, Kind::dense);
  EXPECT_TRUE(file.shape.tiny);
  EXPECT_EQ(file.tensors().size(), model_tensors(file.shape, MatrixFormat::bf16).size());
  // The 64-bit header field at 16 is the data offset, so the loader's byte count leaves out the
  // header and table.
  EXPECT_EQ(stats.bytes, dense_.size() - get64(dense_, 16));
  // The tensors land at their file offsets less the data offset.
  const Tensor& norm = file.get("output_norm");
  // The entry's offset counts from the start of the file and so indexes dense_ directly.
  EXPECT_EQ(std::memcmp(norm.data, &dense_[norm.entry.offset], norm.entry.size), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(norm.data) % kPage, 0u);
}

TEST_F(WeightFileTest, DamageGivesOneMessageNamingFileAndProblem) {
  struct Case {
    const char* name;
    // A std::function, since some of the cases capture q or last and so cannot be plain function
    // pointers.
    std::function<void(Bytes&)> damage;
    const char* problem;
  };
  const size_t q = entry(dense_, "layer.0.attn_q");
  // The last tensor in the table is also the last in the file, so moving or growing it runs past
  // the end and not into a successor. The mask keeps the 32-bit count, as in entry().
  const size_t last = kHeaderBytes + kEntryBytes * (get64(dense_, 12) & 0xFFFFFFFF) - kEntryBytes;
  // Each case aims past the checks it is not about. An offset of 2^64 - kPage is still a whole
  // number of pages, but adding the size wraps to a small number that a plain end check would
  // accept. The overlapping tensor takes its neighbour's offset, which is page-aligned. The f32
  // case halves the rows: 128 x 256 x 4 bytes equals 256 x 256 x 2, so the size is unchanged and
  // only the type and shape differ.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "truncated"},
      {"cut inside the header", [](Bytes& b) { b.resize(40); }, "truncated"},
      {"cut inside the table", [](Bytes& b) { b.resize(1000); }, "truncated"},
      {"cut by a page", [](Bytes& b) { b.resize(b.size() - kPage); }, "truncated"},
      {"longer than its header says", [](Bytes& b) { b.resize(b.size() + kPage); },
       "its header says"},
      {"wrong magic", [](Bytes& b) { b[0] ^= 1; }, "wrong magic"},
      {"wrong version", [](Bytes& b) { put32(b, 8, 2); }, "version 2"},
      {"tensor count past the table", [](Bytes& b) { put32(b, 12, 60000); }, "tensor table"},
      {"unknown model kind", [](Bytes& b) { put32(b, 32, 9); }, "unknown model kind 9"},
      {"model and format that do not fit", [](Bytes& b) { put32(b, 36, 3); }, "cannot hold"},
      {"unterminated name", [=](Bytes& b) { std::memset(&b[q], 'a', kNameBytes); },
       "unterminated"},
      {"unknown type", [=](Bytes& b) { put32(b, q + 64, 77); }, "unknown type 77"},
      {"size not what the shape makes", [=](Bytes& b) { put64(b, q + 112, get64(b, q + 112) + 1); },
       "its type and shape make"},
      {"offset off a page", [=](Bytes& b) { put64(b, q + 104, get64(b, q + 104) + 16); },
       "not a multiple of 4096"},
      {"offset past the end", [=](Bytes& b) { put64(b, last + 104, b.size() + kPage); },
       "lies outside the file"},
      {"offset that wraps when the size is added",
       [=](Bytes& b) { put64(b, last + 104, uint64_t{0} - kPage); }, "lies outside the file"},
      {"size past the end", [=](Bytes& b) { reshape(b, last, 2, get64(b, last + 80) * 64); },
       "lies outside the file"},
      {"overlapping tensors", [=](Bytes& b) { put64(b, q + 104, get64(b, q - kEntryBytes + 104)); },
       "overlaps"},
      {"shape the model does not have", [=](Bytes& b) { reshape(b, q, 2, get64(b, q + 80) / 2); },
       "the dense model needs bf16 256 x 256"},
      {"type the model does not have", [=](Bytes& b) { reshape(b, q, 1, get64(b, q + 80) / 2); },
       "is f32 128 x 256"},
      {"missing tensor", [=](Bytes& b) { b[q + std::strlen("layer.0.attn_q")] = 'x'; },
       "has no tensor 'layer.0.attn_q'"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    Bytes bytes = dense_;
    c.damage(bytes);
    const std::string message = load_message(bytes, "damaged.weights");
    const std::string path = (dir_ / "damaged.weights").string();
    // rfind with position 0 can match only at the start: it gives 0 if the message begins with the
    // path, npos otherwise.
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << c.name << ": " << message;
  }
}

TEST_F(WeightFileTest, P12ExceptionsOutOfOrderAreRefusedAtLoad) {
  const size_t out = entry(p12_, "output");
  const uint64_t n_exc = get64(p12_, out + 96);
  // Stops here, since with fewer than two exceptions the swap below would touch bytes that are not
  // positions.
  ASSERT_GE(n_exc, 2u) << "the fixture needs two exceptions to swap";
  const P12Layout l = p12_layout(get64(p12_, out + 80), get64(p12_, out + 88), n_exc);
  Bytes bytes = p12_;
  // The tensor's offset in the file plus the offset of the position list within the tensor.
  uint8_t* pos = &bytes[get64(p12_, out + 104) + l.exc_pos];
  // Swaps the first two 4-byte positions, so that 5, 9 would become 9, 5. Sizes and counts stay
  // valid; only the increasing order is broken.
  std::swap_ranges(pos, pos + 4, pos + 4);
  const std::string message = load_message(bytes, "p12-damaged.weights");
  EXPECT_NE(message.find("tensor 'output' has exception position"), std::string::npos) << message;
  // The untouched bytes must load, which shows that the refusal above came from the swap.
  EXPECT_EQ(load_message(p12_, "p12-intact.weights"), "");
}

TEST_F(WeightFileTest, MissingFileIsNamed) {
  const std::string path = (dir_ / "no-such.weights").string();
  LoadStats stats;
  try {
    load_weights(path, stats);
    // Without this, a load that wrongly succeeded would skip the catch and pass the test.
    FAIL() << "loaded a missing file";
  } catch (const HostError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(path + ": cannot open", 0), 0u) << e.what();
  }
}

// A file size limit stands in for a full disk: the write fails part way, the
// message names the file, and neither the file nor its partial copy is left.
TEST_F(WeightFileTest, FailedWriteLeavesNoFile) {
  const std::string path = (dir_ / "full-disk.weights").string();
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  // Exceeding the limit raises SIGXFSZ, which by default ends the process; ignored, it lets the
  // write fail with an error instead.
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit drops, to 262144 bytes. The hard limit stays, so an unprivileged process
  // can raise the soft one again.
  small.rlim_cur = 256 << 10;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  // The limit covers every file this process writes, so the message is kept and checked only after
  // the limit is restored.
  try {
    write_weights(path, make_shape(Kind::dense, 1, true), MatrixFormat::bf16, 1, 2);
  } catch (const HostError& e) {
    message = e.what();
  }
  // The limit is lifted before the signal's old action returns; the other way round, a write in
  // between could end the process.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(message.rfind(path + ": cannot write", 0), 0u) << message;
  // write_weights gives the file its final name only at commit, which a failed write never
  // reaches.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".partial"));
}

}  // namespace
}  // namespace host
