#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/iso8601.h"

namespace murmurel {
class FileSystem;
}

namespace murmurel {

// Moves the entry at `path`, whatever it is, aside to "<name>.corrupt-<UTC time>" in
// the same folder ("history.json.corrupt-20261214T054901Z"), with "-2", "-3" ... added
// while that name is taken: a file the application can no longer read is kept where no
// later save replaces it. Never replaces anything. The new name, or nullopt when the
// entry has gone meanwhile. Throws std::system_error when it cannot be moved.
std::optional<std::string> moveAsideAsCorrupt(FileSystem& fileSystem, const std::filesystem::path& path,
                                              SystemTime foundAt);

// Moves aside, as moveAsideAsCorrupt does, what sits at `path` that no save could
// replace by renaming a file over it: anything but a regular file or a symbolic link (a
// folder, a FIFO, a socket, a device). The new name; nullopt when there was nothing to
// move. Throws std::system_error when it cannot be moved.
std::optional<std::string> moveAsideUnlessAFile(FileSystem& fileSystem, const std::filesystem::path& path,
                                                SystemTime foundAt);

}  // namespace murmurel
