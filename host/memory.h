// Host memory: page-aligned buffers for weights and other large arrays, and
// 64-byte aligned vectors for activations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace host {

// Zeroed memory straight from the operating system, on a 2 MiB boundary,
// with transparent huge pages asked for: the weights are touched page by page
// as they are read in, and on machines that hand out fresh memory slowly
// (virtual machines backing guest pages on first touch) a 2 MiB page costs
// far less than 512 small ones.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  bool operator==(const CacheLineAllocator&) const { return true; }
};

// Activations and caches: vectors on a 64-byte boundary, which the products
// read a little faster.
template <class T>
using Vec = std::vector<T, CacheLineAllocator<T>>;

}  // namespace host
