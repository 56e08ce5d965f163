#include "ui/settings/diagnostics_settings_view.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_system.h"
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

  DiagnosticsSettingsServices services() {
    DiagnosticsSettingsServices s;
    s.serviceFlags = [this] { return flags; };
    s.fileSystem = &FileSystem::standard();
    s.supportLogFolder = folder;
    s.environment = [this] { return environment; };
    s.openPath = [this](const fs::path& path) { opened.push_back(path); };
    return s;
  }

  // The tab on screen with its first status read.
  std::unique_ptr<DiagnosticsSettingsView> shownView() {
    auto view = std::make_unique<DiagnosticsSettingsView>(services());
    view->resize(500, 450);
    view->show();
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
    const std::string text = alert != nullptr ? alert->text().toStdString() : "<no alert>";
    if (alert != nullptr) testing::findControl<QPushButton>(*alert, "OK")->click();
    return text;
  }

  testing::TempDir temp;
  fs::path folder = temp.path() / "logs";
  DiagnosticsServiceFlags flags;
  EnvironmentMap environment;
  std::vector<fs::path> opened;
};

TEST_F(DiagnosticsSettingsViewTest, TheStatusRowsShowTheModelsAndThePolishModelOnlyWhenLoaded) {
  struct Case {
    const char* name;
    DiagnosticsServiceFlags flags;
    EnvironmentMap environment;
    const char* whisperState;
    const char* llmState;
    const char* llmDetail;  // "<none>": no detail shown
  };
  const std::vector<Case> cases = {
      {"nothing loaded", {false, false}, {}, "Not loaded", "Not loaded", "<none>"},
      {"polish unavailable, mlx chosen", {true, false}, {{"MURMUREL_POLISH_RUNTIME", "mlx"}}, "Ready", "Not loaded",
       "<none>"},
      {"litert by default", {true, true}, {}, "Ready", "Ready", "local-litertlm/gemma4-e2b-litert"},
      {"mlx in any case with blanks", {true, true}, {{"MURMUREL_POLISH_RUNTIME", "\n MlX \t"}}, "Ready", "Ready",
       "mlx-community/gemma-4-e4b-it-4bit"},
      {"unknown runtime", {true, true}, {{"MURMUREL_POLISH_RUNTIME", "other"}}, "Ready", "Ready",
       "local-litertlm/gemma4-e2b-litert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags = c.flags;
    environment = c.environment;
    auto view = shownView();
    EXPECT_EQ(testing::labelText(*view, "Whisper Model state"), c.whisperState);
    EXPECT_EQ(testing::labelText(*view, "Whisper Model detail"), "<none>");
    EXPECT_EQ(testing::labelText(*view, "LLM state"), c.llmState);
    EXPECT_EQ(testing::labelText(*view, "LLM detail"), c.llmDetail);
    auto* symbol = testing::findControl<SymbolImageView>(*view, "Whisper Model symbol");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), c.flags.whisperLoaded ? "checkmark.circle.fill" : "xmark.circle.fill");
  }

  // A refresh reads the flags again.
  flags = {true, true};
  environment = {};
  auto view = shownView();
  flags = {false, true};
  testing::findControl<QPushButton>(*view, "Refresh")->click();
  testing::processPostedEvents();
  EXPECT_EQ(testing::labelText(*view, "Whisper Model state"), "Not loaded");
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*view), "settings-diagnostics").isEmpty());
}

TEST_F(DiagnosticsSettingsViewTest, TheConsentSheetStartsUntickedAndSendStaysDisabledUntilTicked) {
  auto view = shownView();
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
  EXPECT_TRUE(consent->isChecked()) << "the choice stays until the sheet shows again";
  sendAll->click();
  EXPECT_FALSE(consent->isChecked());
  EXPECT_FALSE(send->isEnabled());
  testing::findControl<QPushButton>(*sheet, "Cancel")->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(view->isSubmittingLogs());
}

TEST_F(DiagnosticsSettingsViewTest, ClearLogsEmptiesTheLogAndNamesWhatItCouldNotClear) {
  auto view = shownView();
  // No folder: cleared, and nothing made.
  EXPECT_EQ(clearLogs(*view), "Logs cleared");
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder);
  testing::writeFile(folder / "app.log", "{\"msg\":\"a\"}\n");
  EXPECT_EQ(clearLogs(*view), "Logs cleared");
  EXPECT_EQ(testing::readFile(folder / "app.log"), "");

  // A folder where a backup belongs cannot be emptied.
  testing::writeFile(folder / "app.log", "{\"msg\":\"b\"}\n");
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
  fs::create_symlink(temp.path() / "elsewhere.txt", folder / "app.log");
  testing::writeFile(temp.path() / "elsewhere.txt", "x");
  openLog->click();
  EXPECT_TRUE(opened.empty()) << "a link is not followed";

  fs::remove(folder / "app.log");
  testing::writeFile(folder / "app.log", "{}\n");
  openLog->click();
  testing::findControl<QPushButton>(*view, "Open Logs Folder")->click();
  EXPECT_EQ(opened, (std::vector<fs::path>{folder / "app.log", folder}));
}

}  // namespace
}  // namespace murmurel
