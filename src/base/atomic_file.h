#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace murmurel {

class FileSystem;

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Make a missing folder and its missing parents (mode 0700) instead of failing.
  bool createFolders = false;
};

// Replaces the file's content atomically and durably: writes a temporary file in the
// same folder, fsyncs it, renames it over the target and fsyncs the folder (and the
// parent of every folder it made). Readers see either the old or the new content,
// never a mix, also after a power loss.
// Throws std::system_error; on failure the temporary file is removed and the old
// content stays, except when only the final folder sync failed: the new content is
// then in place but not yet known to be durable.
void writeFileAtomically(FileSystem& fileSystem, const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

}  // namespace murmurel
