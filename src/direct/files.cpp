// qel_open, qel_read_at, qel_close: files kept open under handle numbers and
// read by range, from any number of host threads at once.
#include <memory>
#include <optional>

#include "direct/handles.h"
#include "direct/plan.h"
#include "direct/reader.h"
#include "frame/guard.h"
#include "frame/status.h"
#include "platform/file.h"
#include "qel_native.h"

using namespace qel;

extern "C" QEL_API int64_t qel_open(const uint16_t* path) {
  return guarded<int64_t>([&]() -> int64_t {
    if (path == nullptr) return kNullPointer;
    // Others may read the file while it is open here, but not write it.
    const std::optional<platform::File> file =
        platform::open_unbuffered(path, platform::Sharing::kReaders);
    if (!file) return kIoFailure;
    const std::optional<int64_t> size = platform::file_size(*file);
    if (!size) {
      platform::close_file(*file);
      return kIoFailure;
    }
    return static_cast<int64_t>(register_file(*file, *size));
  });
}

extern "C" QEL_API int32_t qel_read_at(uint64_t id, uint64_t offset, uint64_t len, void* dst,
                                       uint64_t chunk, uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (len == 0) return kOk;  // before anything else: the handle is not looked at
    if (dst == nullptr) return kNullPointer;
    if (range_end_invalid(offset, len)) return kInvalidArgument;
    const ReadPlan plan = read_plan(offset, len, chunk, threads);
    const std::shared_ptr<OpenFile> record = find_file(id);
    if (!record) return kInvalidArgument;
    if (record->size() < plan.end) return kPastEndOfFile;
    return read_range(file_source(record->file()), plan, dst);
  });
}

extern "C" QEL_API int32_t qel_close(uint64_t id) {
  return guarded([&]() -> int32_t { return forget_file(id) ? kOk : kInvalidArgument; });
}
