#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace murmurel {

// Where a program built in a CMake build folder comes from: that folder (the nearest
// folder at or above the executable's own that holds CMakeCache.txt) and the source
// folder it was configured from. An installed program lies in no build folder, and a
// checkout's scripts can only be pointed to from one that does.
struct BuildTree {
  std::filesystem::path buildFolder;
  std::filesystem::path sourceFolder;

  bool operator==(const BuildTree&) const = default;
};

// Only the first kMaxCacheBytes of a cache are read; a cache that names no source folder
// there, or one that no longer exists, is no build tree.
inline constexpr std::size_t kMaxCacheBytes = 4 * 1024 * 1024;

std::optional<BuildTree> buildTreeOf(const std::filesystem::path& executable);

}  // namespace murmurel
