/*
 * Advises the kernel to back large buffers with transparent huge pages, ignoring madvise's result.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace murmurel {

void adviseHugePages(void* data, std::size_t bytes) {
  constexpr std::size_t kHugePageAdviceBytes = std::size_t{4} << 20;
  if (bytes < kHugePageAdviceBytes) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Start is rounded up and end down to 4096 bytes, so the advised range stays inside the buffer.
  const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace murmurel
