/*
 * Turns the kernel's memory report into whole GiB, rounding up, and reads that report through
 * sysinfo.
 */
#include "application/launch_gates.h"

#include <sys/sysinfo.h>

#include <limits>

namespace murmurel {

std::uint64_t MemoryGate::installedGiB(std::uint64_t reportedBytes) {
  // Ceiling division: 16,642,998,272 bytes is 15 GiB plus a remainder, giving 16.
  return reportedBytes / kGiB + (reportedBytes % kGiB != 0 ? 1 : 0);
}

std::optional<std::uint64_t> MemoryGate::reportedMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const std::uint64_t total = info.totalram;
  // totalram counts mem_unit units; an overflowing product saturates at the maximum.
  if (total > std::numeric_limits<std::uint64_t>::max() / unit) return std::numeric_limits<std::uint64_t>::max();
  return total * unit;
}

}  // namespace murmurel
