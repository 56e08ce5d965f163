#pragma once

#include <filesystem>
#include <string>

#include "session/login_item.h"

namespace murmurel {

class FileSystem;

// Launch at login through the freedesktop autostart folder: the application starts at
// login while "murmurel.desktop" is in $XDG_CONFIG_HOME/autostart and does not say
// Hidden=true (what desktops write when the user switches an entry off there).
//
// The entry is written whole through a temporary file and a rename, and removed with
// one unlink, so a session starting meanwhile sees either the old state or the new.
// An autostart folder that is a symbolic link is refused rather than written through,
// so that nothing lands where the link points.
class XdgAutostartLoginItem final : public LoginItem {
 public:
  static constexpr std::string_view kFileName = "murmurel.desktop";
  // Larger entries are not ours; their status is notFound.
  static constexpr std::size_t kMaxEntryBytes = 64 * 1024;

  struct Options {
    std::filesystem::path autostartFolder;  // required: $XDG_CONFIG_HOME/autostart (AppPaths)
    std::filesystem::path executable;       // what the entry starts; empty: this program
  };

  // Works through `fileSystem`, which must outlive it. Throws std::invalid_argument
  // without an autostart folder.
  XdgAutostartLoginItem(FileSystem& fileSystem, Options options);

  LoginItemStatus status() override;
  void registerItem() override;
  void unregisterItem() override;

  const std::filesystem::path& entryPath() const { return entry_; }

  // The entry's text for `executable`, its path quoted for the Exec key. Throws
  // LoginItemError for a path an Exec line cannot carry (not absolute, not UTF-8, or
  // with control characters).
  static std::string desktopEntry(const std::filesystem::path& executable);

 private:
  // Throws LoginItemError unless the folder is missing or a real folder.
  void checkFolder() const;

  FileSystem& fileSystem_;
  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::filesystem::path entry_;
};

}  // namespace murmurel
