#pragma once

// Path operations that never follow a symbolic link in any component. The worker opens
// model files named by another process; a link anywhere on the way, planted before the
// check or swapped in after it, must make the open fail rather than lead elsewhere.

#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace murmurel::no_follow {

// How a path is walked. `automatic` uses openat2 with RESOLVE_NO_SYMLINKS and falls back
// to a component-by-component O_NOFOLLOW walk where the kernel lacks it; the other two
// force one way (tests run both).
enum class Strategy { automatic, openat2, componentWalk };

// The absolute path with "." and ".." resolved as text, repeated and trailing separators
// removed ("/" stays "/"). The path must begin with "/".
std::string standardized(std::string_view absolutePath);

// Opens an absolute path with `flags` plus O_CLOEXEC, refusing any symbolic link
// (ELOOP or ENOTDIR). Returns the descriptor, or -1 with errno set.
int open(std::string_view absolutePath, int flags, Strategy strategy = Strategy::automatic);

// The status of the last component itself (not followed), reached through folders
// none of which is a link. Absent, with errno set, when it cannot be examined.
std::optional<struct stat> lstat(std::string_view absolutePath, Strategy strategy = Strategy::automatic);

// True when an existing component of the standardized path is a symbolic link. Stops at
// the first component that does not exist: whether the file exists is not its question.
bool containsSymbolicLink(std::string_view standardizedPath);

}  // namespace murmurel::no_follow
