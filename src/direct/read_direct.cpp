// qel_read_direct: open, read one range and close, in one call.
#include <optional>

#include "direct/plan.h"
#include "direct/reader.h"
#include "frame/guard.h"
#include "frame/status.h"
#include "platform/file.h"
#include "qel_native.h"

using namespace qel;

namespace {

// Closes the file on every way out of the call.
class ClosingFile {
 public:
  explicit ClosingFile(platform::File file) : file_(file) {}
  ~ClosingFile() { platform::close_file(file_); }
  ClosingFile(const ClosingFile&) = delete;
  ClosingFile& operator=(const ClosingFile&) = delete;
  const platform::File& file() const { return file_; }

 private:
  const platform::File file_;
};

}  // namespace

extern "C" QEL_API int32_t qel_read_direct(const uint16_t* path, uint64_t offset, uint64_t len,
                                           void* dst, uint64_t chunk) {
  return guarded([&]() -> int32_t {
    if (len == 0) return kOk;  // nothing is opened or examined
    if (path == nullptr || dst == nullptr) return kNullPointer;
    if (range_end_invalid(offset, len)) return kInvalidArgument;
    const ReadPlan plan = read_plan(offset, len, chunk, kDefaultReaders);
    // Unlike qel_open, writers may share the file during the read.
    const std::optional<platform::File> opened =
        platform::open_unbuffered(path, platform::Sharing::kReadersAndWriters);
    if (!opened) return kIoFailure;
    const ClosingFile file(*opened);
    const std::optional<int64_t> size = platform::file_size(file.file());
    if (!size) return kIoFailure;
    if (static_cast<uint64_t>(*size) < plan.end) return kPastEndOfFile;
    return read_range(file_source(file.file()), plan, dst);
  });
}
