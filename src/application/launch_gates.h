#pragma once

// The start-up gates' policy on Linux. The processor gate passes 64-bit x86 and ARM
// (isAppleSilicon() of the session). The memory gate wants 16 GiB installed; the kernel
// reports the memory it can use, which is less than what is installed (a 16 GiB machine
// reports about 15.5 GiB), so the report is rounded up to whole GiB before the
// comparison.

#include <cstdint>
#include <optional>

namespace murmurel {

struct MemoryGate {
  static constexpr std::uint64_t kRequiredGiB = 16;
  static constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

  // The installed memory in whole GiB for what the kernel reports: rounded up.
  static std::uint64_t installedGiB(std::uint64_t reportedBytes);
  static bool passes(std::uint64_t reportedBytes) { return installedGiB(reportedBytes) >= kRequiredGiB; }

  // The kernel's total of usable memory in bytes; nullopt when it cannot be read.
  static std::optional<std::uint64_t> reportedMemoryBytes();
};

}  // namespace murmurel
