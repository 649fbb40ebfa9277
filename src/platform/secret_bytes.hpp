#pragma once
// A byte buffer for key material: every block it frees (on destruction, and the old block when it
// grows) is overwritten with zeros first, so no copy of a secret stays behind in freed memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string.h>
#include <vector>

namespace quorvel::platform {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* pointer, std::size_t n) noexcept {
    explicit_bzero(pointer, n * sizeof(T));
    std::allocator<T>().deallocate(pointer, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace quorvel::platform
