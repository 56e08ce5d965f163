#pragma once

// The record an install leaves beside the program: where it was installed and which
// files it laid down. The uninstall reads it to decide whether the installed program
// may be removed with the user's data (see InstallationKind).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

class FileSystem;

// Relative to the install prefix; written by the install rule of
// src/application/uninstall/write_install_record.cmake.
inline constexpr std::string_view kInstallRecordPath = "share/murmurel/install-record.json";

struct InstallRecord {
  std::filesystem::path prefix;    // absolute
  std::vector<std::string> files;  // relative to the prefix, the record itself among them

  bool operator==(const InstallRecord&) const = default;
};

// The record in `file`, or nothing when it is missing, larger than 1 MiB, not the
// record's JSON, or names a prefix that is not absolute or a file that is not a plain
// relative path inside the prefix.
std::optional<InstallRecord> readInstallRecord(FileSystem& fileSystem, const std::filesystem::path& file);

// How the running copy of Murmurel was installed.
enum class InstallationKind {
  // In a folder of its own inside the home folder, holding nothing but what the install
  // laid down: the folder is removed after Murmurel quits.
  ownFolderInHome,
  // In a folder inside the home folder that holds other files too (~/.local): stays.
  sharedFolderInHome,
  // Outside the home folder (a system package, /opt, /usr/local): stays.
  outsideHome,
  // No install record that names this program: a build folder or a copy; stays.
  notInstalled,
};

std::string_view installationKindName(InstallationKind kind);

struct InstallationAssessment {
  InstallationKind kind = InstallationKind::notInstalled;
  // The install prefix with links resolved, or the program's own folder without a record.
  std::filesystem::path folder;
  // The record that was read (empty without one).
  std::filesystem::path recordFile;
};

// Looks for the record at <executable>/../../share/murmurel/install-record.json and
// checks it against what is on disk: the record must name this program among its files
// and a prefix that is the program's own, the prefix must lie strictly inside `home`
// (both with links resolved) to count as in the home folder, and every file and link
// below it must be one the record lists for the folder to count as Murmurel's own.
// Reads only; never throws (a folder that cannot be read counts as shared).
// The record is read through `fileSystem`.
InstallationAssessment assessInstallation(FileSystem& fileSystem, const std::filesystem::path& executable,
                                          const std::filesystem::path& home);

}  // namespace murmurel
