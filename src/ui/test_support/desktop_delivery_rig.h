#pragma once

// The result delivery as the application puts it together on the private desktop of
// scripts/with-desktop, for the system tests that paste into another application: Qt's
// clipboard, the focused field through the accessibility bus, Ctrl+V through XTest, the
// clipboard's restore delay on a clock the test moves, and optionally the learning from
// the user's corrections and the history. The test thread plays the main thread through
// the test's QtMainExecutor.
//
// Besides, the text field application (test_support/text_field_app.cpp) and xclip, to
// act and look from another client of the same desktop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_main_executor.h"

namespace murmurel {
class AtspiTextFieldAccessibility;
class ConfigManager;
class CorrectionLearning;
class HistoryManager;
class KeystrokeSimulator;
class Logger;
class PermissionCheckerProtocol;
class QtClipboard;
class ResultDelivery;
class ThreadSessionScheduler;
class X11FrontmostApplicationSource;
class X11PasteKeystroke;
class X11SyntheticKeyboard;
}  // namespace murmurel

namespace murmurel::testing {

class DesktopDeliveryRig {
 public:
  struct Options {
    Logger* logger = nullptr;  // required; must outlive the rig
    // The main thread, played by the test thread; required, must outlive the rig.
    QtMainExecutor* main = nullptr;
    // Learns from the user's edits of each pasted text, with the debounce and time-out
    // on learnerClock(), into a store in the rig's own folder.
    bool learnCorrections = false;
    // Writes every delivered result into a history in the rig's own folder, in the
    // background as the application does.
    bool keepHistory = false;
  };

  // Why the rig cannot run here (no private desktop, no xclip); nullopt when it can.
  static std::optional<std::string> unavailableReason();

  explicit DesktopDeliveryRig(Options options);
  ~DesktopDeliveryRig();
  DesktopDeliveryRig(const DesktopDeliveryRig&) = delete;
  DesktopDeliveryRig& operator=(const DesktopDeliveryRig&) = delete;

  // Takes the delivery down, in this order: the learners are stopped and waited for,
  // the delivery goes (a paste still waiting for its restore ends nothing and restores
  // nothing), then the keystrokes, the history's writers and the desktop's clients.
  // Once is enough; the destructor calls it too.
  void stop();

  ResultDelivery& delivery() { return *delivery_; }
  QtClipboard& clipboard() { return *clipboard_; }
  AtspiTextFieldAccessibility& accessibility() { return *accessibility_; }
  // The user at the keyboard.
  XTestTypist& typist() { return *typist_; }
  // With learnCorrections only.
  CorrectionLearning& learning() { return *learning_; }
  ConfigManager& store() { return *store_; }
  ManualClock& learnerClock() { return learnerClock_; }
  // With keepHistory only.
  HistoryManager& history() { return *history_; }

  // Lets the clipboard's restore delay pass: the user's clipboard comes back through
  // the main thread.
  void letRestoreDelayPass();

  // Waits, running the main thread meanwhile, until `done` holds.
  bool runUntil(const std::function<bool()>& done) { return options_.main->runUntil(done); }

  // The text field application with `arguments`, once it has said it is ready and the
  // accessibility bus shows its field focused; a clipboard owner (--clipboard) is only
  // waited for until it owns the clipboard.
  std::unique_ptr<DesktopChild> startTextField(std::vector<std::string> arguments = {});
  // Whether the application's field comes to read `text` (after its last change).
  bool fieldSays(DesktopChild& app, const std::string& text);

  // What xclip reads from the clipboard for the format `target`; nullopt when the
  // format is not offered.
  std::optional<std::string> xclipRead(const std::string& target);
  // xclip taking the clipboard with `text`, as the user copying something; it serves it
  // until it is gone.
  std::unique_ptr<DesktopChild> xclipCopy(const std::string& text);

 private:
  Options options_;
  std::string xclip_;
  TempDir folder_;
  // The clipboard's restore delay.
  ManualClock restoreClock_;
  ManualSessionScheduler restoreScheduler_{restoreClock_};
  ManualClock learnerClock_;
  std::unique_ptr<QtClipboard> clipboard_;  // after the test program's Qt application
  std::unique_ptr<PermissionCheckerProtocol> permissions_;  // the user has let us paste
  std::unique_ptr<X11FrontmostApplicationSource> frontmost_;
  std::unique_ptr<AtspiTextFieldAccessibility> accessibility_;
  std::unique_ptr<X11SyntheticKeyboard> keyboard_;
  std::unique_ptr<X11PasteKeystroke> paste_;
  std::unique_ptr<XTestTypist> typist_;
  std::unique_ptr<KeystrokeSimulator> keystrokes_;
  std::unique_ptr<ConfigManager> store_;
  std::unique_ptr<CorrectionLearning> learning_;
  MonotonicClock historyClock_;
  std::unique_ptr<ThreadSessionScheduler> historyWriters_;
  std::unique_ptr<HistoryManager> history_;
  std::unique_ptr<ResultDelivery> delivery_;
};

}  // namespace murmurel::testing
