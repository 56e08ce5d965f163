#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace murmurel {

class FileSystem;

// The whole content of a small file the application keeps (settings, stores), read
// within a bound: nothing when the file is missing, not a regular file, larger than
// `maxBytes` or unreadable. The size is checked before the content is read, and the
// read stops at the bound even when the file grows meanwhile, so a huge file costs no
// more than the bound. Opened without blocking, so that a FIFO planted in its place
// cannot hang the caller.
std::optional<std::string> readFileWithin(FileSystem& fileSystem, const std::filesystem::path& path,
                                          std::size_t maxBytes);

}  // namespace murmurel
