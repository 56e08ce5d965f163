/*
 * Tests the memory message and the memory page's uninstall flow against a real AppCleanupManager,
 * working on files in a temporary home. SetUp writes Murmurel's data files and one file of the
 * user's own, which must survive. Each page test builds the manager and page through makePage,
 * presses buttons found by their accessible names, and runs the posted deletion with
 * processPostedEvents. The counters record whether the manager asked to terminate and whether Quit
 * ran.
 */
#include "ui/onboarding/support_pages.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/uninstall/app_cleanup_manager.h"
#include "application/uninstall/test_support/test_install.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// The second check traces the caller's rounding: (16 GiB − 1 byte) >> 30 is 15, and the first 27
// characters are "Your computer has 15GB RAM.".
TEST(SupportPagesMessageTest, TheMemoryIsShownInWholeGibibytesRightBeforeGB) {
  EXPECT_EQ(InsufficientRAMPage::memoryMessage(8).toStdString(),
            "Your computer has 8GB RAM.\n\nThe AI models require at least 16GB to run without performance issues.");
  // Just under 16 GiB, rounded down by the caller.
  EXPECT_EQ(InsufficientRAMPage::memoryMessage((16LL * (1LL << 30) - 1) >> 30).toStdString().substr(0, 27),
            "Your computer has 15GB RAM.");
}

// The uninstall page in a private home, with Murmurel installed into a prefix of its own.
class InsufficientRAMPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    paths_ = AppPaths::fromEnvironment();
    // The runtime folder is made owner-only, as a runtime directory is expected to be.
    fs::create_directory(elsewhere_.path() / "run");
    ::chmod((elsewhere_.path() / "run").c_str(), 0700);
    testing::writeFile(paths_.appSupportFolder / "history.json", "{\"entries\":[]}");
    testing::writeFile(paths_.supportLogFolder / "app.log", "{}\n");
    // This file lies outside the data folders, and the uninstall must leave it in place.
    testing::writeFile(home_.path() / "Documents/letter.txt", "the user's own");
  }

  // Points every location the manager uses at the temporary home or at elsewhere_, with the given
  // executable.
  AppCleanupLocations locations(const fs::path& executable) const {
    AppCleanupLocations where;
    where.homeVariable = home_.path().string();
    where.paths = paths_;
    where.runtimeDirectoryVariable = (elsewhere_.path() / "run").string();
    where.temporaryFolder = elsewhere_.path();
    where.executable = executable;
    // Starts the script's process without running it: the uninstall's own tests run it.
    where.shell = "/bin/true";
    return where;
  }

  void makePage(AppCleanupLocations where) {
    // Each callback only counts. The page is given 8 GiB.
    cleanup_ = std::make_unique<AppCleanupManager>(FileSystem::standard(), std::move(where), log_.logger(), [this] { ++terminations_; });
    page_ = std::make_unique<InsufficientRAMPage>(8, cleanup_.get(), [this] { ++quits_; });
    page_->resize(420, 520);
    page_->show();
  }

  UninstallConfirmationDialog* pressUninstall() {
    testing::findControl<QPushButton>(*page_, "Uninstall & Clean Up")->click();
    // Returns nullptr when no dialog opened, as happens when the plan is refused.
    return testing::findControl<UninstallConfirmationDialog>(*page_, "Uninstall Murmurel?");
  }

  testing::TempHome home_;
  testing::TempDir elsewhere_;
  testing::TestLog log_;
  AppPaths paths_;
  std::unique_ptr<AppCleanupManager> cleanup_;
  // Declared after cleanup_, so the page is destroyed before the manager it points to.
  std::unique_ptr<InsufficientRAMPage> page_;
  int terminations_ = 0;
  int quits_ = 0;
};

