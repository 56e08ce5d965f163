#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace murmurel {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "open folder " + folder.string());
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) throwErrno(error, "fsync folder " + folder.string());
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file must live in the target's folder: rename is atomic only within
  // one file system. mkostemp opens it with O_EXCL under a fresh name.
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "create temporary file for " + path.string());

  try {
    // An explicit mode, not the umask's choice, so private files stay private.
    if (::fchmod(fd, mode) != 0) throwErrno(errno, "fchmod " + temp);
    writeAll(fd, bytes);
    if (::fsync(fd) != 0) throwErrno(errno, "fsync " + temp);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throwErrno(errno, "close " + temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throwErrno(errno, "rename over " + path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // The new content is in place; until the folder is synced a power loss could still
  // bring back the old entry, so a failure here is reported too.
  syncFolder(folder);
}

}  // namespace murmurel
