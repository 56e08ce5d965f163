#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/program_launcher.h"

namespace murmurel {

class FdReactor;
class Logger;

// Opens the desktop's own settings panels where it has them, found through their
// desktop files (GNOME, KDE Plasma, Xfce and the PulseAudio mixer), and otherwise our
// help page on the permissions, with the system's URL opener. Never throws: what cannot
// be opened is logged. Launched programs run on their own; they are reaped on the
// reactor's thread (ProgramLauncher), so none is left a zombie and a quit never waits
// for one.
class SystemSettingsOpener {
 public:
  struct Options {
    std::vector<std::filesystem::path> dataFolders;  // searched in order (AppPaths)
    std::filesystem::path helpPage;                  // empty: permissionsHelpPage() of this program
    std::string urlOpener = "xdg-open";              // run with the help page's URL
  };

  // What the panes are called on this system; the setup window uses the first two.
  static constexpr std::string_view kMicrophonePane = "Privacy_Microphone";
  static constexpr std::string_view kAccessibilityPane = "Privacy_Accessibility";
  static constexpr std::string_view kKeyboardPane = "Keyboard";

  // Logs to `logger` and watches the programs it starts on `reactor`; both must outlive it.
  SystemSettingsOpener(Logger& logger, FdReactor& reactor, Options options);

  // The desktop-file ids tried for a pane, in order; empty for a pane we do not know.
  static std::vector<std::string> candidateDesktopFiles(std::string_view pane);

  // Why neither a panel nor the help page could be opened, in words for the user.
  using Failure = std::function<void(const std::string& reason)>;

  // The process started: a settings panel or the URL opener with the help page (whose
  // fragment names the pane). nullopt when nothing could be started. `failed` is told
  // once when neither opened: nothing could be started (before this returns), or the URL
  // opener ended with a failure (later, on the reactor's thread; it may run after the
  // opener object is gone, and is never told of an opener still running when the
  // reactor goes).
  std::optional<pid_t> open(std::string_view pane, Failure failed = {});

  // Where the help page is: what the user is told when nothing opened.
  const std::filesystem::path& helpPage() const { return options_.helpPage; }

  // Blocks until every program this opener started has ended and been collected, or
  // been left to run on its own because the reactor went. A settings panel runs as long
  // as the user keeps it open: only tests wait for that.
  void waitUntilProgramsCollected() const;

  // The words of an Exec line (quotes and escapes undone, field codes dropped), or
  // nullopt when the line is malformed.
  static std::optional<std::vector<std::string>> execArguments(std::string_view exec);

 private:
  std::optional<pid_t> launch(const std::vector<std::string>& arguments, Failure failed);

  Options options_;
  Logger& logger_;
  ProgramLauncher launcher_;
};

}  // namespace murmurel
