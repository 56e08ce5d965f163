/*
 * Drives DiagnosticsSettingsView with stub services from the fixture: a flags value the tests
 * change, a LogSubmitter with or without an endpoint, the standard file system on a temporary
 * folder, and an openPath that records each path. shownView shows the tab and runs the posted
 * events so the deferred status read completes; the tests then find controls by accessible name,
 * click them and read labels. The cases cover the status rows, the consent sheet's reset, a build
 * without an endpoint, clearing with an entry that fails, and opening the log only when it is a
 * regular file.
 */
#include "ui/settings/diagnostics_settings_view.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/log_submitter.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/kit/symbol_icons.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

class DiagnosticsSettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // A submitter of a build with a log endpoint, or (empty) of one without.
  void useSubmitter(std::string apiURL) {
    LogSubmitter::Options options;
    options.services.mainExecutor = std::make_shared<ManualMainExecutor>();
    // An empty URL is how these tests model a build without a log endpoint.
    options.apiURL = std::move(apiURL);
    options.appSupportFolder = temp.path() / "support";
    options.gathering = {folder};
    submitter = std::make_unique<LogSubmitter>(log.logger(), FileSystem::standard(), TaskPool::shared(), collector,
                                               clock, options);
  }

  DiagnosticsSettingsServices services() {
    DiagnosticsSettingsServices s;
    // The lambda reads flags when it is called, so changing flags before "Refresh" changes what
    // the next read returns.
    s.serviceFlags = [this] { return flags; };
    // Stays null when useSubmitter was not called, which makes uploadsConfigured false.
    s.logSubmitter = submitter.get();
    s.fileSystem = &FileSystem::standard();
    s.supportLogFolder = folder;
    s.openPath = [this](const fs::path& path) { opened.push_back(path); };
    return s;
  }

  // The tab on screen with its first status read.
  std::unique_ptr<DiagnosticsSettingsView> shownView() {
    auto view = std::make_unique<DiagnosticsSettingsView>(services());
    view->resize(500, 450);
    view->show();
    // The read is posted with zero delay, so before the events are processed the view is still
    // loading and "Checking status..." is on screen.
    EXPECT_TRUE(view->isLoadingStatus());
    EXPECT_NE(testing::findControl<QLabel>(*view, "Checking status..."), nullptr);
    testing::processPostedEvents();
    EXPECT_FALSE(view->isLoadingStatus());
    return view;
  }

  // Presses "Clear Logs" and answers the alert's text.
  std::string clearLogs(DiagnosticsSettingsView& view) {
    testing::findControl<QPushButton>(view, "Clear Logs")->click();
    auto* alert = testing::findControl<QMessageBox>(view, "Logs");
    EXPECT_TRUE(alert != nullptr && alert->isVisible());
    // Returns "<no alert>" when no alert box was found, so a failing expectation still leaves a
    // readable text.
    const std::string text = alert != nullptr ? alert->text().toStdString() : "<no alert>";
    if (alert != nullptr) testing::findControl<QPushButton>(*alert, "OK")->click();
    return text;
  }

  testing::TempDir temp;
  fs::path folder = temp.path() / "logs";
  testing::TestLog log;
  ManualClock clock;
  CrashReportCollector collector{log.logger(), {{}, "", CrashReportCollector::kMaxSummaryCharacters}};
  std::unique_ptr<LogSubmitter> submitter;
  DiagnosticsServiceFlags flags;
  std::vector<fs::path> opened;
};

