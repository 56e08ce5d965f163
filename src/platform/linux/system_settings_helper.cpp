/*
 * Opens a settings pane by trying, in order, the desktop-file ids listed for it in each configured
 * data folder, turning the first usable entry's Exec line into arguments and starting them through
 * the ProgramLauncher. If no panel starts, it runs the URL opener on the help page's file URL,
 * with the pane as the fragment. execArguments tokenizes Exec lines and is also public for tests.
 * launch is the single place where start failures are logged; only the URL opener's run gets the
 * caller's `failed` callback.
 */
#include "platform/linux/system_settings_helper.h"

#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "platform/linux/desktop_file_mail_applications.h"
#include "platform/linux/permissions_help_page.h"
#include "platform/linux/xdg_url_opener.h"

namespace murmurel {

namespace {

// With the error_code overload, a failed read_symlink returns an empty path, and that empty path
// is still handed to permissionsHelpPage.
std::filesystem::path defaultHelpPage() {
  std::error_code error;
  return permissionsHelpPage(std::filesystem::read_symlink("/proc/self/exe", error));
}

}  // namespace

SystemSettingsOpener::SystemSettingsOpener(Logger& logger, FdReactor& reactor, Options options)
    : options_(std::move(options)), logger_(logger), launcher_(reactor) {
  // Only an empty page is replaced, so a page the caller gives wins; it checks options_ because
  // `options` has already been moved from.
  if (options_.helpPage.empty()) options_.helpPage = defaultHelpPage();
}

// Each list is tried in the order written. An unknown pane gets an empty list, so open goes
// straight to the help page.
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

// Opening a quote partway through a word continues that word: `"/opt/My Apps/mixer" --tab="in put"
// %F` gives "/opt/My Apps/mixer" and "--tab=in put".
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
    // Runs of blanks add no words, because a word is pushed only when inWord is set.
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      // A lone % at the end has no code, so the whole line is rejected.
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
  // A trailing field code leaves inWord set but the word empty, so "%u" alone ends with no words
  // and nullopt.
  if (inWord && !word.empty()) words.push_back(word);
  if (words.empty()) return std::nullopt;
  return words;
}

// Precondition: arguments is non-empty, since arguments[0] names the program. execArguments never
// returns an empty list, and open's fallback passes two words.
std::optional<pid_t> SystemSettingsOpener::launch(const std::vector<std::string>& arguments, Failure failed) {
  const ProgramLauncher::Launched launched =
      launcher_.launch(arguments, XdgUrlOpener::reportFailedExit(arguments[0], failed));
  if (launched.pid < 0) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Settings program could not start",
                {{"program", arguments[0]}, {"error", std::generic_category().message(launched.error)}});
    return std::nullopt;
  }
  return launched.pid;
}

std::optional<pid_t> SystemSettingsOpener::open(std::string_view pane, Failure failed) {
  for (const std::string& id : candidateDesktopFiles(pane)) {
    for (const auto& folder : options_.dataFolders) {
      const std::filesystem::path file = folder / "applications" / (id + ".desktop");
      std::error_code error;
      // A missing file makes file_size fail, so the same id is looked for in the next folder.
      const auto size = std::filesystem::file_size(file, error);
      if (error) continue;
      // An oversized file ends the search for this id; later folders are not consulted.
      if (size > DesktopFileMailApplications::kMaxFileBytes) break;
      std::ifstream in(file, std::ios::binary);
      std::string text(static_cast<std::size_t>(size), '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      std::string problem;
      const std::optional<DesktopEntry> entry = parseDesktopEntry(text, problem);
      // The first folder holding the id decides, as for every desktop file.
      if (!entry || entry->hidden || entry->type != "Application") break;
      // A malformed Exec line, like a failed start, falls through to the break below and moves on
      // to the next id.
      if (auto arguments = execArguments(entry->exec)) {
        // A panel that started has opened; how it ends later is the user's doing.
        if (auto pid = launch(*arguments, {})) {
          logger_.info(Logger::Component::app, "Opened settings panel", {{"pane", pane}, {"panel", id}});
          return pid;
        }
      }
      // Once a file for an id is found in any folder, the later folders are skipped, whether or
      // not the panel started.
      break;
    }
  }
  // The pane becomes the URL's fragment; the tests show a space in the path encoded as %20.
  const std::string url = fileUrl(options_.helpPage, pane);
  if (auto pid = launch({options_.urlOpener, url}, failed)) {
    // Whether anything shows the page, the opener's end tells `failed`.
    logger_.info(Logger::Component::app, "Opening permissions help", {{"pane", pane}});
    return pid;
  }
  // The callback is called here only when the opener could not start at all; a failed exit reaches
  // it through the callback given to launch.
  if (failed) failed(options_.urlOpener + " could not be started");
  return std::nullopt;
}

void SystemSettingsOpener::waitUntilProgramsCollected() const { launcher_.waitUntilCollected(); }

}  // namespace murmurel
