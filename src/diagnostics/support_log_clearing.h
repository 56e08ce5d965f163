#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace murmurel {

class FileSystem;

// Empties the support log, "app.log" and its backups "app.log.1" and "app.log.2" in
// `folder`, and answers the names it could not empty, in that order (empty: all done).
//
// The application and the worker append to these files from two processes, so the
// files are emptied in place (truncated to nothing) under the writers' own lock
// "app.log.lock": a line is either written before the clearing, and gone, or after it,
// and kept; a descriptor another process still holds keeps writing into the file the
// folder shows, never into a removed one.
//
// Nothing is followed: a link, FIFO, socket or device planted at one of the names
// (which the writers refuse to write through) is removed, never written through, and
// its target is left alone. A folder at a name cannot be emptied and is reported.
// "app.log" exists afterwards whenever the folder does; a folder that does not exist is
// not made, and counts as cleared.
std::vector<std::string> clearSupportLogFiles(FileSystem& fileSystem, const std::filesystem::path& folder);

}  // namespace murmurel
