#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/serial_queue.h"
#include "dictation_values/polish_choices.h"
#include "session/frontmost_application.h"

namespace murmurel {

class Logger;
class MainExecutor;

// Picks the power mode from the application in front: email for a mail client, or for
// a known browser whose focused window names a webmail service; default otherwise.
// Decisions run one at a time on the manager's own queue, in the order activations
// arrive, so the last activation's decision is the one that stays. Each decision is
// handed to the main thread, also when the mode did not change.
class PowerModeManager {
 public:
  // The browsers, by the class their windows carry on X11. Safari has no Linux build.
  static constexpr std::array<std::string_view, 10> kBrowserWindowClasses{
      "firefox",        "Firefox",        "firefox-esr",    "Firefox-esr",    "google-chrome",
      "Google-chrome",  "brave-browser",  "Brave-browser",  "microsoft-edge", "Microsoft-edge"};
  static constexpr std::array<std::string_view, 6> kWebmailTitleKeywords{
      "gmail", "outlook", "yahoo mail", "proton mail", "fastmail", "zoho mail"};
  // Longer titles are not read: no webmail page needs one.
  static constexpr std::size_t kMaxTitleBytes = 64 * 1024;

  struct Options {
    FrontmostApplicationSource* source = nullptr;  // required
    MailApplicationRegistry* mail = nullptr;       // required
    MainExecutor* main = nullptr;                  // required
    std::function<void(PowerMode)> publish;        // runs on the main thread
  };

  // Logs to `logger`, which must outlive it.
  PowerModeManager(Logger& logger, TaskPool& pool, Options options);
  // Stops watching and finishes the decisions already queued.
  ~PowerModeManager();
  PowerModeManager(const PowerModeManager&) = delete;
  PowerModeManager& operator=(const PowerModeManager&) = delete;

  void startMonitoring();
  void stopMonitoring();
  bool isMonitoring() const;

  // Blocks until every decision queued so far has been made and posted.
  void waitUntilIdle();

 private:
  void updateMode();
  std::optional<std::string> readableTitle(const FrontmostApplication& application);

  Options options_;
  Logger& logger_;
  mutable std::mutex mutex_;
  bool monitoring_ = false;
  // Declared last: destroyed first, finishing its decisions while the rest still lives.
  SerialQueue queue_;
};

// Whether a window title names a webmail service (case-insensitive, anywhere in it).
bool titleNamesWebmail(std::string_view title);
bool isKnownBrowser(const FrontmostApplication& application);

}  // namespace murmurel
