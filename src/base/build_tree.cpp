/*
 * Walks up from an executable's folder to the nearest CMakeCache.txt and reads the source folder
 * it names from a bounded prefix of that file.
 */
#include "base/build_tree.h"

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace murmurel {

std::optional<BuildTree> buildTreeOf(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The walk starts at the executable's own folder, so a program at the build folder's top is
  // found as well.
  for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    const fs::path cache = folder / "CMakeCache.txt";
    if (fs::is_regular_file(cache, error)) {
      std::ifstream in(cache, std::ios::binary);
      // At most kMaxCacheBytes are read, and the string is shrunk to what actually arrived.
      std::string text(kMaxCacheBytes, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      constexpr std::string_view kKey = "\nCMAKE_HOME_DIRECTORY:INTERNAL=";
      // A leading newline lets the key match even on the cache's very first line.
      text.insert(text.begin(), '\n');
      if (const std::size_t at = text.find(kKey); at != std::string::npos) {
        const std::size_t start = at + kKey.size();
        const std::size_t end = text.find('\n', start);
        // A line the bound cut off names nothing for sure.
        if (end == std::string::npos) return std::nullopt;
        const fs::path source = text.substr(start, end - start);
        // A source folder that is relative or no longer exists gives no tree.
        if (source.is_absolute() && fs::is_directory(source, error)) return BuildTree{folder, source};
      }
      // The nearest cache decides: an installed program does not sit below a build.
      return std::nullopt;
    }
    // The root's parent is the root itself, so without this check the walk would never end.
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace murmurel
