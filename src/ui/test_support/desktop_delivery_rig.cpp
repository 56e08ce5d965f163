#include "ui/test_support/desktop_delivery_rig.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/app_state_adapters.h"
#include "session/config_manager.h"
#include "session/correction_learner.h"
#include "session/history_manager.h"
#include "session/keystroke_simulator.h"
#include "session/permission_checker.h"
#include "session/result_delivery.h"
#include "testing/executables.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel::testing {
namespace {

// The user has let the application paste.
class TrustedPermissions final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
  AccessibilityTrust accessibilityTrust(bool) override { return {true, ""}; }
  bool canCreateEventTap() override { return true; }
};

}  // namespace

std::optional<std::string> DesktopDeliveryRig::unavailableReason() {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    return "needs the private desktop of scripts/with-desktop (DISPLAY, AT_SPI_BUS_ADDRESS)";
  }
  if (!executableOnPath("xclip")) return "xclip is not installed (scripts/bootstrap installs it)";
  return std::nullopt;
}

DesktopDeliveryRig::DesktopDeliveryRig(Options options) : options_(options) {
  if (options_.logger == nullptr || options_.main == nullptr) {
    throw std::invalid_argument("DesktopDeliveryRig needs a logger and a main thread");
  }
  if (auto reason = unavailableReason()) throw std::runtime_error(*reason);
  Logger& logger = *options_.logger;
  xclip_ = *executableOnPath("xclip");
  ensureQtApplication();
  clipboard_ = std::make_unique<QtClipboard>();
  permissions_ = std::make_unique<TrustedPermissions>();

  frontmost_ = std::make_unique<X11FrontmostApplicationSource>(
      logger, X11FrontmostApplicationSource::Options{{}, std::chrono::milliseconds(1000)});
  accessibility_ = std::make_unique<AtspiTextFieldAccessibility>(frontmost_.get());
  keyboard_ = std::make_unique<X11SyntheticKeyboard>(std::getenv("DISPLAY"));
  paste_ = std::make_unique<X11PasteKeystroke>(*keyboard_);
  typist_ = std::make_unique<XTestTypist>(std::getenv("DISPLAY"));
  keystrokes_ = std::make_unique<KeystrokeSimulator>(
      logger, KeystrokeSimulator::Collaborators{clipboard_.get(), paste_.get(), permissions_.get(), &restoreScheduler_,
                                                options_.main});

  ResultDelivery::Collaborators c;
  c.keystrokes = keystrokes_.get();
  c.accessibility = accessibility_.get();
  c.clipboard = clipboard_.get();
  if (options_.learnCorrections) {
    store_ = std::make_unique<ConfigManager>(FileSystem::standard(), WallClock::instance(), logger,
                                             ConfigManager::Options{folder_.path()});
    learning_ = std::make_unique<CorrectionLearning>(logger, TaskPool::shared(), learnerClock_, WallClock::instance(),
                                                     CorrectionLearning::Options{accessibility_.get(), store_.get()});
    c.startCorrectionLearning = [learning = learning_.get()](std::string text,
                                                            std::shared_ptr<AccessibleTextField> field,
                                                            std::int64_t offset) {
      learning->start(std::move(text), std::move(field), offset);
    };
  }
  if (options_.keepHistory) {
    historyWriters_ = std::make_unique<ThreadSessionScheduler>(TaskPool::shared(), historyClock_);
    history_ = std::make_unique<HistoryManager>(FileSystem::standard(), WallClock::instance(), logger,
                                                HistoryManager::Options{folder_.path()});
    c.addHistoryEntry = [writers = historyWriters_.get(), history = history_.get()](const ProcessingResult& result) {
      writers->runInBackground([history, result](std::stop_token) {
        history->addEntry(result.text, result.rawText, result.language, result.llmPolished);
      });
    };
  }
  delivery_ = std::make_unique<ResultDelivery>(logger, std::move(c));
  // Nothing of an earlier test's clipboard.
  clipboard_->setContents({});
}

DesktopDeliveryRig::~DesktopDeliveryRig() { stop(); }

void DesktopDeliveryRig::stop() {
  learning_.reset();  // stops every learner and waits for its queue
  // A paste still waiting for its restore ends nothing once the delivery is gone; its
  // timer goes with the keystrokes and never fires.
  delivery_.reset();
  keystrokes_.reset();
  paste_.reset();
  keyboard_.reset();
  typist_.reset();
  historyWriters_.reset();  // waits for the history's writes
  accessibility_.reset();
  frontmost_.reset();
}

void DesktopDeliveryRig::letRestoreDelayPass() { restoreScheduler_.advance(KeystrokeSimulator::kRestoreDelay); }

std::unique_ptr<DesktopChild> DesktopDeliveryRig::startTextField(std::vector<std::string> arguments) {
  const bool clipboardOwner = std::find(arguments.begin(), arguments.end(), "--clipboard") != arguments.end();
  arguments.insert(arguments.begin(), MURMUREL_TEXT_FIELD_APP);
  auto app = std::make_unique<DesktopChild>(arguments);
  EXPECT_TRUE(app->started());
  if (clipboardOwner) {
    EXPECT_TRUE(runUntil([&] { return app->said("owner"); })) << app->output();
    return app;
  }
  EXPECT_TRUE(runUntil([&] { return app->said("ready"); })) << app->output();
  // The accessibility bus learns of the focus on its own time.
  EXPECT_TRUE(runUntil([&] {
    const auto field = accessibility_->focusedTextField();
    return field && field->processId() == app->pid();
  }));
  return app;
}

bool DesktopDeliveryRig::fieldSays(DesktopChild& app, const std::string& text) {
  return runUntil([&] { return app.lastText() == text; });
}

std::optional<std::string> DesktopDeliveryRig::xclipRead(const std::string& target) {
  DesktopChild reader({xclip_, "-o", "-selection", "clipboard", "-t", target});
  if (!runUntil([&] { return reader.exited(); }) || reader.status() != 0) return std::nullopt;
  return reader.output();
}

std::unique_ptr<DesktopChild> DesktopDeliveryRig::xclipCopy(const std::string& text) {
  return std::make_unique<DesktopChild>(std::vector<std::string>{xclip_, "-quiet", "-i", "-selection", "clipboard"},
                                        text, false);
}

}  // namespace murmurel::testing
