// Copying a recent dictation on a real desktop: the whole text goes on the CLIPBOARD
// selection, as another client (xclip) reads it.

#include <QAction>
#include <QMenu>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "base/uuid.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/status_menu/status_menu.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_main_executor.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel {
namespace {

// A source whose state always has both permissions and ready models, so the menu shows its ready
// content with the recent-transcriptions submenu. A list request is answered at once with the
// first count entries of history, or all of them when fewer. observe returns a callable that does
// nothing, since nothing here ever changes.
class HistorySource final : public StatusMenuSource {
 public:
  StatusMenuState state() const override {
    StatusMenuState s;
    s.hasMicrophonePermission = s.hasAccessibilityPermission = true;
    s.lifecycle = LocalModelLifecycleState::ready;
    return s;
  }
  void loadRecentEntries(std::size_t count, std::function<void(std::vector<HistoryEntry>)> done) override {
    done(std::vector<HistoryEntry>(history.begin(), history.begin() + std::min(count, history.size())));
  }
  std::function<void()> observe(std::function<void()>) override { return [] {}; }
  std::vector<HistoryEntry> history;
};

TEST(StatusMenuDesktop, ChoosingAnEntryPutsItsWholeTextOnTheClipboard) {
  // Without DISPLAY there is no X server whose clipboard xclip could read.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the private desktop of scripts/with-desktop";
  testing::ensureQtApplication();
  // Only under the xcb platform does the Qt clipboard reach other X clients; the offscreen
  // platform keeps it inside this process.
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "the Qt application of this program is offscreen";

  // A long dictation with line breaks, tabs and a bell; one with a family emoji.
  std::string big;
  while (big.size() < (1u << 20)) big += "line one\n\tline two \x07 caf\u00e9 ";
  const std::string family = "Hi \U0001F468\u200D\U0001F469\u200D\U0001F467 there";
  HistorySource source;
  for (const std::string& text : {big, family}) {
    HistoryEntry entry;
    entry.id = Uuid::random();
    entry.text = text;
    source.history.push_back(entry);
  }
  testing::TestLog log;
  testing::FakePermissionChecker checker;
  ManualClock clock;
  ManualMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.status-menu"};
  PermissionManager permissions{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
  StatusMenu menu(source, permissions, {});
  menu.show();
  testing::QtMainExecutor qt;

  // History was filled big first, so the first action is the megabyte entry, labelled by the same
  // rule the model uses.
  const auto actions = menu.recentTranscriptionsMenu().actions();
  ASSERT_GE(actions.size(), 2);
  EXPECT_EQ(actions[0]->text().toStdString(), recentEntryLabel(big));
  EXPECT_EQ(actions[0]->text().count('\n'), 0) << "one line per entry";
  for (int n : {0, 1}) {
    actions[n]->trigger();
    // Asking for UTF8_STRING returns the bytes as UTF-8, so they compare directly with the
    // std::string that was stored.
    testing::DesktopChild reader({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
    // Read as it comes: a megabyte does not fit in the pipe.
    ASSERT_TRUE(qt.runUntil([&] {
      // Each poll drains the pipe, so xclip is never blocked writing and is able to exit.
      reader.output();
      return reader.exited();
    }));
    EXPECT_EQ(reader.status(), 0);
    EXPECT_EQ(reader.output(), n == 0 ? big : family);
  }
}

}  // namespace
}  // namespace murmurel
