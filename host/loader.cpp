#include "loader.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "error.h"
#include "stream.h"
#include "qel_native.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw HostError(path + ": " + problem);
}

// Reads go in pieces of 4 MiB over a reader per processor (the library
// takes at most 32). Most of a load's time is the first touch of the fresh
// arena, which the operating system serves one fault at a time per thread:
// with the library's defaults (16 MiB pieces, 4 readers) a tensor below
// 16 MiB came in on one thread.
constexpr uint64_t kChunk = uint64_t{4} << 20;

uint64_t readers() {
  static const uint64_t n = std::min<uint64_t>(processor_count(), 32);
  return n;
}

// An open file of the library, closed when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : path_(path) {
    // qel_open takes UTF-16 units; this string owns them for the length of the call.
    const std::u16string wide = std::filesystem::path(path).u16string();
    const int64_t id = qel_open(reinterpret_cast<const uint16_t*>(wide.c_str()));
    // Throwing in the constructor means the destructor does not run, so qel_close is not called
    // for a file that was not opened.
    if (id <= 0) fail(path, "cannot open (qel_open returned " + std::to_string(id) + ")");
    id_ = static_cast<uint64_t>(id);
  }
  ~OpenFile() { qel_close(id_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  void read(uint64_t offset, uint64_t len, void* dst, const std::string& what) const {
    const int32_t status = qel_read_at(id_, offset, len, dst, kChunk, readers());
    if (status != QEL_OK) {
      fail(path_, "reading " + what + " failed (qel_read_at returned " + std::to_string(status) +
                      ")");
    }
  }

 private:
  std::string path_;
  uint64_t id_ = 0;
};

// A count of 1 is left out: after the type name, one tensor reads "8 x 4" and three read "3 x 8 x
// 4".
std::string describe(Dtype type, uint64_t count, uint64_t rows, uint64_t cols) {
  std::string s = std::string(dtype_name(type)) + " ";
  if (count != 1) s += std::to_string(count) + " x ";
  return s + std::to_string(rows) + " x " + std::to_string(cols);
}

// The model the header names, or a message saying what is wrong with it.
void read_model(const std::string& path, const FileHeader& h, WeightFile& file) {
  if (h.model_kind < 1 || h.model_kind > 3) {
    fail(path, "unknown model kind " + std::to_string(h.model_kind));
  }
  if (h.matrix_format < 1 || h.matrix_format > 4) {
    fail(path, "unknown matrix format " + std::to_string(h.matrix_format));
  }
  // The casts accept any number, so the range checks above have to come first.
  const auto kind = static_cast<Kind>(h.model_kind);
  const auto format = static_cast<MatrixFormat>(h.matrix_format);
  // A kind and a format can each be known and still not go together.
  if (!format_fits(kind, format)) {
    fail(path, std::string("a ") + kind_name(kind) + " model cannot hold " + format_name(format) +
                   " matrices");
  }
  if (h.layers < 1 || h.layers > 1024 || h.size > 1) {
    fail(path, "layer count " + std::to_string(h.layers) + " or size " + std::to_string(h.size) +
                   " out of range");
  }
  file.shape = make_shape(kind, h.layers, h.size == 1);
  file.format = format;
}

// Every P12 exception list strictly increasing and inside its matrix, as
// the product requires; checked once here rather than failing mid-decode.
void check_exceptions(const std::string& path, const Tensor& t) {
  const P12Layout l = p12_layout(t.entry.rows, t.entry.cols, t.entry.exceptions);
  const auto* pos = reinterpret_cast<const int32_t*>(t.data + l.exc_pos);
  const int64_t weights = static_cast<int64_t>(t.entry.rows * t.entry.cols);
  // Starting at -1 admits position 0 and refuses a negative one. Since the test below is <=, a
  // repeated position fails too: 3, 7, 7 stops at the second 7.
  int64_t previous = -1;
  for (uint64_t i = 0; i < t.entry.exceptions; ++i) {
    if (pos[i] <= previous || pos[i] >= weights) {
      fail(path, "tensor '" + t.entry.name + "' has exception position " +
                     std::to_string(pos[i]) + " out of order or outside the matrix");
    }
    previous = pos[i];
  }
}

}  // namespace

