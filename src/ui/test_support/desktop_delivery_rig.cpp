/*
 * Builds the application's real assembly for the desktop system tests and gives the tests handles
 * into its parts. The constructor first checks for the private desktop and xclip. It then makes
 * the Qt clipboard and primary selection, a permission checker that grants paste trust, a
 * recording model lifecycle and an XTest typist. It points every application folder into the rig's
 * temporary folder and joins these with the test's logger and main executor into an Environment.
 * The helpers start the text field application and xclip as child processes and wait through the
 * main executor, so posted work keeps running while a test waits.
 */
#include "ui/test_support/desktop_delivery_rig.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "application/application_assembly.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "base/user_defaults.h"
#include "diagnostics/environment.h"
#include "dictation/test_support/dictation_test_support.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "session/app_state.h"
#include "session/correction_learner.h"
#include "session/keystroke_simulator.h"
#include "session/permission_checker.h"
#include "testing/executables.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel::testing {
namespace {

// The user has let the application paste.
class TrustedPermissions final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
  // Grants trust with an empty message, whatever the argument asks.
  AccessibilityTrust accessibilityTrust(bool) override { return {true, ""}; }
  bool canCreateEventTap() override { return true; }
};

}  // namespace

// Both variables must be set; the message names the script that provides them, so the caller can
// report how to get a suitable desktop.
std::optional<std::string> DesktopDeliveryRig::unavailableReason() {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    return "needs the private desktop of scripts/with-desktop (DISPLAY, AT_SPI_BUS_ADDRESS)";
  }
  if (!executableOnPath("xclip")) return "xclip is not installed (scripts/bootstrap installs it)";
  return std::nullopt;
}

// Both pointers are checked first because the Environment below is built by dereferencing them.
DesktopDeliveryRig::DesktopDeliveryRig(Options options) : options_(options) {
  if (options_.logger == nullptr || options_.main == nullptr) {
    throw std::invalid_argument("DesktopDeliveryRig needs a logger and a main thread");
  }
  // Throws rather than building half a rig; callers can call unavailableReason first and skip
  // instead.
  if (auto reason = unavailableReason()) throw std::runtime_error(*reason);
  xclip_ = *executableOnPath("xclip");
  // The Qt application must exist before the QtClipboard objects are made.
  ensureQtApplication();
  clipboard_ = std::make_unique<QtClipboard>();
  primarySelection_ = std::make_unique<QtClipboard>(QtClipboard::Selection::primary);
  permissions_ = std::make_unique<TrustedPermissions>();
  lifecycle_ = std::make_unique<RecordingLifecycle>();
  // Types on the same display, named by DISPLAY, that the assembly is given through
  // parts.displayName.
  typist_ = std::make_unique<XTestTypist>(std::getenv("DISPLAY"));

  // The application's folders, all in the rig's own.
  AppPaths paths;
  // Every folder lies under the rig's temporary folder, so a test never touches the user's real
  // configuration, data or caches.
  paths.home = folder_.path();
  paths.appSupportFolder = folder_.path() / "data";
  paths.supportLogFolder = folder_.path() / "state";
  paths.cacheFolder = folder_.path() / "cache";
  paths.configFolder = folder_.path() / "config";
  defaults_ = std::make_unique<UserDefaults>(FileSystem::standard(), WallClock::instance(),
                                             paths.configFolder / "defaults.json");
  // The one manual clock fills both monotonic slots, so a single advance moves every delay the
  // assembly times by it; the wall clock stays real.
  environment_ = std::make_unique<Environment>(Environment{FileSystem::standard(), WallClock::instance(),
                                                           monotonicClock_, monotonicClock_, *options_.logger,
                                                           *defaults_, *options_.main, TaskPool::shared(), paths,
                                                           processEnvironmentVariables()});

  ApplicationAssembly::Parts parts;
  parts.modelLifecycle = lifecycle_.get();
  parts.clipboard = clipboard_.get();
  parts.primarySelection = primarySelection_.get();
  parts.permissions = permissions_.get();
  parts.displayName = std::getenv("DISPLAY");
  const char* pulse = std::getenv("PULSE_SERVER");
  // An unset PULSE_SERVER becomes an empty string rather than a null pointer.
  parts.pulseServer = pulse != nullptr ? pulse : "";
  parts.localeId = "en_US";
  assembly_ = std::make_unique<ApplicationAssembly>(*environment_, std::move(parts));
  // Nothing of an earlier test's clipboard or selection.
  clipboard_->setContents({});
  primarySelection_->setContents({});
}

