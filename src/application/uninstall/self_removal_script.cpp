/*
 * Builds, writes and starts the bash script that finishes an uninstall after the app quits.
 * selfRemovalScriptText yields a script that waits for its standard input to end, deletes the data
 * and install folders, then removes itself and any private folder it lives in.
 * usableRuntimeDirectory decides whether the runtime folder is private enough to hold the script.
 * createScriptFile makes a uniquely named file, and writeScriptFile fills it and closes it.
 * launchScript starts the shell on it in a session of its own, with its standard input on a pipe
 * whose write end is returned: the script's read ends once the app lets go of that end, or after
 * 30 seconds.
 */
#include "application/uninstall/self_removal_script.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Wraps an errno value with what failed, so callers catch a single exception type.
[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Ties init and destroy of the spawn structures to scope, so every early throw in launchScript
// releases them.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

// Wraps the text in single quotes, and writes each single quote as '\'' to close, escape and
// reopen: it's becomes 'it'\''s'. Nothing else is special inside single quotes.
std::string quoteForShell(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string selfRemovalScriptText(const SelfRemovalScriptContent& content) {
  std::vector<std::string> lines = {
      "#!/bin/bash",
      "# Wait for app to quit: standard input ends when it has",
      "read -r -t 30 _",
  };
  if (!content.dataFolders.empty()) {
    std::string remove = "rm -rf --";
    for (const fs::path& folder : content.dataFolders) remove += " " + quoteForShell(folder.string());
    lines.push_back("# Delete what the app wrote while quitting");
    lines.push_back(remove);
  }
  if (content.installFolder) {
    lines.push_back("# Delete installed files");
    lines.push_back("rm -rf -- " + quoteForShell(content.installFolder->string()));
  }
  lines.push_back("# Self-destruct script");
  lines.push_back("rm -f -- " + quoteForShell(content.scriptPath.string()));
  // rmdir succeeds only after the script itself is gone, which is why it comes last.
  if (content.privateFolder) lines.push_back("rmdir -- " + quoteForShell(content.privateFolder->string()));

  std::string text;
  // Lines are joined with newlines and no newline follows the last one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::optional<fs::path> usableRuntimeDirectory(const std::optional<std::string>& variable) {
  // Only an absolute path is considered; unset, empty or relative values give nothing.
  if (!variable || variable->empty() || variable->front() != '/') return std::nullopt;
  struct stat info {};
  // lstat does not follow a link, so a link to a folder fails the directory check.
  if (::lstat(variable->c_str(), &info) != 0) return std::nullopt;
  // The folder must belong to the effective user and give no rights to group or others: a 0755
  // folder is refused, a 0700 one accepted.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return std::nullopt;
  return fs::path(*variable);
}

ScriptFile createScriptFile(const fs::path& folder, pid_t pid) {
  // The six X's before the 3-character ".sh" suffix become random characters, as in
  // murmurel_cleanup_4242_XXXXXX.sh for process 4242.
  std::string pattern = (folder / ("murmurel_cleanup_" + std::to_string(pid) + "_XXXXXX.sh")).string();
  const int fd = ::mkostemps(pattern.data(), 3, O_CLOEXEC);
  if (fd < 0) throwErrno(errno, "cannot create the script in " + folder.string());
  if (::fchmod(fd, 0700) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    ::close(fd);
    throwErrno(error, "cannot make the script executable");
  }
  // The returned path is the pattern with its X's replaced by the created name.
  return ScriptFile{fd, pattern};
}

void writeScriptFile(ScriptFile& file, std::string_view text) {
  const int fd = file.fd;
  // The descriptor is taken out of `file`, leaving -1 there, and is closed below on every path.
  file.fd = -1;
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried with the same remainder.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // A write of zero bytes would loop forever, so it is treated as an I/O error.
      error = count < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // An interrupted close is not counted as a failure, and an earlier error is not overwritten.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) throwErrno(error, "cannot write the script");
}

int launchScript(const fs::path& shell, const fs::path& script) {
  int ends[2] = {-1, -1};
  // Both ends carry O_CLOEXEC; only the read end, duplicated onto the child's standard input,
  // reaches the script.
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno(errno, "cannot make the pipe to the script");

  SpawnFileActions files;
  // Standard output and error go to /dev/null, so the script never writes to a terminal the app
  // may have left.
  posix_spawn_file_actions_adddup2(&files.actions, ends[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
  // Nothing else of this process: no lock, socket or pipe outlives it in the script.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

  // Its own session, so that the terminal or process group Murmurel was started from
  // does not end it with Murmurel; no signal blocked or ignored from this process.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Nothing of this process's environment: bash would read a file named by BASH_ENV.
  std::string shellPath = shell.string();
  std::string scriptPath = script.string();
  char* argv[] = {shellPath.data(), scriptPath.data(), nullptr};
  // A fixed search path and C locale for the commands the script runs.
  char path[] = "PATH=/usr/bin:/bin";
  char locale[] = "LC_ALL=C";
  char* environment[] = {path, locale, nullptr};

  pid_t child = -1;
  const int error = ::posix_spawn(&child, shellPath.c_str(), &files.actions, &attributes.attributes, argv, environment);
  ::close(ends[0]);
  if (error != 0) {
    ::close(ends[1]);
    throwErrno(error, "cannot start " + shellPath);
  }
  return ends[1];
}

}  // namespace murmurel