TEST_F(InsufficientRAMPageTest, NothingIsDeletedUntilTheUserConfirms) {
  const fs::path prefix = home_.path() / "apps" / "murmurel";
  testing::installInto(prefix);
  makePage(locations(prefix / "bin/murmurel"));
  EXPECT_EQ(testing::labelText(*page_, "Explanation").substr(0, 26), "Your computer has 8GB RAM.");
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*page_), "setup-insufficient-memory").isEmpty());

  UninstallConfirmationDialog* confirmation = pressUninstall();
  ASSERT_TRUE(confirmation != nullptr && confirmation->isVisible());
  const std::string folders = testing::labelText(*confirmation, "Folders to delete");
  EXPECT_NE(folders.find(paths_.appSupportFolder.string()), std::string::npos) << folders;
  EXPECT_NE(folders.find(paths_.supportLogFolder.string()), std::string::npos) << folders;
  EXPECT_NE(testing::labelText(*confirmation, "Installed program").find(prefix.string()), std::string::npos);
  confirmation->resize(confirmation->sizeHint().expandedTo(QSize(400, 0)));
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*confirmation), "setup-uninstall-confirmation").isEmpty());

  // Cancel: everything stays, and the page can be used again.
  testing::findControl<QPushButton>(*confirmation, "Cancel")->click();
  // Lets the posted events run, including the deferred deletion of the rejected dialog, before the
  // files are checked.
  testing::processPostedEvents();
  EXPECT_TRUE(fs::exists(paths_.appSupportFolder / "history.json"));
  EXPECT_TRUE(fs::exists(paths_.supportLogFolder / "app.log"));
  EXPECT_TRUE(fs::exists(prefix / "bin/murmurel"));
  EXPECT_EQ(terminations_, 0);
  EXPECT_FALSE(page_->isCleaningUp());

  // Confirmed: "Cleaning up..." while it runs, then the folders are gone and the
  // application is asked to quit; the install folder goes once the script runs.
  confirmation = pressUninstall();
  ASSERT_NE(confirmation, nullptr);
  testing::findControl<QPushButton>(*confirmation, "Uninstall")->click();
  // The flag is already true right after the click, because the deletion itself is posted through
  // a zero-delay timer.
  EXPECT_TRUE(page_->isCleaningUp());
  auto* busy = testing::findControl<QPushButton>(*page_, "Cleaning up...");
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->isEnabled());
  EXPECT_TRUE(testing::findControl<QPushButton>(*page_, "Quit")->isEnabled());
  EXPECT_TRUE(fs::exists(paths_.appSupportFolder)) << "nothing goes before the page shows that it works";
  // Runs the posted deletion.
  testing::processPostedEvents();
  EXPECT_FALSE(fs::exists(paths_.appSupportFolder));
  EXPECT_FALSE(fs::exists(paths_.supportLogFolder));
  EXPECT_TRUE(fs::exists(home_.path() / "Documents/letter.txt"));
  // A count of one means the manager asked the application to terminate exactly once.
  EXPECT_EQ(terminations_, 1);
  EXPECT_EQ(log_.entries("Starting full app cleanup").size(), 1u);
}

TEST_F(InsufficientRAMPageTest, ARefusedOrFailedUninstallSaysSoAndCanBeTriedAgain) {
  // A HOME that is not absolute: refused before anything is asked or deleted.
  AppCleanupLocations where = locations(home_.path() / "src/build/murmurel");
  where.homeVariable = "relative/home";
  makePage(where);
  // The relative HOME makes plan() throw, so no dialog appears and the refusal text goes to the
  // error label.
  EXPECT_EQ(pressUninstall(), nullptr);
  EXPECT_NE(testing::labelText(*page_, "Cleanup error").find("home folder"), std::string::npos);
  EXPECT_TRUE(fs::exists(paths_.appSupportFolder / "history.json"));

  // The script cannot be started: the Part's failure text, and the button works again.
  where = locations(home_.path() / "src/build/murmurel");
  where.shell = elsewhere_.path() / "no-such-shell";
  makePage(where);
  UninstallConfirmationDialog* confirmation = pressUninstall();
  ASSERT_NE(confirmation, nullptr);
  testing::findControl<QPushButton>(*confirmation, "Uninstall")->click();
  testing::processPostedEvents();
  EXPECT_FALSE(page_->isCleaningUp());
  EXPECT_EQ(testing::labelText(*page_, "Cleanup error"), InsufficientRAMPage::kCleanupFailedMessage);
  auto* again = testing::findControl<QPushButton>(*page_, "Uninstall & Clean Up");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isEnabled());
  EXPECT_EQ(terminations_, 0);
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*page_), "setup-insufficient-memory-failed").isEmpty());
  // A new attempt clears the message at once.
  confirmation = pressUninstall();
  // The new press clears the error and hides the label again, so the label is expected not to be
  // found.
  EXPECT_EQ(testing::findControl<QLabel>(*page_, "Cleanup error"), nullptr);
  // Closes any dialog the press opened, so the test leaves no window open.
  if (confirmation != nullptr) confirmation->reject();
}

TEST_F(InsufficientRAMPageTest, QuitOnEitherPageQuitsAndTheUnsupportedPageOffersNothingElse) {
  makePage(locations(home_.path() / "src/build/murmurel"));
  testing::findControl<QPushButton>(*page_, "Quit")->click();
  EXPECT_EQ(quits_, 1);

  UnsupportedPage unsupported([this] { ++quits_; });
  unsupported.resize(420, 520);
  std::vector<std::string> buttons;
  // Collects the accessible name of every push button on the page; "Quit" is expected to be the
  // only one.
  for (QPushButton* button : unsupported.findChildren<QPushButton*>()) buttons.push_back(button->accessibleName().toStdString());
  EXPECT_EQ(buttons, std::vector<std::string>{"Quit"});
  testing::findControl<QPushButton>(unsupported, "Quit")->click();
  EXPECT_EQ(quits_, 2);
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(unsupported), "setup-unsupported").isEmpty());
}

}  // namespace
}  // namespace murmurel
