/*
 * Reads the install record that an install leaves under its prefix, and judges from it and from
 * the disk how the running program was installed. readInstallRecord bounds the read and rejects
 * any record whose prefix is not absolute or whose file names could reach outside the prefix.
 * assessInstallation resolves the program and home paths, expects the record two levels above the
 * program, and accepts it only when its prefix resolves to that folder and lists the program. It
 * then places the prefix inside, at, or outside the home folder. A prefix strictly inside counts
 * as Murmurel's own only when a walk finds nothing below it but recorded files and their parent
 * folders.
 */
#include "application/uninstall/install_record.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/bounded_file_read.h"
#include "base/file_system.h"
#include "base/json.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// The byte limit is the 1 MiB that readInstallRecord is documented to allow.
constexpr json::JsonLimits kRecordLimits{1024 * 1024, 4};
// A prefix with more entries than this is not a folder Murmurel's install made.
constexpr std::size_t kMaximumWalkedEntries = 100'000;

// A relative path that stays inside the folder it is relative to: no "..", ".", empty
// or root parts.
bool isPlainRelativePath(const std::string& text) {
  // Leading or trailing slashes are refused up front; the part loop then catches "." and "..", as
  // in "bin/../etc/passwd".
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  for (const fs::path& part : fs::path(text)) {
    if (part.empty() || part == "." || part == ".." || part.string().find('/') != std::string::npos) return false;
  }
  // Iterating a path collapses "a//b" into "a" and "b", so doubled slashes need this separate
  // check.
  return text.find("//") == std::string::npos;
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  // Fails when the path does not exist, loops or cannot be searched, and any such failure is
  // reported as no path.
  fs::path result = fs::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

// `inner` lies strictly below `outer`; both are canonical.
bool isStrictlyInside(const fs::path& inner, const fs::path& outer) {
  // A lexical comparison, sound only because both paths are canonical: /home/u/apps against
  // /home/u gives "apps" (inside), /home/u itself gives "." (not strictly inside), and /home/uu
  // gives "../uu" (outside).
  const fs::path relative = inner.lexically_relative(outer);
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

// Nothing in `prefix` but the record's files and the folders that hold them.
bool holdsOnlyRecordedFiles(const fs::path& prefix, const InstallRecord& record) {
  const std::set<std::string> files(record.files.begin(), record.files.end());
  std::set<std::string> folders;
  for (const std::string& file : record.files) {
    // Every ancestor of each file is an allowed folder: "share/murmurel/help/permissions.html"
    // allows "share/murmurel/help", "share/murmurel" and "share".
    for (fs::path folder = fs::path(file).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      folders.insert(folder.string());
    }
  }
  std::error_code error;
  // Directory links are not followed, so nothing outside the prefix is walked; any error while
  // walking ends with false, so an unreadable folder counts as shared.
  fs::recursive_directory_iterator walk(prefix, fs::directory_options::none, error);
  std::size_t count = 0;
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    // Past the entry limit, the prefix is taken as not Murmurel's own instead of walking on.
    if (++count > kMaximumWalkedEntries) return false;
    const std::string relative = walk->path().lexically_relative(prefix).string();
    // Not following links: a link is one of the entries, like a file.
    const fs::file_status status = walk->symlink_status(error);
    if (error) return false;
    if (fs::is_directory(status)) {
      if (!folders.contains(relative)) return false;
    } else if (!files.contains(relative)) {
      return false;
    }
  }
  return !error;
}

}  // namespace

std::optional<InstallRecord> readInstallRecord(FileSystem& fileSystem, const fs::path& file) {
  // Missing, unreadable or over-limit files all come back as nothing.
  const std::optional<std::string> text = readFileWithin(fileSystem, file, kRecordLimits.maxBytes);
  if (!text) return std::nullopt;
  try {
    const nlohmann::json document = json::parseObject(*text, kRecordLimits);
    InstallRecord record;
    const std::string prefix = json::requireString(document, "prefix");
    if (prefix.empty() || prefix.front() != '/') return std::nullopt;
    record.prefix = fs::path(prefix).lexically_normal();
    // A prefix written with a trailing slash, such as "/opt/murmurel/", keeps an empty last part
    // after normalising; dropping it gives "/opt/murmurel", which assessInstallation must compare
    // equal to a canonical folder. The root stays "/".
    if (record.prefix.has_filename() == false && record.prefix != "/") record.prefix = record.prefix.parent_path();
    record.files = json::requireStringArray(document, "files");
    for (const std::string& name : record.files) {
      // A single bad name rejects the whole record, not just that entry.
      if (!isPlainRelativePath(name)) return std::nullopt;
    }
    return record;
  } catch (const json::JsonShapeError&) {
    return std::nullopt;
  }
}

std::string_view installationKindName(InstallationKind kind) {
  switch (kind) {
    case InstallationKind::ownFolderInHome: return "own_folder_in_home";
    case InstallationKind::sharedFolderInHome: return "shared_folder_in_home";
    case InstallationKind::outsideHome: return "outside_home";
    case InstallationKind::notInstalled: return "not_installed";
  }
  // Reached only for a value outside the listed enumerators.
  return "not_installed";
}

InstallationAssessment assessInstallation(FileSystem& fileSystem, const fs::path& executable, const fs::path& home) {
  InstallationAssessment assessment;
  const std::optional<fs::path> program = resolved(executable);
  const std::optional<fs::path> homeFolder = resolved(home);
  // Without a record, the program's own folder is reported, resolved when possible.
  assessment.folder = (program ? *program : executable).parent_path();
  const bool programInHome = program && homeFolder && isStrictlyInside(*program, *homeFolder);
  // The kind without a valid record: a program below the home folder is taken as a build or copy,
  // and anything else, including a program that cannot be resolved, as installed outside the home
  // folder.
  assessment.kind = programInHome ? InstallationKind::notInstalled : InstallationKind::outsideHome;
  if (!program) return assessment;

  // <prefix>/bin/murmurel
  const fs::path candidate = program->parent_path().parent_path();
  const fs::path recordFile = candidate / kInstallRecordPath;
  const std::optional<InstallRecord> record = readInstallRecord(fileSystem, recordFile);
  if (!record) return assessment;
  const std::optional<fs::path> prefix = resolved(record->prefix);
  // A record copied from another install names that install's prefix, which does not resolve to
  // this folder.
  if (!prefix || *prefix != candidate) return assessment;
  const std::string programEntry = program->lexically_relative(*prefix).string();
  // The program's own path relative to the prefix, such as "bin/murmurel", must be one the record
  // lists.
  if (std::find(record->files.begin(), record->files.end(), programEntry) == record->files.end()) return assessment;

  assessment.folder = *prefix;
  assessment.recordFile = recordFile;
  if (homeFolder && *prefix == *homeFolder) {
    // Straight into the home folder: it holds everything else of the user's.
    assessment.kind = InstallationKind::sharedFolderInHome;
  } else if (!homeFolder || !isStrictlyInside(*prefix, *homeFolder)) {
    assessment.kind = InstallationKind::outsideHome;
  } else if (holdsOnlyRecordedFiles(*prefix, *record)) {
    assessment.kind = InstallationKind::ownFolderInHome;
  } else {
    assessment.kind = InstallationKind::sharedFolderInHome;
  }
  return assessment;
}

}  // namespace murmurel
