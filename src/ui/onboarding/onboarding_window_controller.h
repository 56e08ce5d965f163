#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string_view>

#include "ui/onboarding/onboarding_page.h"

namespace murmurel {

class MainThreadTimer;
class ModelSetupModel;
class PermissionManager;
class UserDefaults;

// What the setup window's pages are built with. The pointers must outlive the window;
// an empty action leaves its button without effect (or away, where the page says so).
struct OnboardingDependencies {
  PermissionManager* permissions = nullptr;  // required
  ModelSetupModel* models = nullptr;         // required
  MainThreadTimer* timer = nullptr;          // required: the permissions page's automatic advance
  const UserDefaults* defaults = nullptr;    // required: the keys the tutorial names
  std::function<void(std::string_view pane)> openSettings;
  std::function<void()> restartApp;
  std::function<void()> quitApp;
  std::function<void()> showStorageLocation;
  std::function<void()> checkForUpdates;
};

// The window's content: one page at a time, moving between them when a page calls one
// of its callbacks. A page change drops the previous page and what it held.
class OnboardingContentView final : public QWidget {
 public:
  // `onComplete` ends the flow; `showPage` asks the window to show a page anew (the
  // "Text Polish" retry's model page).
  OnboardingContentView(const OnboardingDependencies& dependencies, OnboardingPage initialPage,
                        std::function<void()> onComplete, std::function<void(OnboardingPage)> showPage,
                        QWidget* parent = nullptr);

  OnboardingPage currentPage() const { return currentPage_; }
  QWidget* pageView() const { return page_; }
  void setCurrentPage(OnboardingPage page);

 private:
  QWidget* makePage(OnboardingPage page);

  const OnboardingDependencies& dependencies_;
  std::function<void()> onComplete_;
  std::function<void(OnboardingPage)> showPage_;
  OnboardingPage currentPage_;
  QWidget* page_ = nullptr;
};

// Owns the setup window: opens it at the page a caller chooses, one window at most,
// brought forward when shown again, and reports the end of the flow once, whether a
// page ended it or the user closed the window. Lives on the main thread.
class OnboardingWindowController {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 520;

  explicit OnboardingWindowController(OnboardingDependencies dependencies);
  ~OnboardingWindowController();
  OnboardingWindowController(const OnboardingWindowController&) = delete;
  OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

  // What the caller wants done when the flow ends; set just before show(). Setting it
  // again replaces the pending one, which then never runs.
  void setOnComplete(std::function<void()> onComplete) { onComplete_ = std::move(onComplete); }
  bool hasPendingCompletion() const { return static_cast<bool>(onComplete_); }

  // Shows the window at `page`: a new window when there is none, else the same window
  // with its content replaced. Leaves the pending completion alone.
  void show(OnboardingPage page);
  // Ends the flow: closes the window and runs the pending completion once.
  void dismiss();

  // The window while it exists.
  QWidget* window() const { return window_; }
  OnboardingContentView* content() const;

 private:
  class Window;
  friend class Window;
  // The user closed the window (or dismiss() did): drop it, run what is pending.
  void windowWillClose();
  OnboardingContentView* makeContent(OnboardingPage page);

  OnboardingDependencies dependencies_;
  std::function<void()> onComplete_;
  QPointer<QWidget> window_;
  // Lets the content's callbacks know whether the controller is still there.
  std::shared_ptr<OnboardingWindowController*> self_;
};

}  // namespace murmurel
