/*
 * Turns an updater's check result into a headline, a detail and a problem flag, and shows them in
 * one non-modal message box that each press opens at once with a checking message. Each press
 * counts itself in the shared State and asks the updater to check. The updater's callback runs on
 * the checking thread, so it reaches State only through a weak pointer and the alive flag under
 * the mutex, and it posts the rendered answer to the main executor. There the press count is
 * decremented, and only the answer that brings it to zero is shown.
 */
#include "ui/shell/update_check_window.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include <mutex>
#include <utility>

#include "base/main_executor.h"
#include "ui/shell/tray_window.h"

namespace murmurel {
namespace {

// Passes the explicit byte length, so the whole std::string is read rather than stopping at a
// terminator.
QString updateText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// "the feed could not be reached" as a sentence of its own.
QString sentence(const std::string& reason) {
  QString text = updateText(reason);
  // The reason "the update feed could not be reached: Connection refused" becomes "The update feed
  // could not be reached: Connection refused."; an empty reason becomes just ".".
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  if (!text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
  return text;
}

}  // namespace

UpdateCheckAnswer updateCheckAnswer(const UpdaterManager::CheckResult& result) {
  using Outcome = UpdaterManager::CheckResult::Outcome;
  switch (result.outcome) {
    case Outcome::found: {
      // A found result must carry an item, since it is dereferenced without a check.
      const UpdateItem& item = *result.item;
      const QString headline = QStringLiteral("Murmurel %1 (build %2) is available")
                                   .arg(updateText(item.displayVersion), updateText(item.buildVersion));
      const QString page = updateText(item.releasePage);
      // Whether the browser opened the page decides both the wording and isProblem.
      if (result.releasePageOpened) {
        return {headline, QStringLiteral("Its release page is opening in your browser:\n%1").arg(page), false};
      }
      return {headline, QStringLiteral("Its release page could not be opened in a browser. It is at:\n%1").arg(page),
              true};
    }
    case Outcome::none:
      // The none and aborted outcomes reuse the updater's reason as the detail; only aborted is a
      // problem, which later picks the warning icon.
      return {QStringLiteral("Murmurel is up to date"), sentence(result.reason), false};
    case Outcome::notConfigured:
      return {QStringLiteral("Update checks are not configured in this build"),
              QStringLiteral("This build of Murmurel was made without an update feed, so it cannot look for newer "
                             "versions. Newer versions come from where this one came from."),
              false};
    case Outcome::aborted:
      return {QStringLiteral("Could not check for updates"), sentence(result.reason), true};
  }
  // Reached only for an outcome value outside the four cases, and answered as a failed check with
  // no detail.
  return {QStringLiteral("Could not check for updates"), QString(), true};
}

// Shared between the window and any pending callback; the mutex guards only alive, while window
// and checks are touched on the main thread alone.
struct UpdateCheckWindow::State {
  std::mutex mutex;
  bool alive = true;
  MainExecutor* main;
  QPointer<QMessageBox> window;  // main thread only
  int checks = 0;                // presses not answered yet; main thread only

  void show(const QString& text, const QString& informative, QMessageBox::Icon icon) {
    // Created on first use, or again if the box was destroyed and the QPointer nulled itself;
    // otherwise the existing box is rewritten, so repeated presses reuse one window.
    if (window.isNull()) {
      window = new QMessageBox(QMessageBox::Information, QStringLiteral("Check for Updates"), QString(),
                               QMessageBox::Ok);
      window->setAccessibleName(QStringLiteral("Check for Updates"));
      window->setWindowModality(Qt::NonModal);
    }
    window->setIcon(icon);
    window->setText(text);
    window->setInformativeText(informative);
    // Addresses and reasons are shown as they are, and can be copied.
    for (QLabel* label : window->findChildren<QLabel*>()) {
      // Labels with no pixmap are the text labels; the icon label is left with its own format and
      // width.
      if (label->pixmap().isNull()) {
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(320);  // a reason or an address stays on few lines
      }
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    // Called on every show, so an answer appears again even after the user closed the box.
    presentInMiddleOfScreen(*window);
  }
};

UpdateCheckWindow::UpdateCheckWindow(std::function<UpdaterManager&()> updater, MainExecutor& main)
    : updater_(std::move(updater)), state_(std::make_shared<State>()) {
  // Held as a raw pointer; the executor must outlive every callback that reaches it.
  state_->main = &main;
}

UpdateCheckWindow::~UpdateCheckWindow() {
  {
    std::lock_guard lock(state_->mutex);
    // Cleared under the mutex, so a callback already holding the lock finishes its post first, and
    // any later one sees false and posts nothing.
    state_->alive = false;
  }
  // Before the first press the pointer is null and this delete does nothing.
  delete state_->window.data();
}

QMessageBox* UpdateCheckWindow::window() const { return state_->window.data(); }

void UpdateCheckWindow::checkForUpdates() {
  // Counted before the check starts: a second press while one runs makes checks 2, and the first
  // answer to arrive is withheld.
  ++state_->checks;
  state_->show(QString::fromUtf8(kChecking), QString::fromUtf8(kCheckingDetail), QMessageBox::Information);
  // The callbacks hold only a weak pointer, so once the window is destroyed lock() fails and they
  // return.
  std::weak_ptr<State> weak = state_;
  // Told on the checking thread, once per press (a press while a check runs joins it).
  updater_().checkForUpdates([weak](const UpdaterManager::CheckResult& result) {
    const auto state = weak.lock();
    if (!state) return;
    // The lock is held across post, so the destructor cannot clear alive between this check and
    // the post.
    std::lock_guard lock(state->mutex);
    if (!state->alive) return;
    // The answer is rendered here on the checking thread; only its QString values and flag travel
    // to the main thread.
    state->main->post([weak, answer = updateCheckAnswer(result)] {
      const auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        // Checked again on the main thread, because the window may be destroyed between the post
        // and this task running.
        if (!state->alive) return;
      }
      // The last press's answer stays; the joined ones say the same.
      if (--state->checks > 0) return;
      state->show(answer.text, answer.informative, answer.isProblem ? QMessageBox::Warning : QMessageBox::Information);
    });
  });
}

}  // namespace murmurel
