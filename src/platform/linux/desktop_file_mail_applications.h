#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/frontmost_application.h"

namespace murmurel {

class Logger;

// What one desktop file ("*.desktop", freedesktop Desktop Entry) says about its
// application, read from its [Desktop Entry] group.
struct DesktopEntry {
  std::string type;
  std::string exec;
  std::string startupWmClass;
  std::vector<std::string> mimeTypes;
  bool hidden = false;
  bool operator==(const DesktopEntry&) const = default;
};

// Parses a desktop file's text. nullopt with `problem` set when the text is not a
// desktop file: not UTF-8, no [Desktop Entry] group, or a line that is neither a
// group, a key, a comment nor blank.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string& problem);

// The mail clients of this desktop: applications whose desktop file lists the MIME type
// "x-scheme-handler/mailto" (in any case), found in $XDG_DATA_HOME/applications and
// each $XDG_DATA_DIRS/applications, earlier folders hiding a file of the same id in
// later ones. A window belongs to one when its WM_CLASS class or instance matches the
// file's StartupWMClass, its id, the last part of a reverse-DNS id, or the program its
// Exec line starts (ignoring case).
//
// The folders are read again when one of them changed. Files over 256 KiB, unreadable
// or malformed files are skipped with a log entry; at most 4096 files are read.
class DesktopFileMailApplications final : public MailApplicationRegistry {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = 256 * 1024;
  static constexpr std::size_t kMaxFiles = 4096;

  struct Options {
    // Searched in order: the XDG data home, then the XDG data folders (AppPaths).
    std::vector<std::filesystem::path> dataFolders;
  };

  // Logs to `logger`, which must outlive it.
  DesktopFileMailApplications(Logger& logger, Options options);

  bool isMailApplication(const FrontmostApplication& application) override;

 private:
  struct Handler {
    std::string id;  // "org.mozilla.Thunderbird" (without ".desktop")
    std::vector<std::string> names;  // lower-cased names a window class may carry
  };
  void refreshIfChanged();
  void scan();

  Options options_;
  Logger& logger_;
  std::mutex mutex_;
  std::optional<std::vector<std::filesystem::file_time_type>> scannedStamps_;
  std::vector<Handler> handlers_;
};

}  // namespace murmurel
