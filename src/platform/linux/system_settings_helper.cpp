#include "platform/linux/system_settings_helper.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "platform/linux/desktop_file_mail_applications.h"
#include "platform/linux/permissions_help_page.h"
#include "platform/linux/xdg_url_opener.h"

extern char** environ;

namespace murmurel {

namespace {

std::filesystem::path defaultHelpPage() {
  std::error_code error;
  return permissionsHelpPage(std::filesystem::read_symlink("/proc/self/exe", error));
}

}  // namespace

SystemSettingsOpener::SystemSettingsOpener(Logger& logger, TaskPool& pool, Options options)
    : options_(std::move(options)), logger_(logger), reapers_(pool, "settings-reaper") {
  if (options_.helpPage.empty()) options_.helpPage = defaultHelpPage();
}

std::vector<std::string> SystemSettingsOpener::candidateDesktopFiles(std::string_view pane) {
  if (pane == kMicrophonePane) {
    return {"gnome-sound-panel", "kcm_pulseaudio", "org.pulseaudio.pavucontrol", "pavucontrol"};
  }
  if (pane == kAccessibilityPane) {
    return {"gnome-universal-access-panel", "gnome-accessibility-panel", "kcm_access", "xfce4-accessibility-settings"};
  }
  if (pane == kKeyboardPane) return {"gnome-keyboard-panel", "kcm_keyboard", "xfce-keyboard-settings"};
  return {};
}

std::optional<std::vector<std::string>> SystemSettingsOpener::execArguments(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word.push_back(exec[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      if (i + 1 >= exec.size()) return std::nullopt;
      const char code = exec[++i];
      if (code == '%') {
        word.push_back('%');
      } else if (std::string_view("fFuUdDnNickvm").find(code) == std::string_view::npos) {
        return std::nullopt;
      }
      // Field codes stand for files, URLs, icons or names we do not pass.
    } else {
      word.push_back(c);
    }
  }
  if (quoted) return std::nullopt;
  if (inWord && !word.empty()) words.push_back(word);
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<pid_t> SystemSettingsOpener::launch(const std::vector<std::string>& arguments, Failure failed) {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: a panel must not die with a terminal we were started from.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Settings program could not start",
                {{"program", arguments[0]}, {"error", std::generic_category().message(spawned)}});
    return std::nullopt;
  }
  try {
    reapers_.start([pid, program = arguments[0], failed = std::move(failed)] {
      int status = 0;
      pid_t ended = -1;
      while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (ended != pid || !failed) return;
      if (std::string reason = XdgUrlOpener::describeExit(program, status); !reason.empty()) failed(reason);
    });
  } catch (const std::system_error&) {
    // Without a thread to wait for it the program is a zombie once it ends, until we
    // exit; it has started all the same.
  }
  return pid;
}

std::optional<pid_t> SystemSettingsOpener::open(std::string_view pane, Failure failed) {
  for (const std::string& id : candidateDesktopFiles(pane)) {
    for (const auto& folder : options_.dataFolders) {
      const std::filesystem::path file = folder / "applications" / (id + ".desktop");
      std::error_code error;
      const auto size = std::filesystem::file_size(file, error);
      if (error) continue;
      if (size > DesktopFileMailApplications::kMaxFileBytes) break;
      std::ifstream in(file, std::ios::binary);
      std::string text(static_cast<std::size_t>(size), '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      std::string problem;
      const std::optional<DesktopEntry> entry = parseDesktopEntry(text, problem);
      // The first folder holding the id decides, as for every desktop file.
      if (!entry || entry->hidden || entry->type != "Application") break;
      if (auto arguments = execArguments(entry->exec)) {
        // A panel that started has opened; how it ends later is the user's doing.
        if (auto pid = launch(*arguments, {})) {
          logger_.info(Logger::Component::app, "Opened settings panel", {{"pane", pane}, {"panel", id}});
          return pid;
        }
      }
      break;
    }
  }
  const std::string url = fileUrl(options_.helpPage, pane);
  if (auto pid = launch({options_.urlOpener, url}, failed)) {
    // Whether anything shows the page, the opener's end tells `failed`.
    logger_.info(Logger::Component::app, "Opening permissions help", {{"pane", pane}});
    return pid;
  }
  if (failed) failed(options_.urlOpener + " could not be started");
  return std::nullopt;
}

void SystemSettingsOpener::waitUntilProgramsCollected() const { reapers_.waitUntilIdle(); }

}  // namespace murmurel