// Looks up a position in tensors_, not a pointer. The reference returned belongs to this object
// and must not outlive it.
const Tensor& WeightFile::get(const std::string& name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) throw HostError(path + ": has no tensor '" + name + "'");
  return tensors_[it->second];
}

WeightFile load_weights(const std::string& path, LoadStats& stats) {
  std::error_code error;
  // The error_code form does not throw, so a file that cannot be examined is reported in the same
  // form as the other problems.
  const uint64_t file_size = std::filesystem::file_size(path, error);
  if (error) fail(path, "cannot open: " + error.message());
  if (file_size < kHeaderBytes) {
    fail(path, "truncated: " + std::to_string(file_size) + " bytes, less than its header");
  }
  const auto start = Clock::now();
  const OpenFile in(path);
  WeightFile file;
  file.path = path;

  PageBuffer head(kPage);
  // A file may be shorter than a page, and the read must not ask for bytes past its end.
  in.read(0, std::min(file_size, kPage), head.data(), "the header");
  file.header = parse_header(path, head.data(), file_size);
  const FileHeader& h = file.header;
  // The data offset bounds the header and table. If they run past the first page, a larger buffer
  // replaces the first and is read from offset 0, so that the table is in one piece. h refers to
  // the parsed copy in file, not to the buffer being replaced.
  if (h.data_offset > kPage) {
    head = PageBuffer(h.data_offset);
    in.read(0, h.data_offset, head.data(), "the tensor table");
  }
  const std::vector<TensorEntry> entries = parse_table(path, h, head.data() + kHeaderBytes);
  read_model(path, h, file);

  // Table positions can serve as tensor positions because the read loop below pushes the tensors
  // in table order.
  for (size_t i = 0; i < entries.size(); ++i) file.index_.emplace(entries[i].name, i);
  for (const ModelTensor& t : model_tensors(file.shape, file.format)) {
    const auto it = file.index_.find(t.name);
    if (it == file.index_.end()) {
      fail(path, "has no tensor '" + t.name + "', which the " + kind_name(file.shape.kind) +
                     " model needs");
    }
    const TensorEntry& e = entries[it->second];
    // Type and all three dimensions must agree, since the rest of the program takes them from the
    // shape. Tensors the model does not name are not refused here.
    if (e.type != t.type || e.count != t.count || e.rows != t.rows ||
        e.cols != t.cols) {
      fail(path, "tensor '" + e.name + "' is " + describe(e.type, e.count, e.rows, e.cols) +
                     ", the " + kind_name(file.shape.kind) + " model needs " +
                     describe(t.type, t.count, t.rows, t.cols));
    }
  }

  file.arena_ = PageBuffer(round_up_page(h.file_size - h.data_offset));
  for (const TensorEntry& e : entries) {
    // Whole pages: the padding after a tensor comes along, and the read
    // stays direct.
    const uint64_t len = std::min(round_up_page(e.size), h.file_size - e.offset);
    // With data starting at 8192, a tensor at file offset 16384 lands 8192 bytes into the arena.
    uint8_t* dst = file.arena_.data() + (e.offset - h.data_offset);
    in.read(e.offset, len, dst, "tensor '" + e.name + "'");
    // Counts the padding read along with the tensor, since it takes disk time too.
    stats.bytes += len;
    file.tensors_.push_back({e, dst});
  }
  // The clock stops before the exception lists are checked, so the time covers reading and
  // matching but not that scan.
  stats.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Tensor& t : file.tensors_) {
    if (t.entry.type == Dtype::p12) check_exceptions(path, t);
  }
  return file;
}

// Opens the file again by its path, so it must still be there and unchanged since it was loaded.
double direct_read_rate(WeightFile& file) {
  const OpenFile in(file.path);
  const uint64_t len = file.header.file_size - file.header.data_offset;
  // The arena holds these very bytes already; reading them again changes
  // nothing in it.
  uint8_t* dst = file.arena_.data();
  // Started after the open, so that only the read is timed.
  const auto start = Clock::now();
  in.read(file.header.data_offset, len, dst, "the tensor region");
  return static_cast<double>(len) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace host
