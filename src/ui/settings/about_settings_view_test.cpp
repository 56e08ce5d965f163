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
  const Case cases[] = {{"1.4.2", "1.4.2"}, {" 2.0.0\n", "2.0.0"}, {"", "0.1.0"}, {"  \n", "0.1.0"}, {"\xff\xfe", "0.1.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    EXPECT_EQ(AboutSettingsView::appVersion(c.build).toStdString(), c.shown);
  }
  AboutSettingsView view([] { return EnvironmentMap{}; });
  EXPECT_EQ(testing::labelText(view, "Version"), "Version " + AboutSettingsView::appVersion().toStdString());
  EXPECT_EQ(AboutSettingsView::appVersion().toStdString(), std::string(build_info::versionText()));
}

TEST_F(AboutSettingsViewTest, NamesThePolishRuntimeThisProcessWouldChoose) {
  struct Case {
    const char* name;
    EnvironmentMap environment;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"mlx with blanks and a line break", {{"MURMUREL_POLISH_RUNTIME", " MLX \n"}}, "Powered by Gemma 4"},
      {"unset", {}, "Powered by Gemma 4 E2B LiteRT"},
      {"empty", {{"MURMUREL_POLISH_RUNTIME", ""}}, "Powered by Gemma 4 E2B LiteRT"},
      {"litert", {{"MURMUREL_POLISH_RUNTIME", "litert"}}, "Powered by Gemma 4 E2B LiteRT"},
      {"unknown", {{"MURMUREL_POLISH_RUNTIME", "onnx"}}, "Powered by Gemma 4 E2B LiteRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AboutSettingsView view([&] { return c.environment; });
    EXPECT_EQ(testing::labelText(view, "Polish engine"), c.shown);
  }
  AboutSettingsView view([] { return EnvironmentMap{{"MURMUREL_POLISH_RUNTIME", "mlx"}}; });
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

  button->click();
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directories(folder);
  button->click();
  EXPECT_EQ(opened, std::vector<fs::path>{folder});
}

}  // namespace
}  // namespace murmurel
