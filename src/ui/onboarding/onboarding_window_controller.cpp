/*
 * Builds the setup window and the page it shows. The controller owns at most one top-level Window
 * through a QPointer. That Window holds an OnboardingContentView, which creates one page at a time
 * and swaps pages when a page's callback asks. Callbacks that may run after the controller is gone
 * reach it through a shared pointer to its own address, which the destructor sets to null, so they
 * then do nothing. A close by the user ends the flow through windowClosed, while closeWindow drops
 * its pointer before closing, so that close reports nothing.
 */
#include "ui/onboarding/onboarding_window_controller.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <stdexcept>
#include <utility>

#include "application/launch_gates.h"
#include "session/hotkey_display_names.h"
#include "ui/kit/buttons.h"
#include "ui/onboarding/hotkey_tutorial_page.h"
#include "ui/onboarding/model_download_page.h"
#include "ui/onboarding/onboarding_page_layout.h"
#include "ui/onboarding/permissions_page.h"
#include "ui/onboarding/support_pages.h"
#include "ui/onboarding/troubleshoot_page.h"

namespace murmurel {
namespace {

// The memory the insufficient-memory page names: what the memory gate counts, the
// kernel's usable memory rounded up to whole GiB (a machine with 8 GiB reports a little
// less).
std::int64_t installedMemoryGiB(const OnboardingDependencies& d) {
  // An injected reader takes precedence over the memory gate's figure.
  if (d.installedMemoryGiB) return d.installedMemoryGiB();
  const std::optional<std::uint64_t> bytes = MemoryGate::reportedMemoryBytes();
  // When the size cannot be read, the page is given 0.
  return bytes ? static_cast<std::int64_t>(MemoryGate::installedGiB(*bytes)) : 0;
}

}  // namespace

// The view keeps a reference to the controller's copy of the dependencies rather than its own, so
// that copy must outlive the view.
OnboardingContentView::OnboardingContentView(const OnboardingDependencies& dependencies, OnboardingPage initialPage,
                                             std::function<void()> onComplete,
                                             std::function<void(OnboardingPage)> showPage, QWidget* parent)
    : QWidget(parent),
      dependencies_(dependencies),
      onComplete_(std::move(onComplete)),
      showPage_(std::move(showPage)),
      currentPage_(initialPage) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The size is the same as the window's, so a page switch never resizes anything.
  setFixedSize(OnboardingWindowController::kWidth, OnboardingWindowController::kHeight);
  // The first page is built only after the callbacks are stored, because its lambdas capture this
  // and call them.
  page_ = makePage(initialPage);
  layout->addWidget(page_);
}

void OnboardingContentView::setCurrentPage(OnboardingPage page) {
  currentPage_ = page;
  QWidget* previous = page_;
  // The new page is built before the old one leaves, so for a moment both are children of this
  // view.
  page_ = makePage(page);
  // The previous page may be the one whose button got us here: it leaves once its
  // handler returned; hiding it now ends what it does while shown.
  previous->hide();
  // replaceWidget returns the layout item that held the old page; deleting that item frees only
  // the item, not the widget.
  delete layout()->replaceWidget(previous, page_);
  previous->deleteLater();
  // A widget added to a view that is already visible stays hidden until it is shown.
  page_->show();
}

// Each case creates the page with this view as its Qt parent and wires the page's callbacks to the
// dependencies or to a page change.
QWidget* OnboardingContentView::makePage(OnboardingPage page) {
  const OnboardingDependencies& d = dependencies_;
  switch (page) {
    case OnboardingPage::permissions:
      return new PermissionsPage(*d.permissions, *d.models, *d.timer,
                                 PermissionsPage::Actions{
                                     [this] { setCurrentPage(OnboardingPage::hotkeyTutorial); },
                                     [this] { setCurrentPage(OnboardingPage::troubleshoot); },
                                     [this] {
                                       // Unlike the other moves, the model page goes through the
                                       // controller, which replaces this whole content view;
                                       // without a showPage callback, the retry does nothing.
                                       if (showPage_) showPage_(OnboardingPage::modelDownload);
                                     },
                                     d.openSettings,
                                     d.restartApp,
                                     [this] {
                                       // This raises and focuses the top-level window that holds
                                       // the page, not the page itself.
                                       window()->raise();
                                       window()->activateWindow();
                                     },
                                     [defaults = d.defaults] { return holdKeyDisplayName(*defaults); },
                                 },
                                 this);
    case OnboardingPage::hotkeyTutorial:
      // "Get Started" on the tutorial ends the flow.
      return new HotkeyTutorialPage(*d.defaults, [this] { onComplete_(); }, this);
    case OnboardingPage::modelDownload:
      // The model page's Continue ends the flow; quitting, showing storage and checking for
      // updates go straight to the dependencies.
      return new ModelDownloadPage(
          *d.models,
          ModelDownloadPage::Actions{[this] { onComplete_(); }, d.quitApp, d.showStorageLocation, d.checkForUpdates},
          this);
    case OnboardingPage::troubleshoot:
      return new TroubleshootPage(
          *d.permissions, [this] { setCurrentPage(OnboardingPage::permissions); }, d.openIssueReport, this);
    case OnboardingPage::unsupported:
      return new UnsupportedPage(d.quitApp, this);
    case OnboardingPage::insufficientRAM:
      // The memory figure is read each time this page is built, not once at start-up.
      return new InsufficientRAMPage(installedMemoryGiB(d), d.cleanup, d.quitApp, this);
  }
  // Reached only with a value outside the enumerators.
  throw std::invalid_argument("unknown setup page");
}

