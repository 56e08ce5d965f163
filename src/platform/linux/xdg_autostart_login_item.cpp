#include "platform/linux/xdg_autostart_login_item.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/bounded_file_read.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "platform/linux/desktop_file_mail_applications.h"

namespace murmurel {

namespace {

std::string errorText(int negatedErrno) { return std::generic_category().message(-negatedErrno); }

// One word of an Exec line, always quoted. Inside quotes a backslash escapes the four
// characters that need it; the value is also a desktop-file string, whose own escape
// (undone first) doubles every backslash, so a quote becomes \\" and a backslash four
// of them. Percent signs are doubled so that none reads as a field code.
std::string quotedExecWord(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::filesystem::path runningProgram() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(FileSystem& fileSystem, Options options)
    : fileSystem_(fileSystem),
      folder_(std::move(options.autostartFolder)),
      executable_(options.executable.empty() ? runningProgram() : std::move(options.executable)),
      entry_(folder_ / kFileName) {
  if (folder_.empty()) throw std::invalid_argument("XdgAutostartLoginItem needs the autostart folder");
}

std::string XdgAutostartLoginItem::desktopEntry(const std::filesystem::path& executable) {
  const std::string& path = executable.native();
  if (!executable.is_absolute()) throw LoginItemError("the program's path is not absolute: " + path);
  if (!isValidUtf8(path)) throw LoginItemError("the program's path is not UTF-8");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) throw LoginItemError("the program's path holds a control character");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Murmurel\n"
         "Comment=Hold a key to dictate\n"
         "Exec=" +
         quotedExecWord(path) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void XdgAutostartLoginItem::checkFolder() const {
  struct stat info {};
  const int result = fileSystem_.lstat(folder_, &info);
  if (result == -ENOENT) return;
  if (result < 0) throw LoginItemError("cannot look at " + folder_.string() + ": " + errorText(result));
  if (S_ISLNK(info.st_mode)) {
    throw LoginItemError(folder_.string() + " is a symbolic link; the autostart entry is not written through it");
  }
  if (!S_ISDIR(info.st_mode)) throw LoginItemError(folder_.string() + " is not a folder");
}

LoginItemStatus XdgAutostartLoginItem::status() {
  struct stat info {};
  if (fileSystem_.lstat(entry_, &info) == -ENOENT) return LoginItemStatus::notRegistered;
  const std::optional<std::string> text = readFileWithin(fileSystem_, entry_, kMaxEntryBytes);
  if (!text) return LoginItemStatus::notFound;
  std::string problem;
  const std::optional<DesktopEntry> entry = parseDesktopEntry(*text, problem);
  if (!entry) return LoginItemStatus::notFound;
  return entry->hidden ? LoginItemStatus::disabled : LoginItemStatus::enabled;
}

void XdgAutostartLoginItem::registerItem() {
  const std::string text = desktopEntry(executable_);
  checkFolder();
  try {
    writeFileAtomically(fileSystem_, entry_, text, {.mode = 0644, .createFolders = true});
  } catch (const std::system_error& error) {
    throw LoginItemError("cannot write " + entry_.string() + ": " + error.what());
  }
}

void XdgAutostartLoginItem::unregisterItem() {
  checkFolder();
  UniqueFd folder(fileSystem_, fileSystem_.open(folder_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() == -ENOENT) return;
  if (!folder) throw LoginItemError("cannot open " + folder_.string() + ": " + errorText(folder.get()));
  const std::string name(kFileName);
  const int removed = fileSystem_.unlinkAt(folder.get(), name.c_str(), 0);
  if (removed == -ENOENT) return;
  if (removed < 0) throw LoginItemError("cannot remove " + entry_.string() + ": " + errorText(removed));
  // The entry is gone; a failed sync only means a crash now could bring it back, which
  // is no reason to tell the user it is still there.
  (void)fileSystem_.fsync(folder.get());
}

}  // namespace murmurel