DesktopDeliveryRig::~DesktopDeliveryRig() { stop(); }

// The assembly stops first, then the typist is released. Checking assembly_ and resetting the
// typist keep a second call, such as the destructor's, harmless.
void DesktopDeliveryRig::stop() {
  if (assembly_) assembly_->stop();
  typist_.reset();
}

ResultDelivery& DesktopDeliveryRig::delivery() { return assembly_->delivery(); }
AtspiTextFieldAccessibility& DesktopDeliveryRig::accessibility() { return assembly_->accessibility(); }
CorrectionLearning& DesktopDeliveryRig::learning() { return assembly_->correctionLearning(); }
ConfigManager& DesktopDeliveryRig::store() { return assembly_->vocabularyStore(); }
HistoryManager& DesktopDeliveryRig::history() { return assembly_->history(); }

// Advances the shared clock by exactly the restore delay. The learners' timers run on the same
// clock, so they move by the same amount.
void DesktopDeliveryRig::letRestoreDelayPass() { monotonicClock_.advance(KeystrokeSimulator::kRestoreDelay); }

std::unique_ptr<DesktopChild> DesktopDeliveryRig::startTextField(std::vector<std::string> arguments) {
  // Checked before the program path is put in front. For a clipboard owner only its "owner" line
  // is waited for, not readiness or focus.
  const bool clipboardOwner = std::find(arguments.begin(), arguments.end(), "--clipboard") != arguments.end();
  arguments.insert(arguments.begin(), MURMUREL_TEXT_FIELD_APP);
  auto app = std::make_unique<DesktopChild>(arguments);
  // EXPECT rather than ASSERT: the failure is recorded and the child is still returned for the
  // test to inspect.
  EXPECT_TRUE(app->started());
  if (clipboardOwner) {
    // The child's output so far is attached to the failure.
    EXPECT_TRUE(runUntil([&] { return app->said("owner"); })) << app->output();
    return app;
  }
  EXPECT_TRUE(runUntil([&] { return app->said("ready"); })) << app->output();
  // The accessibility bus learns of the focus on its own time.
  EXPECT_TRUE(runUntil([&] {
    const auto field = accessibility().focusedTextField();
    // Matching by process id makes sure the focused field belongs to this child, not to another
    // client on the desktop.
    return field && field->processId() == app->pid();
  }));
  return app;
}

bool DesktopDeliveryRig::fieldSays(DesktopChild& app, const std::string& text) {
  // lastText is nullopt until a "text:" line arrives, and nullopt never equals text, so the wait
  // goes on until then.
  return runUntil([&] { return app.lastText() == text; });
}

std::optional<std::string> DesktopDeliveryRig::xclipRead(const std::string& target, const std::string& selection) {
  // Each read starts a fresh xclip. A nonzero exit (for example, the target is not offered) or
  // runUntil giving up yields nullopt.
  DesktopChild reader({xclip_, "-o", "-selection", selection, "-t", target});
  if (!runUntil([&] { return reader.exited(); }) || reader.status() != 0) return std::nullopt;
  return reader.output();
}

std::unique_ptr<DesktopChild> DesktopDeliveryRig::xclipCopy(const std::string& text, const std::string& selection) {
  // The input is closed once written, so xclip sees the end of its text. -quiet keeps xclip in the
  // foreground as this child, which the returned object ends when it is destroyed.
  return std::make_unique<DesktopChild>(std::vector<std::string>{xclip_, "-quiet", "-i", "-selection", selection},
                                        text, false);
}

std::optional<FrontmostApplication> DesktopDeliveryRig::frontApplication() {
  return assembly_->frontmostApplications().frontmostApplication();
}

}  // namespace murmurel::testing
