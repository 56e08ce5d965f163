#pragma once

// The bash script that finishes a full uninstall once Murmurel has quit: it removes the
// data folders once more (the quit sequence still writes its last log lines and the run
// state after the uninstall deleted them), the install folder when there is one to
// remove, and itself.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

// Bash's single-quoted form of `text`: a quote, the text with every quote written as
// quote, backslash, quote, quote, and a closing quote. Nothing inside is expanded.
std::string quoteForShell(std::string_view text);

struct SelfRemovalScriptContent {
  std::vector<std::filesystem::path> dataFolders;
  std::optional<std::filesystem::path> installFolder;
  std::filesystem::path scriptPath;
  // The folder made for the script where the runtime folder was unusable: removed last.
  std::optional<std::filesystem::path> privateFolder;
};

// Lines joined by line feeds, none after the last. The script waits (at most 30 s) for
// the end of its standard input, which the launcher connects to a pipe whose writing
// end only the quitting process holds.
std::string selfRemovalScriptText(const SelfRemovalScriptContent& content);

// $XDG_RUNTIME_DIR when it is an absolute path to a folder (not a link) of this user
// that grants nothing to anyone else, as the XDG rules promise; nothing otherwise.
std::optional<std::filesystem::path> usableRuntimeDirectory(const std::optional<std::string>& variable);

// A new, empty script file: "murmurel_cleanup_<pid>_XXXXXX.sh" made with mkstemps in
// `folder` (mode 0700, never an existing file, never through a link), returned open.
struct ScriptFile {
  int fd = -1;
  std::filesystem::path path;
};
// Throws std::system_error.
ScriptFile createScriptFile(const std::filesystem::path& folder, pid_t pid);
// Writes the whole text and syncs it; closes the descriptor. Throws std::system_error.
void writeScriptFile(ScriptFile& file, std::string_view text);

// Starts `shell` with the script as its only argument in a session of its own, with a
// clean environment, its output going nowhere and its standard input the reading end of
// a new pipe. The writing end is returned: it is close-on-exec, so no program this
// process starts holds it, and the caller keeps it open until the process exits.
// Throws std::system_error when the pipe cannot be made or the shell cannot start.
int launchScript(const std::filesystem::path& shell, const std::filesystem::path& script);

}  // namespace murmurel
