#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/setup_window_controller.h"

namespace murmurel {

class AppCleanupManager;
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
  // Quits and starts again; why it cannot, without quitting.
  std::function<std::optional<std::string>()> restartApp;
  std::function<void()> quitApp;
  std::function<void()> showStorageLocation;
  std::function<void()> checkForUpdates;
  // The troubleshooting page's "Send Logs": opens or raises the issue-report window.
  std::function<void()> openIssueReport;
  // Why no log can be sent (a build without a log endpoint); "Send Logs" is disabled
  // with it. nullopt: logs can be sent.
  std::optional<std::string> logUploadUnavailable;
  // The insufficient-memory page's uninstall; nullptr: its button stays disabled.
  AppCleanupManager* cleanup = nullptr;
  // The installed memory in whole GiB, read when that page is built; empty: the kernel's.
  std::function<std::int64_t()> installedMemoryGiB;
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

// The setup window: opens at the page a caller chooses, one window at most, brought
// forward when shown again with its page replaced, titled "Setup", 420 by 520, closable
// but neither resizable nor minimisable. The completions are the base class's; the user
// closing the window ends the flow like a page does. Lives on the main thread.
class OnboardingWindowController final : public SetupWindowController {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 520;

  // Throws std::invalid_argument when a required dependency is missing.
  explicit OnboardingWindowController(OnboardingDependencies dependencies);
  ~OnboardingWindowController() override;
  OnboardingWindowController(const OnboardingWindowController&) = delete;
  OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

  // The window while it exists.
  QWidget* window() const { return window_; }
  OnboardingContentView* content() const;

 protected:
  void showPage(OnboardingPage page) override;
  void closeWindow() override;

 private:
  class Window;
  // The user closed `window`: drop it and end the flow, unless we closed it ourselves.
  void windowWillClose(QWidget* window);
  OnboardingContentView* makeContent(OnboardingPage page);

  OnboardingDependencies dependencies_;
  QPointer<QWidget> window_;
  // Lets the content's callbacks and the window know whether the controller is there.
  std::shared_ptr<OnboardingWindowController*> self_;
};

}  // namespace murmurel
