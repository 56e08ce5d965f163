#pragma once

// The result delivery as the application assembles it, on the private desktop of
// scripts/with-desktop, for the system tests that paste into another application: the
// application's assembly over an environment of the rig's own (a private folder, the
// test's logger and main thread, one manual monotonic clock that moves only when the
// test says, driving the clipboard's restore delay and the learners' quiet period and
// time-out), with Qt's clipboard and primary selection; the focused field through the
// accessibility bus, the paste keys through XTest, the learning from the user's
// corrections and the history, all as the product wires them. The test thread plays the
// main thread through the test's QtMainExecutor.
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
#include "session/frontmost_application.h"
#include "testing/temp_home.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_main_executor.h"

namespace murmurel {
class ApplicationAssembly;
class AtspiTextFieldAccessibility;
class ConfigManager;
class CorrectionLearning;
class HistoryManager;
class Logger;
class PermissionCheckerProtocol;
class QtClipboard;
class ResultDelivery;
class UserDefaults;
struct Environment;
}  // namespace murmurel

namespace murmurel::testing {

class RecordingLifecycle;

class DesktopDeliveryRig {
 public:
  struct Options {
    Logger* logger = nullptr;  // required; must outlive the rig
    // The main thread, played by the test thread; required, must outlive the rig.
    QtMainExecutor* main = nullptr;
  };

  // Why the rig cannot run here (no private desktop, no xclip); nullopt when it can.
  static std::optional<std::string> unavailableReason();

  explicit DesktopDeliveryRig(Options options);
  ~DesktopDeliveryRig();
  DesktopDeliveryRig(const DesktopDeliveryRig&) = delete;
  DesktopDeliveryRig& operator=(const DesktopDeliveryRig&) = delete;

  // Takes the assembly down as the application does (a paste still waiting for its
  // restore puts the user's clipboard and primary selection back at once and ends
  // nothing; the learners stopped and waited for, the delivery gone, the history
  // written), then the desktop's clients. Once is enough; the destructor calls it too.
  void stop();

  ApplicationAssembly& assembly() { return *assembly_; }
  ResultDelivery& delivery();
  QtClipboard& clipboard() { return *clipboard_; }
  QtClipboard& primarySelection() { return *primarySelection_; }
  AtspiTextFieldAccessibility& accessibility();
  // The user at the keyboard.
  XTestTypist& typist() { return *typist_; }
  CorrectionLearning& learning();
  ConfigManager& store();
  // The learners' quiet period and time-out, and the clipboard's restore delay.
  ManualClock& learnerClock() { return monotonicClock_; }
  HistoryManager& history();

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

  // What xclip reads from the clipboard (or the selection named, "primary") for the
  // format `target`; nullopt when the format is not offered.
  std::optional<std::string> xclipRead(const std::string& target, const std::string& selection = "clipboard");
  // xclip taking the clipboard (or the selection named) with `text`, as the user copying
  // or selecting something; it serves it until someone else takes the selection.
  std::unique_ptr<DesktopChild> xclipCopy(const std::string& text, const std::string& selection = "clipboard");

  // The application in front, as the delivery sees it.
  std::optional<FrontmostApplication> frontApplication();

 private:
  Options options_;
  std::string xclip_;
  TempDir folder_;
  ManualClock monotonicClock_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<Environment> environment_;
  std::unique_ptr<QtClipboard> clipboard_;  // after the test program's Qt application
  std::unique_ptr<QtClipboard> primarySelection_;
  std::unique_ptr<PermissionCheckerProtocol> permissions_;  // the user has let us paste
  std::unique_ptr<RecordingLifecycle> lifecycle_;
  std::unique_ptr<XTestTypist> typist_;
  std::unique_ptr<ApplicationAssembly> assembly_;
};

}  // namespace murmurel::testing
