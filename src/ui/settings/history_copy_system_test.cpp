// The History tab's copy buttons on the test desktop (scripts/with-desktop): what they put
// on the CLIPBOARD selection, read back by another program, xclip.

#include <QCoreApplication>
#include <QPushButton>

#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "diagnostics/test_support/test_log.h"
#include "session/history_manager.h"
#include "testing/temp_home.h"
#include "ui/settings/history_settings_view.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel {
namespace {

// Runs Qt's events (which serve our selection to xclip) until `done` holds, for at most
// 30 s.
bool pumpUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The selection's content for `target` as xclip reads it; nullopt when it fails.
std::optional<std::string> xclipRead(const std::string& target) {
  testing::DesktopChild reader({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", target});
  if (!pumpUntil([&] { return reader.exited(); }) || reader.status() != 0) return std::nullopt;
  return reader.output();
}

class HistoryCopySystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the private desktop of scripts/with-desktop";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed (scripts/bootstrap installs it)";
    if (!testing::ensureWidgetsApplication("xcb")) GTEST_SKIP() << "another Qt application runs in this process";
    history_ = std::make_unique<HistoryManager>(FileSystem::standard(), WallClock::instance(), log_.logger(),
                                                HistoryManager::Options{home_.path()});
    ASSERT_TRUE(history_->addEntry("Call Bob at noon.", "call bob at noon", std::nullopt, true));
    view_ = std::make_unique<HistorySettingsView>(historyServicesFor(*history_, clipboard_, WallClock::instance(), ""));
    view_->resize(500, 400);
    view_->show();
    testing::processPostedEvents();
  }

  testing::TempDir home_;
  testing::TestLog log_;
  QtClipboard clipboard_;
  std::unique_ptr<HistoryManager> history_;
  std::unique_ptr<HistorySettingsView> view_;
};

TEST_F(HistoryCopySystemTest, EachCopyButtonPutsItsTextAloneOnTheClipboard) {
  auto* row = testing::findControl<HistoryEntryRow>(*view_, "Dictation");
  ASSERT_NE(row, nullptr);
  row->header().click();
  testing::processPostedEvents();

  // Something richer on the clipboard first: the copy replaces all of it.
  ASSERT_TRUE(clipboard_.setContents({{"text/html", "<b>old</b>"}, {"text/plain", "old"}}));
  testing::findControl<QPushButton>(*view_, "Copy Heard")->click();
  EXPECT_EQ(xclipRead("UTF8_STRING"), "call bob at noon");
  const std::optional<std::string> targets = xclipRead("TARGETS");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->find("text/html"), std::string::npos) << *targets;

  testing::findControl<QPushButton>(*view_, "Copy Final")->click();
  EXPECT_EQ(xclipRead("UTF8_STRING"), "Call Bob at noon.");
}

}  // namespace
}  // namespace murmurel
