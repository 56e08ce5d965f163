#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace murmurel {

class FileSystem;

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Make a missing folder and its missing parents (mode 0700) instead of failing.
  bool createFolders = false;
  // Sync the content and the folder to the disk, so that the new content survives a
  // power loss. A file that only has to outlive the process (a heartbeat, rewritten at
  // every step) does without: the rename alone keeps readers from ever seeing part of
  // it, and a sync can take seconds while the disk is busy writing for others.
  bool durable = true;
};

// Replaces the file's content atomically and (unless told otherwise) durably: writes a
// temporary file in the same folder, fsyncs it, renames it over the target and fsyncs
// the folder (and the parent of every folder it made). Readers see either the old or the new content,
// never a mix, also after a power loss. Where the volume allows, the temporary file is
// unnamed (O_TMPFILE) until its content is on disk, so a process killed while writing
// leaves no copy behind; only a kill between naming and renaming can.
// Throws std::system_error; on failure the temporary file is removed and the old
// content stays, except when only the final folder sync failed: the new content is
// then in place but not yet known to be durable.
void writeFileAtomically(FileSystem& fileSystem, const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// Whether `entryName` is one of the temporary names a write of the file `fileName`
// uses: "." + the file's name + ".tmp-" + eight upper-case hexadecimal digits, exactly.
bool isTemporaryNameOf(std::string_view entryName, std::string_view fileName);

// Removes what writes of `path` that were killed midway left behind (for a store, a
// copy of what the user saved): regular files beside it with exactly its temporary
// names, owned by this user and last changed before this process started. A newer one
// may be another process's write in progress and is left alone; so is anything of
// another name, type or owner. Never throws; answers how many files went.
std::size_t removeStaleTemporaryFiles(FileSystem& fileSystem, const std::filesystem::path& path);

}  // namespace murmurel
