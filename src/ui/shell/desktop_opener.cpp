/*
 * Opens files and settings panes through two openers whose failure callbacks run away from the
 * main thread. Each failure is logged, then shown on the main thread in one reused warning box.
 * The callbacks hold only a weak pointer to the shared State. The destructor clears its alive flag
 * under the mutex, so a failure reported late is dropped.
 */
#include "ui/shell/desktop_opener.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "diagnostics/logger.h"
#include "ui/shell/tray_window.h"

namespace murmurel {
namespace {

// Uses the explicit size because a string_view's data need not end in a terminator.
QString openerText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The desktop's words for what a pane holds.
QString paneWords(std::string_view pane) {
  if (pane == SystemSettingsOpener::kMicrophonePane) return QStringLiteral("sound settings");
  if (pane == SystemSettingsOpener::kAccessibilityPane) return QStringLiteral("accessibility settings");
  if (pane == SystemSettingsOpener::kKeyboardPane) return QStringLiteral("keyboard settings");
  // Any pane other than the three known ones gets the generic word.
  return QStringLiteral("settings");
}

}  // namespace

OpenFailureNotice pathOpenFailureNotice(const std::filesystem::path& path, const std::string& reason) {
  const QString name = openerText(path.filename().string());
  // A path with an empty filename, such as "/tmp/logs/", is named in full instead.
  return {QStringLiteral("Could not open \u201C%1\u201D").arg(name.isEmpty() ? openerText(path.string()) : name),
          QStringLiteral("It is at:\n%1\n\nWhy: %2.").arg(openerText(path.string()), openerText(reason))};
}

OpenFailureNotice settingsOpenFailureNotice(std::string_view pane, const std::filesystem::path& helpPage,
                                            const std::string& reason) {
  return {QStringLiteral("Could not open the desktop's %1").arg(paneWords(pane)),
          QStringLiteral("This desktop has no settings panel Murmurel knows, and Murmurel's help on the permissions "
                         "could not be shown either. The help page is at:\n%1\n\nWhy: %2.")
              .arg(openerText(helpPage.string()), openerText(reason))};
}

// Shared with the open callbacks through weak pointers, so a callback that runs after the opener
// is destroyed finds it gone or marked not alive.
struct DesktopOpener::State {
  std::mutex mutex;
  bool alive = true;
  Logger* logger;
  MainExecutor* main;
  QPointer<QMessageBox> notice;  // main thread only
};

DesktopOpener::DesktopOpener(Logger& logger, FdReactor& reactor, MainExecutor& main, Options options)
    : state_(std::make_shared<State>()),
      urlOpener_(logger, reactor, std::move(options.urlOpener)),
      settings_(logger, reactor, std::move(options.settings)) {
  state_->logger = &logger;
  state_->main = &main;
}

DesktopOpener::~DesktopOpener() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock so that a reportFailure already holding it finishes its one log line
    // first, and later ones return early.
    state_->alive = false;
  }
  // The QPointer yields null when no failure has made a box yet, and deleting null does nothing.
  delete state_->notice.data();
}

QMessageBox* DesktopOpener::notice() const { return state_->notice.data(); }

void DesktopOpener::waitUntilProgramsCollected() const {
  urlOpener_.waitUntilOpenersCollected();
  settings_.waitUntilProgramsCollected();
}

void DesktopOpener::openPath(const std::filesystem::path& path) {
  std::weak_ptr<State> weak = state_;
  // The callback captures the path by value and a weak pointer, never this, so it can run after
  // the opener is gone.
  urlOpener_.open(fileUrl(path), [weak, path](const std::string& reason) {
    reportFailure(weak, {{"path", path.string()}, {"reason", reason}}, pathOpenFailureNotice(path, reason));
  });
}

void DesktopOpener::openSettings(std::string_view pane) {
  std::weak_ptr<State> weak = state_;
  // The pane is copied into a string because the view may not outlive this call; the help page is
  // read now, when the open starts.
  settings_.open(pane, [weak, pane = std::string(pane), helpPage = settings_.helpPage()](const std::string& reason) {
    reportFailure(weak, {{"pane", pane}, {"path", helpPage.string()}, {"reason", reason}},
                  settingsOpenFailureNotice(pane, helpPage, reason));
  });
}

void DesktopOpener::reportFailure(const std::weak_ptr<State>& weak, const nlohmann::json& data,
                                  OpenFailureNotice notice) {
  const auto state = weak.lock();
  if (!state) return;
  {
    // Told on the reactor's thread, which may outlive this object, or before open*
    // returns: only while the object is alive. The lock is held over the one log line,
    // so the logger cannot go meanwhile (the object goes first).
    std::lock_guard lock(state->mutex);
    if (!state->alive) return;
    state->logger->log(Logger::Level::warn, Logger::Component::app, "Could not open", data);
    // The notice moves into the posted task. The task checks alive again because the opener may be
    // destroyed between the post and the run.
    state->main->post([weak, notice = std::move(notice)] {
      const auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        if (!state->alive) return;
      }
      showNotice(*state, notice);
    });
  }
}

void DesktopOpener::showNotice(State& state, const OpenFailureNotice& notice) {
  // Made on the first failure only; a later failure replaces the text in the same window.
  if (state.notice.isNull()) {
    state.notice = new QMessageBox(QMessageBox::Warning, QStringLiteral("Could not open"), QString(), QMessageBox::Ok);
    state.notice->setAccessibleName(QStringLiteral("Could not open"));
  }
  state.notice->setText(notice.text);
  state.notice->setInformativeText(notice.informative);
  // Paths are shown as they are, and can be copied.
  for (QLabel* label : state.notice->findChildren<QLabel*>()) {
    // The label holding the warning icon's pixmap keeps its format. Text labels show paths
    // literally, never as rich text.
    if (label->pixmap().isNull()) {
      label->setTextFormat(Qt::PlainText);
      label->setMinimumWidth(360);  // a path stays on few lines
    }
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  presentInMiddleOfScreen(*state.notice);
}

}  // namespace murmurel
