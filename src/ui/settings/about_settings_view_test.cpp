/*
 * Checks the About tab from outside: how appVersion turns build text into the shown version, the
 * labels found by accessible name, and the logs-folder button that makeOpenLogsFolderButton builds
 * around a recording open function. Each test first makes sure a widgets application exists in
 * this process, and skips when another Qt application already runs.
 */
#include "ui/settings/about_settings_view.h"

#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "testing/temp_home.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

class AboutSettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }
};

TEST_F(AboutSettingsViewTest, TheVersionIsTheBuildsOrTheFallback) {
  struct Case {
    std::string build;
    const char* shown;
  };
  // Whitespace around a version is trimmed, so " 2.0.0\n" shows "2.0.0"; an empty or
  // whitespace-only build text shows the fallback "0.1.0".
  const Case cases[] = {{"1.4.2", "1.4.2"}, {" 2.0.0\n", "2.0.0"}, {"", "0.1.0"}, {"  \n", "0.1.0"}, {"\xff\xfe", "0.1.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    EXPECT_EQ(AboutSettingsView::appVersion(c.build).toStdString(), c.shown);
  }
  AboutSettingsView view;
  // The no-argument overload uses the build's own version text, so the label reads "Version "
  // followed by that text, as the next check confirms.
  EXPECT_EQ(testing::labelText(view, "Version"), "Version " + AboutSettingsView::appVersion().toStdString());
  EXPECT_EQ(AboutSettingsView::appVersion().toStdString(), std::string(build_info::versionText()));
}

TEST_F(AboutSettingsViewTest, NamesTheEnginesThatRunAndNoLanguageModel) {
  // Whatever the polish runtime is set to, the worker polishes by rules.
  ::setenv("MURMUREL_POLISH_RUNTIME", "mlx", 1);
  AboutSettingsView view;
  ::unsetenv("MURMUREL_POLISH_RUNTIME");
  EXPECT_EQ(testing::labelText(view, "Application name"), "Murmurel");
  EXPECT_EQ(testing::labelText(view, "Description"), "100% offline speech-to-text with rule-based polish");
  EXPECT_EQ(testing::labelText(view, "Engines"), "Powered by Whisper and rule-based polish");
  for (QLabel* label : view.findChildren<QLabel*>()) {
    // The check is case-sensitive: any label containing one of these words fails the test.
    for (const char* claim : {"LLM", "Gemma", "LiteRT", "MURMUREL"}) {
      EXPECT_FALSE(label->text().contains(QString::fromUtf8(claim))) << label->text().toStdString();
    }
  }
  view.resize(500, 400);
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(view), "settings-about").isEmpty());
}

TEST_F(AboutSettingsViewTest, OpenLogsFolderShowsAnExistingFolderAndNeverMakesOne) {
  testing::TempDir home;
  const fs::path folder = home.path() / ".local" / "state" / "MURMUREL";
  std::vector<fs::path> opened;
  QWidget parent;
  QPushButton* button = makeOpenLogsFolderButton(folder, [&](const fs::path& path) { opened.push_back(path); }, &parent);
  EXPECT_EQ(testing::findControl<QPushButton>(parent, "Open Logs Folder"), button);

  // The folder does not exist yet, so the click must neither call the open function nor create the
  // folder.
  button->click();
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder);
  button->click();
  // Once the folder exists, one click opens exactly that path, once.
  EXPECT_EQ(opened, std::vector<fs::path>{folder});
}

}  // namespace
}  // namespace murmurel
