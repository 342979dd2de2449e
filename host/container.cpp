/*
 * Converts the weight file's header and tensor table between structs and little-endian bytes, and
 * computes how many bytes a tensor of a given type and shape takes. Reading goes in two steps:
 * parse_header checks the tensor count, data offset and file size, and parse_table relies on those
 * values to bound the entries. Both use the size rules that data_offset_for and tensor_bytes hold,
 * and throw HostError with the path at the first problem. Encoding checks nothing, so its caller
 * must supply consistent structs.
 */
#include "container.h"

#include <algorithm>
#include <cstring>

#include "error.h"

namespace host {
namespace {

// Tensors above this many bytes are refused: it keeps every size sum below
// 2^64 and is far beyond any model shape here.
constexpr uint64_t kMaxTensorBytes = uint64_t{1} << 48;
// With at most 65536 entries the table stays near 8 MB, which also bounds what parse_table
// allocates on the word of a header.
constexpr uint64_t kMaxTensors = 1 << 16;

// Shifting byte by byte makes the result independent of the machine's byte order and of the
// alignment of p: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  // The byte is widened before the shift because a plain uint8_t promotes to int, which cannot be
  // shifted by 32 or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// a * b, or false when it would pass kMaxTensorBytes.
bool mul(uint64_t a, uint64_t b, uint64_t& out) {
  // The 128-bit product cannot wrap, so the comparison sees the true value. On failure `out` keeps
  // its old value.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  if (p > kMaxTensorBytes) return false;
  out = static_cast<uint64_t>(p);
  return true;
}

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw HostError(path + ": " + problem);
}

std::string tensor_problem(const TensorEntry& e, const std::string& problem) {
  return "tensor '" + e.name + "' " + problem;
}

}  // namespace

const char* dtype_name(Dtype type) {
  switch (type) {
    case Dtype::f32: return "f32";
    case Dtype::bf16: return "bf16";
    case Dtype::p12: return "p12";
    case Dtype::mxfp4: return "mxfp4";
    case Dtype::mxfp4_ggml: return "mxfp4-ggml";
  }
  return "unknown";
}

uint64_t round_up_page(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// For 3 x 5 weights and 2 exceptions: codes at 15, table at 15 + 8 = 23, exc_high at 39, exc_pos
// at 41 rounded up to 44, end at 52. The sums are unchecked, so the sizes must be bounded first,
// as tensor_bytes does.
P12Layout p12_layout(uint64_t rows, uint64_t cols, uint64_t exceptions) {
  P12Layout l;
  const uint64_t weights = rows * cols;
  l.codes = weights;
  l.table = l.codes + (weights + 1) / 2;
  l.exc_high = l.table + 16;
  l.exc_pos = (l.exc_high + exceptions + 3) / 4 * 4;
  l.end = l.exc_pos + 4 * exceptions;
  return l;
}

uint64_t tensor_bytes(Dtype type, uint64_t count, uint64_t rows, uint64_t cols,
                      uint64_t exceptions) {
  uint64_t matrix = 0, elements = 0;
  // Holding elements to 2^48 keeps the arithmetic below from wrapping, the P12 layout included.
  if (count == 0 || rows == 0 || cols == 0 || !mul(rows, cols, matrix) ||
      !mul(count, matrix, elements)) {
    return 0;
  }
  if (type != Dtype::p12 && exceptions != 0) return 0;
  uint64_t bytes = 0;
  switch (type) {
    case Dtype::f32: return mul(elements, 4, bytes) ? bytes : 0;
    case Dtype::bf16: return mul(elements, 2, bytes) ? bytes : 0;
    case Dtype::p12:
      if (count != 1 || exceptions > elements) return 0;
      return p12_layout(rows, cols, exceptions).end;
    case Dtype::mxfp4:
      // Every 32 weights take 16 bytes of codes and one scale byte, so both MXFP4 layouts come to
      // the same total: 2 x 64 weights make 64 + 4 = 68 bytes, or 4 blocks of 17.
      return cols % 32 == 0 ? elements / 2 + elements / 32 : 0;
    case Dtype::mxfp4_ggml:
      return cols % 32 == 0 ? elements / 32 * 17 : 0;
  }
  return 0;
}

// 31 tensors end the table at byte 4032 and give 4096; 32 end it at 4160 and give 8192.
uint64_t data_offset_for(uint64_t tensor_count) {
  return round_up_page(kHeaderBytes + kEntryBytes * tensor_count);
}

std::vector<uint8_t> encode_header_and_table(const FileHeader& h,
                                             const std::vector<TensorEntry>& entries) {
  // The zero fill supplies the reserved fields and the padding after each name, which are not
  // written below.
  std::vector<uint8_t> out(kHeaderBytes + kEntryBytes * entries.size(), 0);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  put32(&out[8], h.version);
  put32(&out[12], h.tensor_count);
  put64(&out[16], h.data_offset);
  put64(&out[24], h.file_size);
  put32(&out[32], h.model_kind);
  put32(&out[36], h.matrix_format);
  put32(&out[40], h.layers);
  put32(&out[44], h.size);
  put64(&out[48], h.seed);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TensorEntry& e = entries[i];
    uint8_t* p = &out[kHeaderBytes + kEntryBytes * i];
    // A longer name is cut to 63 bytes, which leaves the NUL that parse_table insists on.
    std::memcpy(p, e.name.data(), std::min<size_t>(e.name.size(), kNameBytes - 1));
    put32(p + 64, static_cast<uint32_t>(e.type));
    put64(p + 72, e.count);
    put64(p + 80, e.rows);
    put64(p + 88, e.cols);
    put64(p + 96, e.exceptions);
    put64(p + 104, e.offset);
    put64(p + 112, e.size);
  }
  return out;
}

