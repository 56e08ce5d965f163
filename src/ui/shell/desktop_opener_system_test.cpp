// The windows' "Open …" buttons over the desktop's real opener programs: when nothing
// opens what they ask for, the user is told what, where it is and why, and the log says so.

#include "ui/shell/desktop_opener.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/fd_reactor.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/held_program.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    fs::create_directories(dir_.path() / "logs");
    fs::create_directories(dir_.path() / "data");
  }

  // An opener program that ends with `status`, as xdg-open does.
  fs::path opener(int status) {
    const fs::path program = dir_.path() / ("opener-" + std::to_string(status));
    std::ofstream(program) << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  DesktopOpener::Options options(const fs::path& program) {
    DesktopOpener::Options options;
    options.urlOpener.program = program.string();
    // A desktop with no settings panel: the help page it is.
    options.settings = {{dir_.path() / "data"}, dir_.path() / "help" / "permissions.html", program.string()};
    return options;
  }
  std::string notice(const DesktopOpener& desktop) {
    QMessageBox* box = desktop.notice();
    if (box == nullptr || !box->isVisible()) return "<no notice>";
    return box->text().toStdString() + " | " + box->informativeText().toStdString();
  }

  testing::TempDir dir_;
  testing::TestLog log_;
  ManualMainExecutor main_;
  FdReactor reactor_{"opener-watch"};
};

TEST_F(DesktopOpenerTest, NothingToOpenAFolderWithIsToldWithThePathAndLogged) {
  const fs::path folder = dir_.path() / "logs";
  DesktopOpener desktop(log_.logger(), reactor_, main_, options(opener(3)));
  desktop.openPath(folder);
  desktop.waitUntilProgramsCollected();
  main_.runPending();
  EXPECT_EQ(notice(desktop), "Could not open \u201Clogs\u201D | It is at:\n" + folder.string() +
                                 "\n\nWhy: no application on this desktop opens it (" + dir_.path().string() +
                                 "/opener-3 status 3).");
  EXPECT_EQ(desktop.notice()->icon(), QMessageBox::Warning);
  // In the middle of the screen, not at its corner where the title bar would be above it.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((desktop.notice()->geometry().center() - area.center()).manhattanLength(), 8)
      << desktop.notice()->geometry().x() << "," << desktop.notice()->geometry().y();
  const auto entries = log_.entries("Could not open");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["lvl"], "warn");
  EXPECT_EQ(entries[0]["path"], folder.string());
  testing::processPostedEvents();
  desktop.notice()->adjustSize();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*desktop.notice()), "open-failure-folder").isEmpty());
}

TEST_F(DesktopOpenerTest, SettingsThatNothingShowsNameTheHelpPage) {
  DesktopOpener desktop(log_.logger(), reactor_, main_, options(opener(4)));
  desktop.openSettings(SystemSettingsOpener::kAccessibilityPane);
  desktop.waitUntilProgramsCollected();
  main_.runPending();
  const std::string help = (dir_.path() / "help" / "permissions.html").string();
  EXPECT_EQ(notice(desktop),
            "Could not open the desktop's accessibility settings | This desktop has no settings panel Murmurel "
            "knows, and Murmurel's help on the permissions could not be shown either. The help page is at:\n" +
                help + "\n\nWhy: the application that opens it failed (" + dir_.path().string() + "/opener-4 status 4).");
  EXPECT_EQ(log_.entries("Could not open").at(0)["pane"], "Privacy_Accessibility");
  EXPECT_TRUE(log_.entries("Opened permissions help").empty());
  testing::processPostedEvents();
  desktop.notice()->adjustSize();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*desktop.notice()), "open-failure-settings").isEmpty());
}

TEST_F(DesktopOpenerTest, WhatOpensIsNotReportedAndALateFailureOfAnOpenerGoneIsDropped) {
  {
    DesktopOpener desktop(log_.logger(), reactor_, main_, options(opener(0)));
    desktop.openPath(dir_.path() / "logs");
    desktop.openSettings(SystemSettingsOpener::kKeyboardPane);
    desktop.waitUntilProgramsCollected();
    main_.runPending();
    EXPECT_EQ(notice(desktop), "<no notice>");
  }
  {
    DesktopOpener desktop(log_.logger(), reactor_, main_, options(opener(3)));
    desktop.openPath(dir_.path() / "logs");
    desktop.waitUntilProgramsCollected();
  }  // gone before its failure reached the main thread
  main_.runPending();
  EXPECT_EQ(log_.entries("Could not open").size(), 1u);
}

// The openers of a desktop that wait for the application they started: still running
// when the quit takes the opener and the reactor down. Neither waits for them, nobody is
// told of a failure, and they run on.
TEST_F(DesktopOpenerTest, OpenersStillRunningAtTheQuitAreNeitherWaitedForNorReported) {
  testing::HeldProgram held(dir_.path() / "held-opener");
  auto reactor = std::make_unique<FdReactor>("opener-watch");
  auto desktop = std::make_unique<DesktopOpener>(log_.logger(), *reactor, main_, options(held.path()));
  desktop->openPath(dir_.path() / "logs");
  desktop->openSettings(SystemSettingsOpener::kMicrophonePane);  // the help page, through the opener
  ASSERT_TRUE(testing::waitUntil([&] { return held.started().size() == 2; }));

  const auto quitStarted = std::chrono::steady_clock::now();
  desktop.reset();
  reactor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - quitStarted, 2s);
  main_.runPending();
  EXPECT_TRUE(log_.entries("Could not open").empty());
  for (const pid_t pid : held.started()) {
    const auto status = testing::processStatus(pid);
    EXPECT_TRUE(status && status->state != 'Z') << pid << " is no longer running";
  }
  held.killAll();
  EXPECT_TRUE(testing::childProcesses().empty()) << "a killed opener was left a zombie";
}

}  // namespace
}  // namespace murmurel
