/*
 * Connects the status menu to the running application. AssemblyStatusMenuSource builds a fresh
 * StatusMenuState from the session's fields and the last published result on each call, and passes
 * change observation straight to the assembly. It reads recent history on a background executor of
 * its own and hands the entries back through the main executor. makeStatusMenuActions turns the
 * shell's actions, its setup window and the session into the menu's callbacks. Those callbacks
 * hold pointers or references, so the shell, the setup window and the session must outlive the
 * returned actions.
 */
#include "ui/status_menu/status_menu_wiring.h"

#include "application/application_assembly.h"
#include "application/setup_window_controller.h"
#include "base/background_executor.h"
#include "base/main_executor.h"
#include "diagnostics/environment.h"
#include "session/app_state.h"
#include "session/hotkey_display_names.h"
#include "session/result_delivery.h"
#include "ui/shell/shell_actions.h"

namespace murmurel {

// History reads get their own executor on the environment's task pool, so a slow read never holds
// up the main thread.
AssemblyStatusMenuSource::AssemblyStatusMenuSource(ApplicationAssembly& assembly, MainExecutor& main)
    : assembly_(assembly), main_(main), reads_(std::make_unique<BackgroundExecutor>(assembly.environment().taskPool, "status-history")) {}

// Blocks until any read under way finishes, because that task uses the assembly and the main
// executor. The callback it posts captures neither this source nor its members.
AssemblyStatusMenuSource::~AssemblyStatusMenuSource() { reads_->waitUntilIdle(); }

// Nothing is cached: every call copies the current values, so the menu sees a change only by
// calling again, for example after observe's notification.
StatusMenuState AssemblyStatusMenuSource::state() const {
  const AppState& session = assembly_.session();
  const PublishedResult& last = assembly_.lastResult();
  StatusMenuState s;
  s.hasMicrophonePermission = session.hasMicrophonePermission();
  s.hasAccessibilityPermission = session.hasAccessibilityPermission();
  s.state = session.state();
  s.lifecycle = session.localModelLifecycleState();
  s.statusMessage = session.localModelStatusMessage();
  s.failureExplanation = session.localModelFailureExplanation();
  s.speechRecognitionPhase = session.speechRecognitionPhase();
  s.llmPhase = session.llmPhase();
  s.lastTranscription = last.lastTranscription;
  s.lastLLMBypassed = last.lastLLMBypassed;
  // Looked up in the user defaults on each call, so a changed hold key shows without rebuilding
  // the source.
  s.holdKeyName = holdKeyDisplayName(assembly_.environment().userDefaults);
  return s;
}

void AssemblyStatusMenuSource::loadRecentEntries(std::size_t count,
                                                 std::function<void(std::vector<HistoryEntry>)> done) {
  // The task captures these pointers rather than this. It then needs only the assembly and
  // executor, which must outlive the source and which the destructor's wait keeps in use no longer
  // than the source.
  ApplicationAssembly* assembly = &assembly_;
  MainExecutor* main = &main_;
  reads_->start([assembly, main, count, done = std::move(done)]() mutable {
    // The entry of the dictation that just ended may still be on its way in.
    assembly->waitForHistoryWrites();
    std::vector<HistoryEntry> entries = assembly->history().getRecentEntries(count);
    // done always runs on the main thread, never on the reader, so it may update widgets directly.
    main->post([done = std::move(done), entries = std::move(entries)]() mutable { done(std::move(entries)); });
  });
}

// The returned function comes straight from the assembly; the source keeps no observer state of
// its own.
std::function<void()> AssemblyStatusMenuSource::observe(std::function<void()> changed) {
  return assembly_.observeSessionChanges(std::move(changed));
}

StatusMenuActions makeStatusMenuActions(const ShellActions& shell, AppState& session,
                                        std::function<void()> openIssueReport) {
  StatusMenuActions actions;
  const ShellActions* shellActions = &shell;
  // The setup window is read once, here, unlike the shell's other actions. A window set on the
  // shell later is not seen, and a null one turns both setup actions into no-ops.
  SetupWindowController* setup = shell.setupWindow;
  actions.openModelRepair = [setup] {
    if (setup != nullptr) setup->show(OnboardingPage::modelDownload);
  };
  actions.openPermissionsSetup = [setup](std::function<void()> onComplete) {
    if (setup == nullptr) return;
    // This replaces any earlier onComplete on the shared setup window, so only the latest
    // permissions request is called back.
    setup->onComplete = std::move(onComplete);
    setup->show(OnboardingPage::permissions);
  };
  // session is held by reference and must outlive the returned actions.
  actions.setPermissionFlags = [&session](bool microphone, bool accessibility) {
    session.setHasMicrophonePermission(microphone);
    session.setHasAccessibilityPermission(accessibility);
  };
  actions.openIssueReport = std::move(openIssueReport);
  // Read when used: the shell fills its actions in after the menu is made.
  actions.openSettings = [shellActions] {
    if (shellActions->openSettings) shellActions->openSettings();
  };
  actions.checkForUpdates = [shellActions] {
    if (shellActions->checkForUpdates) shellActions->checkForUpdates();
  };
  actions.quit = [shellActions] {
    if (shellActions->quit) shellActions->quit(QuitRequest::menu);
  };
  return actions;
}

}  // namespace murmurel
