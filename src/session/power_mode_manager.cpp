/*
 * Decides the power mode from the window in front and hands every decision to the main thread.
 * Both the watcher's callback and startMonitoring post updateMode onto the serial queue, so
 * decisions run one at a time. Each decision reads the frontmost application again, asks the mail
 * registry first, then checks the browser class list and the focused window's title, and posts the
 * mode to `publish` through the main executor. The mutex guards only the monitoring flag, which
 * start, stop and the destructor set, so that stopWatching runs only while monitoring is on.
 */
#include "session/power_mode_manager.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "base/unicode.h"
#include "diagnostics/logger.h"

namespace murmurel {

namespace {

// The keywords are ASCII, so lower-casing ASCII letters finds every match a full
// Unicode lower-casing would: no other character lower-cases to an ASCII letter but
// the Kelvin sign, which no webmail title uses for a "k".
std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  // Bytes are taken as unsigned char, so bytes of 0x80 and above, which is every byte of a
  // multi-byte UTF-8 character, pass unchanged. For example, "GMAIL" becomes "gmail".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

}  // namespace

bool titleNamesWebmail(std::string_view title) {
  const std::string lower = asciiLowercased(title);
  // A plain substring search, so "MyOutlookThing" matches "outlook". "ProtonMail" does not match,
  // because the keyword holds a space. An empty title matches nothing, since no keyword is empty.
  return std::any_of(PowerModeManager::kWebmailTitleKeywords.begin(), PowerModeManager::kWebmailTitleKeywords.end(),
                     [&lower](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
}

// Only the class is compared, exactly and with case, so a window whose instance alone is
// "firefox", or whose class is "chromium", is not a browser here.
bool isKnownBrowser(const FrontmostApplication& application) {
  if (!application.className) return false;
  const auto& classes = PowerModeManager::kBrowserWindowClasses;
  return std::find(classes.begin(), classes.end(), *application.className) != classes.end();
}

PowerModeManager::PowerModeManager(Logger& logger, TaskPool& pool, Options options)
    : options_(std::move(options)), logger_(logger), queue_(pool, "com.murmurel.power-mode") {}

PowerModeManager::~PowerModeManager() {
  bool watching = false;
  {
    std::lock_guard lock(mutex_);
    // Reads and clears the flag in one step, so after stopMonitoring the destructor does not call
    // stopWatching a second time.
    watching = std::exchange(monitoring_, false);
  }
  if (watching) options_.source->stopWatching();
}

void PowerModeManager::startMonitoring() {
  {
    std::lock_guard lock(mutex_);
    monitoring_ = true;
  }
  // Replaces a callback registered before, so exactly one is registered. The callback
  // only queues a decision; what was activated is read again by the decision.
  if (!options_.source->startWatching([this] { queue_.post([this] { updateMode(); }); })) {
    // A failed watch is only logged: the flag stays set and the first decision below still runs.
    logger_.log(Logger::Level::warn, Logger::Component::service, "PowerModeManager cannot watch window activations");
  }
  // Decides once for the window already in front, without waiting for the next activation.
  queue_.post([this] { updateMode(); });
  logger_.info(Logger::Component::service, "PowerModeManager started");
}

void PowerModeManager::stopMonitoring() {
  bool watching = false;
  {
    std::lock_guard lock(mutex_);
    watching = std::exchange(monitoring_, false);
  }
  if (watching) options_.source->stopWatching();
  // Logged even when monitoring was never on. Decisions already queued still run and publish.
  logger_.info(Logger::Component::service, "PowerModeManager stopped");
}

bool PowerModeManager::isMonitoring() const {
  std::lock_guard lock(mutex_);
  return monitoring_;
}

void PowerModeManager::waitUntilIdle() {
  // An empty task is enough, because its only effect is to be waited for behind the decisions
  // queued before it.
  queue_.sync([] {});
}

std::optional<std::string> PowerModeManager::readableTitle(const FrontmostApplication& application) {
  std::optional<std::string> title = options_.source->focusedWindowTitle(application, kMaxTitleBytes);
  if (!title) {
    logger_.debug(Logger::Component::service, "Power mode: window title unavailable");
    return std::nullopt;
  }
  // The source is given the limit but may still return more, for example a truncating source that
  // returns limit plus one byte. Checking the length before the UTF-8 test reports an overlong
  // title as too long without scanning it.
  if (title->size() > kMaxTitleBytes) {
    logger_.log(Logger::Level::warn, Logger::Component::service, "Power mode: window title too long",
                {{"max_bytes", kMaxTitleBytes}});
    return std::nullopt;
  }
  if (!isValidUtf8(*title)) {
    logger_.log(Logger::Level::warn, Logger::Component::service, "Power mode: window title not valid UTF-8",
                {{"bytes", title->size()}});
    return std::nullopt;
  }
  return title;
}

void PowerModeManager::updateMode() {
  // Every path that does not set email publishes this default, including no application in front
  // and any unreadable title.
  PowerMode mode = PowerMode::defaultMode;
  const std::optional<FrontmostApplication> application = options_.source->frontmostApplication();
  // Only logged. Such a window can still match a mail registry, but it can never match the browser
  // list.
  if (application && !application->className && !application->instanceName) {
    logger_.debug(Logger::Component::service, "Power mode: active window has no WM_CLASS");
  }
  if (application && options_.mail->isMailApplication(*application)) {
    // Prefers the class, then the instance, then "unknown", for the log line only.
    const std::string& identifier = application->className     ? *application->className
                                    : application->instanceName ? *application->instanceName
                                                                : std::string("unknown");
    logger_.info(Logger::Component::service, "Power mode: email (" + identifier + ")");
    mode = PowerMode::email;
  } else if (application && isKnownBrowser(*application)) {
    if (std::optional<std::string> title = readableTitle(*application); title && titleNamesWebmail(*title)) {
      logger_.info(Logger::Component::service, "Power mode: email (webmail)");
      mode = PowerMode::email;
    }
  }
  // Captures copies of `publish` and the mode, not the manager. A mode is posted after every
  // decision, even when it equals the previous one.
  options_.main->post([publish = options_.publish, mode] { publish(mode); });
}

}  // namespace murmurel