FileHeader parse_header(const std::string& path, const uint8_t* b, uint64_t file_size) {
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) {
    fail(path, "not a weight file of this host (wrong magic number)");
  }
  FileHeader h;
  h.version = get32(b + 8);
  if (h.version != kVersion) {
    fail(path, "weight file version " + std::to_string(h.version) + ", this host reads version " +
                   std::to_string(kVersion));
  }
  h.tensor_count = get32(b + 12);
  h.data_offset = get64(b + 16);
  h.file_size = get64(b + 24);
  h.model_kind = get32(b + 32);
  h.matrix_format = get32(b + 36);
  h.layers = get32(b + 40);
  h.size = get32(b + 44);
  h.seed = get64(b + 48);
  if (file_size < h.file_size) {
    fail(path, "truncated: " + std::to_string(file_size) + " bytes of " +
                   std::to_string(h.file_size));
  }
  if (file_size > h.file_size) {
    fail(path, std::to_string(file_size) + " bytes, but its header says " +
                   std::to_string(h.file_size));
  }
  if (h.tensor_count == 0 || h.tensor_count > kMaxTensors) {
    fail(path, "tensor count " + std::to_string(h.tensor_count) + " out of range");
  }
  // The offset must equal the computed one, so once it lies within the file the whole table does
  // too, and the caller can read it.
  if (h.data_offset != data_offset_for(h.tensor_count) || h.data_offset > file_size) {
    fail(path, "tensor table outside the file or out of place (data offset " +
                   std::to_string(h.data_offset) + ")");
  }
  return h;
}

std::vector<TensorEntry> parse_table(const std::string& path, const FileHeader& h,
                                     const uint8_t* table) {
  std::vector<TensorEntry> entries(h.tensor_count);
  // Starting at the data offset keeps the first tensor out of the table. Gaps between tensors are
  // accepted.
  uint64_t next_free = h.data_offset;
  for (uint32_t i = 0; i < h.tensor_count; ++i) {
    const uint8_t* p = table + kEntryBytes * i;
    TensorEntry& e = entries[i];
    const void* nul = std::memchr(p, 0, kNameBytes);
    if (nul == nullptr || nul == p) {
      fail(path, "tensor " + std::to_string(i) + " has no name or an unterminated one");
    }
    e.name.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
    const uint32_t type = get32(p + 64);
    // The range test comes before the cast, so e.type holds one of the five enumerators from here
    // on.
    if (type < 1 || type > 5) {
      fail(path, tensor_problem(e, "has unknown type " + std::to_string(type)));
    }
    e.type = static_cast<Dtype>(type);
    e.count = get64(p + 72);
    e.rows = get64(p + 80);
    e.cols = get64(p + 88);
    e.exceptions = get64(p + 96);
    e.offset = get64(p + 104);
    e.size = get64(p + 112);
    const uint64_t expected = tensor_bytes(e.type, e.count, e.rows, e.cols, e.exceptions);
    if (expected == 0) {
      fail(path, tensor_problem(e, "has sizes that do not fit its type " +
                                       std::string(dtype_name(e.type))));
    }
    if (e.size != expected) {
      fail(path, tensor_problem(e, "has size " + std::to_string(e.size) + ", its type and shape make " +
                                       std::to_string(expected)));
    }
    if (e.offset % kPage != 0) {
      fail(path, tensor_problem(e, "starts at " + std::to_string(e.offset) +
                                       ", not a multiple of 4096"));
    }
    // Compared without adding offset and size, which could wrap.
    if (e.offset > h.file_size || e.size > h.file_size - e.offset) {
      fail(path, tensor_problem(e, "lies outside the file (offset " + std::to_string(e.offset) +
                                       ", size " + std::to_string(e.size) + ", file " +
                                       std::to_string(h.file_size) + " bytes)"));
    }
    if (e.offset < next_free) {
      fail(path, tensor_problem(e, "overlaps the table or the tensor before it"));
    }
    // This cannot wrap, since the tensor was found to end inside the file. A 100-byte tensor at
    // 4096 gives 4196, so the next can start at 8192 at the earliest.
    next_free = e.offset + e.size;
  }
  return entries;
}

}  // namespace host
