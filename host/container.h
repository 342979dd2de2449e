// The weight file: a header, a tensor table, and the tensors, each starting
// at a multiple of 4096 bytes so that a loader can read them with unbuffered
// reads straight into page-aligned buffers.
//
// Version 1. Integers are little-endian.
//
//   header, bytes 0 to 63
//      0  8 bytes  magic "QELHWF1\n"
//      8  u32      version, 1
//     12  u32      tensor count n
//     16  u64      data offset: where the first tensor may start, the table's
//                  end rounded up to 4096
//     24  u64      file size in bytes; a shorter file is truncated
//     32  u32      model kind: 1 dense, 2 mixture of experts, 3 hybrid
//     36  u32      matrix format: 1 bf16, 2 P12, 3 MXFP4, 4 MXFP4 ggml layout
//     40  u32      layer count
//     44  u32      size: 0 the full model shape, 1 the tiny test shape
//     48  u64      seed the weights were drawn from
//     56  8 bytes  zero
//   tensor table, bytes 64 to 64 + 128 n: one 128-byte entry per tensor
//      0  64 bytes name, NUL-padded (at most 63 characters)
//     64  u32      type: 1 f32, 2 bf16, 3 P12, 4 MXFP4, 5 MXFP4 ggml layout
//     68  u32      zero
//     72  u64      count: stacked matrices of the same size (experts), else 1
//     80  u64      rows
//     88  u64      cols
//     96  u64      P12 exception count (0 for other types)
//    104  u64      offset, a multiple of 4096, at or past the data offset
//    112  u64      size in bytes, exactly what type and sizes call for
//    120  8 bytes  zero
//   tensors, in table order, each followed by zeros up to the next multiple
//   of 4096; the file ends on a multiple of 4096.
//
// Tensor bytes by type (matrix m of a stack starts m rows*cols elements in):
//   f32, bf16   count x rows x cols elements, row-major
//   P12         one matrix: low bytes (rows x cols), codes (rows x cols / 2
//               rounded up, two per byte, even positions in the low nibble),
//               the 16-byte high-byte table, exception high bytes, zeros to a
//               multiple of 4, then the exception positions (i32, increasing)
//   MXFP4       codes (count x rows x cols / 2), then scales (count x rows x
//               cols / 32); cols a multiple of 32
//   MXFP4 ggml  count x rows x cols / 32 blocks of 17 bytes
//
// The writer gives the file its name only after every byte, header last, is
// on the disk (file_writer.h), so a file that is there is complete unless
// something cut it later; the size in the header catches that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kEntryBytes = 128;
constexpr uint64_t kNameBytes = 64;
constexpr char kMagic[8] = {'Q', 'E', 'L', 'H', 'W', 'F', '1', '\n'};

enum class Dtype : uint32_t { f32 = 1, bf16 = 2, p12 = 3, mxfp4 = 4, mxfp4_ggml = 5 };
const char* dtype_name(Dtype type);

struct FileHeader {
  uint32_t version = kVersion;
  uint32_t tensor_count = 0;
  uint64_t data_offset = 0;
  uint64_t file_size = 0;
  uint32_t model_kind = 0;
  uint32_t matrix_format = 0;
  uint32_t layers = 0;
  uint32_t size = 0;
  uint64_t seed = 0;
};

struct TensorEntry {
  std::string name;
  Dtype type = Dtype::f32;
  uint64_t count = 1, rows = 0, cols = 0;
  uint64_t exceptions = 0;
  uint64_t offset = 0, size = 0;
};

// Where the parts of a P12 tensor lie, in bytes from its start.
struct P12Layout {
  uint64_t low = 0, codes, table, exc_high, exc_pos, end;
};
P12Layout p12_layout(uint64_t rows, uint64_t cols, uint64_t exceptions);

// The bytes a tensor of this type and these sizes takes, or 0 when the
// sizes do not fit the type (a zero size, MXFP4 columns that are not a
// multiple of 32, a stacked P12 tensor, more than 2^48 bytes).
uint64_t tensor_bytes(Dtype type, uint64_t count, uint64_t rows, uint64_t cols,
                      uint64_t exceptions);

// The data offset of a file with this many tensors.
uint64_t data_offset_for(uint64_t tensor_count);

uint64_t round_up_page(uint64_t bytes);

// Header and table as bytes: kHeaderBytes, then kEntryBytes per entry.
std::vector<uint8_t> encode_header_and_table(const FileHeader& header,
                                             const std::vector<TensorEntry>& entries);

// Reads and checks the header: magic, version, the file's size against the
// one recorded, the table inside the file. `path` names the file in errors;
// `bytes` holds at least kHeaderBytes.
FileHeader parse_header(const std::string& path, const uint8_t* bytes, uint64_t file_size);

// Reads and checks the table: names, types, sizes, offsets on pages inside
// the file, tensors in order without overlap. `table` holds
// header.tensor_count entries.
std::vector<TensorEntry> parse_table(const std::string& path, const FileHeader& header,
                                     const uint8_t* table);

}  // namespace host