// The setup window: titled and closable, neither resizable nor minimisable.
class OnboardingWindowController::Window final : public QWidget {
 public:
  // The window keeps a weak pointer to the controller's self pointer, so it can tell whether the
  // controller still exists. CustomizeWindowHint with only the title and close hints leaves out
  // the minimise and maximise buttons.
  explicit Window(std::weak_ptr<OnboardingWindowController*> controller)
      : QWidget(nullptr,
                Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
        controller_(std::move(controller)) {
    setWindowTitle(QStringLiteral("Setup"));
    setAccessibleName(QStringLiteral("Setup"));
    // A fixed size is what makes the window non-resizable.
    setFixedSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }

  void setContent(OnboardingContentView* content) {
    // The layout holds at most one item. The previous content is hidden so it stops drawing, then
    // deleted later, since its callbacks may still be on the stack.
    QLayoutItem* old = layout()->takeAt(0);
    if (old != nullptr) {
      QWidget* previous = old->widget();
      delete old;
      if (previous != nullptr) {
        previous->hide();
        previous->deleteLater();
      }
    }
    layout()->addWidget(content);
    content->show();
    // content_ is a QPointer, so content() returns null once the view has been deleted.
    content_ = content;
  }

  OnboardingContentView* content() const { return content_; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    // The base handler runs first and accepts the event. The controller is then told, unless its
    // weak pointer expired or the destructor set the address to null.
    if (auto controller = controller_.lock(); controller && *controller) (*controller)->windowWillClose(this);
  }

 private:
  std::weak_ptr<OnboardingWindowController*> controller_;
  QPointer<OnboardingContentView> content_;
};

// self_ points at this object; the window and the content callbacks hold only weak copies of it.
OnboardingWindowController::OnboardingWindowController(OnboardingDependencies dependencies)
    : dependencies_(std::move(dependencies)), self_(std::make_shared<OnboardingWindowController*>(this)) {
  // Only these four dependencies are checked; every other member may be empty.
  if (dependencies_.permissions == nullptr || dependencies_.models == nullptr || dependencies_.timer == nullptr ||
      dependencies_.defaults == nullptr) {
    throw std::invalid_argument("the setup window needs its permissions, models, timer and settings");
  }
}

OnboardingWindowController::~OnboardingWindowController() {
  *self_ = nullptr;
  // data() is null when the window is already gone, and deleting null does nothing.
  delete window_.data();
}

OnboardingContentView* OnboardingWindowController::content() const {
  // The static_cast holds because window_ is only ever assigned a Window.
  return window_ ? static_cast<Window*>(window_.data())->content() : nullptr;
}

OnboardingContentView* OnboardingWindowController::makeContent(OnboardingPage page) {
  // The callbacks copy a weak pointer, not this, because they run from pages that may outlive the
  // controller until their deferred deletion.
  std::weak_ptr<OnboardingWindowController*> self = self_;
  return new OnboardingContentView(
      dependencies_, page,
      [self] {
        // dismiss ends the flow the same way from any page.
        if (auto controller = self.lock(); controller && *controller) (*controller)->dismiss();
      },
      [self](OnboardingPage next) {
        // Asking the controller to show `next` replaces this content view with a new one in the
        // same window.
        if (auto controller = self.lock(); controller && *controller) (*controller)->show(next);
      });
}

void OnboardingWindowController::showPage(OnboardingPage page) {
  // An existing window keeps its position and gets fresh content; setContent deletes the old view
  // later.
  if (window_) {
    static_cast<Window*>(window_.data())->setContent(makeContent(page));
    window_->show();
    window_->raise();
    window_->activateWindow();
    return;
  }
  // On first show, the window is centred on the primary screen's available area; without a primary
  // screen it opens wherever the system places it.
  auto* window = new Window(self_);
  window->setContent(makeContent(page));
  window_ = window;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // For example, if the available area's centre is (960, 540), the top-left corner goes to (750,
    // 280).
    window->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }
  window->show();
  window->raise();
  window->activateWindow();
}

void OnboardingWindowController::closeWindow() {
  if (QWidget* window = window_.data()) {
    // Dropped first: its close notification then reports nothing back.
    window_ = nullptr;
    // The close sends the close event, and windowWillClose ignores it because window_ is already
    // null; deleteLater then removes the window.
    window->close();
    window->deleteLater();
  }
}

void OnboardingWindowController::windowWillClose(QWidget* window) {
  // A close from a window that is no longer current is ignored, so windowClosed runs at most once
  // per window.
  if (window != window_.data()) return;
  window_ = nullptr;
  window->deleteLater();
  // windowClosed is called last, after window_ is null, so a completion that calls show builds a
  // new window instead of reusing the closing one.
  windowClosed();
}

}  // namespace murmurel