TEST_F(DiagnosticsSettingsViewTest, TheStatusRowsNameTheEnginesThatRunAndNoLanguageModel) {
  struct Case {
    const char* name;
    DiagnosticsServiceFlags flags;
    const char* speechState;
    const char* speechDetail;  // "<none>": no detail shown
    const char* polishState;
    const char* polishDetail;
  };
  // Each case builds a fresh view, so one case's rows never carry into the next.
  const std::vector<Case> cases = {
      {"nothing loaded", {false, false}, "Not loaded", "<none>", "Not loaded", "<none>"},
      {"polish unavailable", {true, false}, "Ready", "Whisper", "Not loaded", "<none>"},
      {"both ready", {true, true}, "Ready", "Whisper", "Ready", "Rule-based"},
  };
  // Whatever the polish runtime is set to, the worker polishes by rules.
  ::setenv("MURMUREL_POLISH_RUNTIME", "mlx", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags = c.flags;
    auto view = shownView();
    EXPECT_EQ(testing::labelText(*view, "Speech Model state"), c.speechState);
    EXPECT_EQ(testing::labelText(*view, "Speech Model detail"), c.speechDetail);
    EXPECT_EQ(testing::labelText(*view, "Text Polish state"), c.polishState);
    EXPECT_EQ(testing::labelText(*view, "Text Polish detail"), c.polishDetail);
    auto* symbol = testing::findControl<SymbolImageView>(*view, "Speech Model symbol");
    ASSERT_NE(symbol, nullptr);
    // The symbol follows the speech flag: a check mark when loaded, a cross otherwise.
    EXPECT_EQ(symbol->symbol(), c.flags.whisperLoaded ? "checkmark.circle.fill" : "xmark.circle.fill");
    // The pinned polish model is kept, and the tab says it is not what polishes.
    EXPECT_EQ(testing::labelText(*view, "Polish model note"),
              "Text polish follows rules on this system. The polish model is downloaded and verified with the "
              "others, but it is not used.");
    for (QLabel* label : view->findChildren<QLabel*>()) {
      // Case-insensitive this time, so "Mlx" or "LITERT" in any label would also fail.
      for (const char* claim : {"LLM", "gemma", "litert", "mlx"}) {
        EXPECT_FALSE(label->text().contains(QString::fromUtf8(claim), Qt::CaseInsensitive)) << label->text().toStdString();
      }
    }
  }
  ::unsetenv("MURMUREL_POLISH_RUNTIME");

  // A refresh reads the flags again.
  flags = {true, true};
  // Shows the view with both flags true, then turns speech off; only the Refresh click and its
  // posted event can make the row read "Not loaded".
  auto view = shownView();
  flags = {false, true};
  testing::findControl<QPushButton>(*view, "Refresh")->click();
  testing::processPostedEvents();
  EXPECT_EQ(testing::labelText(*view, "Speech Model state"), "Not loaded");
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*view), "settings-diagnostics").isEmpty());
}

TEST_F(DiagnosticsSettingsViewTest, TheConsentSheetStartsUntickedAndSendStaysDisabledUntilTicked) {
  useSubmitter("https://logs.example.org/api/logs");
  auto view = shownView();
  // With an endpoint, the "not configured" note is never added.
  EXPECT_EQ(testing::findControl<QLabel>(*view, "Log upload unavailable"), nullptr);
  auto* sendAll = testing::findControl<QPushButton>(*view, "Send All Logs (24h)");
  ASSERT_NE(sendAll, nullptr);
  sendAll->click();
  auto* sheet = testing::findControl<SendLogsConsentView>(*view, "Send Diagnostic Logs");
  ASSERT_TRUE(sheet != nullptr && sheet->isVisible());
  auto* consent = testing::findControl<QCheckBox>(*sheet, "I consent to sending this data");
  auto* send = testing::findControl<QPushButton>(*sheet, "Send Logs");
  ASSERT_TRUE(consent != nullptr && send != nullptr);
  EXPECT_FALSE(consent->isChecked());
  EXPECT_FALSE(send->isEnabled());
  consent->click();
  EXPECT_TRUE(send->isEnabled());
  sheet->resize(sheet->sizeHint());
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*sheet), "settings-diagnostics-consent").isEmpty());

  // Closed without sending (the system's own dismissal) and opened again: unticked.
  sheet->reject();
  // reject() leaves the tick in place; only Cancel or the next showing clears it.
  EXPECT_TRUE(consent->isChecked()) << "the choice stays until the sheet shows again";
  sendAll->click();
  // Showing the sheet again runs showEvent, which clears the tick and so disables "Send Logs".
  EXPECT_FALSE(consent->isChecked());
  EXPECT_FALSE(send->isEnabled());
  testing::findControl<QPushButton>(*sheet, "Cancel")->click();
  EXPECT_FALSE(sheet->isVisible());
  // Cancel closes the sheet without calling onSend, so no submission starts.
  EXPECT_FALSE(view->isSubmittingLogs());
}

