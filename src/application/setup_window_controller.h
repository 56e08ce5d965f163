#pragma once

// The one setup window through which every detour of the start-up and of the menus
// goes: the caller sets its completion, then shows a page; the flow ends when a page
// finishes it or the user closes the window, and the completion runs once then.
//
// The bookkeeping of the completions lives here, free of Qt; the real window (Qt) is a
// subclass that draws the pages and tells this class when the user closed it.

#include <functional>
#include <optional>
#include <string_view>

namespace murmurel {

class Logger;

enum class OnboardingPage { permissions, hotkeyTutorial, modelDownload, unsupported, troubleshoot, insufficientRAM };

std::string_view toString(OnboardingPage page);

class SetupWindowController {
 public:
  virtual ~SetupWindowController();

  // Shows the window at `page`, opening it when it is closed and replacing the page of
  // an open one. Leaves the completions as they are.
  void show(OnboardingPage page);
  // Ends the flow: closes the window, then runs the completions once.
  void dismiss();

  // What the caller wants done when the flow ends: one-shot, taken and cleared before
  // it runs, and replaced by the next caller that sets one (only the last one runs).
  std::function<void()> onComplete;

  // The launch's own continuation (the model gate waiting for its page, the permission
  // gate waiting for its page): kept apart from onComplete, so that a menu that opens
  // the window meanwhile and sets a completion of its own cannot drop the launch's next
  // step. One-shot like onComplete; runs after it when the flow ends.
  void setLaunchContinuation(std::function<void()> continuation);
  bool hasLaunchContinuation() const { return static_cast<bool>(launchContinuation_); }

  bool isShown() const { return shownPage_.has_value(); }
  std::optional<OnboardingPage> shownPage() const { return shownPage_; }

 protected:
  // Draws `page` in the window, opening and raising it when needed.
  virtual void showPage(OnboardingPage page) = 0;
  // Closes the window without reporting it back through windowClosed().
  virtual void closeWindow() = 0;
  // The subclass calls this when the user closed the window.
  void windowClosed();

 private:
  void endFlow();

  std::optional<OnboardingPage> shownPage_;
  std::function<void()> launchContinuation_;
};

// Stands in for the setup window until it is built: logs each page it would show and
// ends the flow only when told to.
class LoggingSetupWindowController final : public SetupWindowController {
 public:
  // Logs to `logger`, which must outlive it.
  explicit LoggingSetupWindowController(Logger& logger) : logger_(logger) {}

  // As if the user closed the window.
  void close() { windowClosed(); }

 protected:
  void showPage(OnboardingPage page) override;
  void closeWindow() override;

 private:
  Logger& logger_;
};

}  // namespace murmurel
