// The table of open files: handle numbers from 1 upwards, never reused, each
// mapped to a shared open-file record.
//
// The table holds one reference to each record and every read in progress
// holds one more, so a handle closed while reads on it are running stays
// usable by those reads; the file itself is closed when the last reference
// goes. The table lock is held for one insert, one lookup with its reference
// increment, or one removal, never while a file is opened, read or closed.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace qel {

class OpenFile {
 public:
  OpenFile(platform::File file, int64_t size) : file_(file), size_(size) {}
  ~OpenFile() { platform::close_file(file_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const platform::File& file() const { return file_; }
  // The size seen at open: reads never go past it, even if the file grew.
  uint64_t size() const { return static_cast<uint64_t>(size_); }

 private:
  const platform::File file_;
  const int64_t size_;
};

// Takes ownership of an open file of `size` bytes (not negative) and returns
// its new handle number. The file is closed if this raises.
uint64_t register_file(platform::File file, int64_t size);

// The record of handle `id` with a reference of its own, or null when `id`
// is not open.
std::shared_ptr<OpenFile> find_file(uint64_t id);

// Forgets handle `id`; false when it was not open. The table's reference is
// dropped after the lock is released.
bool forget_file(uint64_t id);

}  // namespace qel