TEST_F(DiagnosticsSettingsViewTest, ABuildWithoutALogEndpointSaysSoBesideADisabledSendButton) {
  useSubmitter("");
  auto view = shownView();
  auto* sendAll = testing::findControl<QPushButton>(*view, "Send All Logs (24h)");
  ASSERT_NE(sendAll, nullptr);
  EXPECT_FALSE(sendAll->isEnabled());
  EXPECT_EQ(testing::labelText(*view, "Log upload unavailable"), "Log upload is not configured in this build.");
  // The button is disabled, and its handler checks uploadsConfigured as well, so the sheet stays
  // closed.
  sendAll->click();
  auto* sheet = testing::findControl<SendLogsConsentView>(*view, "Send Diagnostic Logs");
  EXPECT_TRUE(sheet == nullptr || !sheet->isVisible()) << "the consent sheet opened for an upload that cannot go";
  // Clearing the logs does not change that.
  EXPECT_EQ(clearLogs(*view), "Logs cleared");
  EXPECT_FALSE(sendAll->isEnabled());
  // Scrolls the note into view so the screenshot shows it.
  view->scrollArea().ensureWidgetVisible(testing::findControl<QLabel>(*view, "Log upload unavailable"));
  testing::processPostedEvents();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*view), "settings-diagnostics-no-endpoint").isEmpty());
}

TEST_F(DiagnosticsSettingsViewTest, ClearLogsEmptiesTheLogAndNamesWhatItCouldNotClear) {
  auto view = shownView();
  // No folder: cleared, and nothing made.
  EXPECT_EQ(clearLogs(*view), "Logs cleared");
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder);
  testing::writeFile(folder / "app.log", "{\"msg\":\"a\"}\n");
  EXPECT_EQ(clearLogs(*view), "Logs cleared");
  // The log is emptied, not deleted.
  EXPECT_EQ(testing::readFile(folder / "app.log"), "");

  // A folder where a backup belongs cannot be emptied.
  testing::writeFile(folder / "app.log", "{\"msg\":\"b\"}\n");
  // A directory at a backup's name cannot be emptied, so it is the only name reported, while the
  // files around it are still emptied.
  fs::create_directories(folder / "app.log.1");
  testing::writeFile(folder / "app.log.1" / "kept", "x");
  testing::writeFile(folder / "app.log.2", "{\"msg\":\"c\"}\n");
  EXPECT_EQ(clearLogs(*view), "Failed to clear: app.log.1");
  EXPECT_EQ(testing::readFile(folder / "app.log"), "");
  EXPECT_EQ(testing::readFile(folder / "app.log.2"), "");
}

TEST_F(DiagnosticsSettingsViewTest, TheLogOpensInTheDefaultViewerOnlyWhenItIsAFile) {
  auto view = shownView();
  auto* openLog = testing::findControl<QPushButton>(*view, "Open Log File");
  ASSERT_NE(openLog, nullptr);
  openLog->click();
  EXPECT_TRUE(opened.empty()) << "a missing log opens nothing";

  fs::create_directories(folder);
  // symlink_status sees the link itself whether or not its target exists, so writing the target
  // after creating the link changes nothing.
  fs::create_symlink(temp.path() / "elsewhere.txt", folder / "app.log");
  testing::writeFile(temp.path() / "elsewhere.txt", "x");
  openLog->click();
  EXPECT_TRUE(opened.empty()) << "a link is not followed";

  fs::remove(folder / "app.log");
  testing::writeFile(folder / "app.log", "{}\n");
  openLog->click();
  testing::findControl<QPushButton>(*view, "Open Logs Folder")->click();
  // The folder button opens the folder itself, and both paths are recorded in click order.
  EXPECT_EQ(opened, (std::vector<fs::path>{folder / "app.log", folder}));
}

}  // namespace
}  // namespace murmurel
