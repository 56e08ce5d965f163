/*
 * Implements the setup window's flow bookkeeping. show records the page before delegating the
 * drawing. dismiss and a reported close both take the one-shot completion and launch continuation
 * before running them, so each runs at most once per flow.
 */
#include "application/setup_window_controller.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

namespace murmurel {

std::string_view toString(OnboardingPage page) {
  switch (page) {
    case OnboardingPage::permissions: return "permissions";
    case OnboardingPage::hotkeyTutorial: return "hotkeyTutorial";
    case OnboardingPage::modelDownload: return "modelDownload";
    case OnboardingPage::unsupported: return "unsupported";
    case OnboardingPage::troubleshoot: return "troubleshoot";
    case OnboardingPage::insufficientRAM: return "insufficientRAM";
  }
  // Reached only for a value outside the enumerators.
  return "permissions";
}

SetupWindowController::~SetupWindowController() = default;

void SetupWindowController::show(OnboardingPage page) {
  shownPage_ = page;
  showPage(page);
}

void SetupWindowController::dismiss() {
  // Taken before the window closes, so that a close reported back finds nothing left.
  const bool wasShown = shownPage_.has_value();
  std::function<void()> completion = std::exchange(onComplete, nullptr);
  std::function<void()> continuation = std::exchange(launchContinuation_, nullptr);
  // Cleared before closeWindow, so a close reported back leaves isShown false.
  shownPage_.reset();
  if (wasShown) closeWindow();
  // The completion runs before the continuation. Both were cleared already, so a completion that
  // shows the window again and sets new callbacks starts a fresh flow that this call does not
  // consume.
  if (completion) completion();
  if (continuation) continuation();
}

void SetupWindowController::setLaunchContinuation(std::function<void()> continuation) {
  launchContinuation_ = std::move(continuation);
}

void SetupWindowController::windowClosed() {
  // The window is already closed, so closeWindow is not called; only the page is forgotten.
  shownPage_.reset();
  endFlow();
}

void SetupWindowController::endFlow() {
  std::function<void()> completion = std::exchange(onComplete, nullptr);
  std::function<void()> continuation = std::exchange(launchContinuation_, nullptr);
  if (completion) completion();
  if (continuation) continuation();
}

void LoggingSetupWindowController::showPage(OnboardingPage page) {
  logger_.info(Logger::Component::app, "Setup window page requested", nlohmann::json{{"page", toString(page)}});
}

// Nothing was drawn, so there is nothing to close.
void LoggingSetupWindowController::closeWindow() {}

}  // namespace murmurel
