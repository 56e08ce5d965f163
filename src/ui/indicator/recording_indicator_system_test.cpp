// The capsule on a real desktop (scripts/with-desktop: Xvfb and openbox): it never takes
// the focus, stays on every desktop above other windows, cancels on the first click and
// lets clicks through outside a recording.

#include <X11/keysym.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/test_support/x11_window_probe.h"
#include "base/clock.h"
#include "base/timer_queue.h"
#include "platform/linux/x11_window_hints.h"
#include "ui/indicator/recording_indicator_manager.h"
#include "ui/indicator/recording_indicator_panel.h"
#include "ui/indicator/recording_indicator_session.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_main_executor.h"
#include "ui/test_support/qt_test_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

class DesktopIndicatorSession final : public RecordingIndicatorSession {
 public:
  DictationState state() const override { return dictationState; }
  bool isHandsFreeActive() const override { return false; }
  PowerMode currentPowerMode() const override { return PowerMode::defaultMode; }
  bool hasShownHandsFreeTip() const override { return true; }
  void setHasShownHandsFreeTip(bool) override {}
  std::int64_t handsFreeUsageCount() const override { return 0; }
  std::string handsFreeChordName() const override { return "Ctrl+Alt+Space"; }
  std::optional<double> capturedSeconds() const override { return 1.0; }
  void cancelFromIndicator() override {
    ++cancels;
    dictationState = DictationState::idle();
  }

  DictationState dictationState;
  int cancels = 0;
};

// A window of our own under the capsule, counting the presses it gets.
class PressCounter final : public QWidget {
 public:
  PressCounter() : QWidget(nullptr, Qt::FramelessWindowHint) { setWindowTitle("press counter"); }
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class RecordingIndicatorDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the private desktop of scripts/with-desktop";
    testing::ensureQtApplication();
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "the Qt application of this program is offscreen";
    display_ = std::getenv("DISPLAY");
    probe_ = std::make_unique<testing::X11WindowProbe>(display_);
    hints_ = X11WindowHints::open(display_);
    ASSERT_NE(hints_, nullptr);
    manager_ = std::make_unique<RecordingIndicatorPanelManager>(session_, timers_, hints_.get());
  }

  void TearDown() override {
    if (manager_ && manager_->panel() != nullptr) {
      manager_->hide();
      main_.runUntil([&] { return !manager_->panel()->isVisible(); });
    }
    manager_.reset();
  }

  void setState(DictationState state) {
    session_.dictationState = std::move(state);
    manager_->sessionChanged();
  }
  unsigned long panelWindow() { return static_cast<unsigned long>(manager_->panel()->winId()); }
  bool hasState(const std::string& atom) {
    const auto states = probe_->netWmState(panelWindow());
    return std::find(states.begin(), states.end(), atom) != states.end();
  }
  bool managerSupports(const std::string& atom) {
    const auto atoms = probe_->supported();
    return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
  }
  // Shown and managed: above the others and on every desktop. A manager that keeps no
  // sticky state of its own (openbox) shows a window on every desktop by its desktop
  // 0xFFFFFFFF alone, and drops the state it does not know from _NET_WM_STATE.
  ::testing::AssertionResult shownOnScreen() {
    const bool sticky = managerSupports("_NET_WM_STATE_STICKY");
    if (main_.runUntil([&] {
          return manager_->panel()->isVisible() && probe_->isViewable(panelWindow()) &&
                 hasState("_NET_WM_STATE_ABOVE") && (!sticky || hasState("_NET_WM_STATE_STICKY")) &&
                 probe_->desktop(panelWindow()) == 0xFFFFFFFFul;
        })) {
      return ::testing::AssertionSuccess();
    }
    std::string states;
    for (const auto& state : probe_->netWmState(panelWindow())) states += state + " ";
    return ::testing::AssertionFailure() << "visible " << manager_->panel()->isVisible() << ", viewable "
                                         << probe_->isViewable(panelWindow()) << ", _NET_WM_STATE " << states
                                         << ", desktop " << probe_->desktop(panelWindow()).value_or(0);
  }

  // A window as a failure shows it: its id, its name, and whether it is the capsule.
  std::string describe(unsigned long window) {
    std::ostringstream text;
    text << "0x" << std::hex << window << " \"" << probe_->name(window) << "\"";
    if (manager_->panel() != nullptr && window == panelWindow()) text << " (the capsule)";
    return text.str();
  }

  // The field's window once the window manager names it the active one and it has the
  // X focus, or 0. "ready" means the field has the keyboard focus; the manager publishes
  // the window it went to a moment later, and on the way may hand the focus to a window
  // of its own for a moment (openbox's fallback does, before it focuses the client), so
  // both are read anew until they agree.
  unsigned long fieldWindow(testing::DesktopChild& field) {
    if (!main_.runUntil([&] { return field.said("ready"); })) {
      ADD_FAILURE() << "the field never had the focus: " << field.output();
      return 0;
    }
    unsigned long active = 0;
    unsigned long focus = 0;
    if (!main_.runUntil([&] {
          active = probe_->activeWindow();
          focus = probe_->focusWindow();
          return active != 0 && active == focus;
        })) {
      ADD_FAILURE() << "the active window is " << describe(active) << ", the focus is on " << describe(focus);
      return 0;
    }
    return active;
  }

  // Where Qt placed the capsule, and where the server has it (the window manager moves
  // it there asynchronously).
  testing::X11WindowProbe::Rect placedGeometry() {
    const QRect qt = manager_->panel()->geometry();
    return {qt.x(), qt.y(), qt.width(), qt.height()};
  }
  static std::string describe(const testing::X11WindowProbe::Rect& rect) {
    std::ostringstream text;
    text << rect.width << "x" << rect.height << "+" << rect.x << "+" << rect.y;
    return text.str();
  }
  std::string placement() {
    return "Qt placed the capsule at " + describe(placedGeometry()) + ", the server has it at " +
           describe(probe_->geometry(panelWindow()));
  }

  // The server has the capsule where Qt placed it.
  ::testing::AssertionResult settled() {
    if (main_.runUntil([&] { return probe_->geometry(panelWindow()) == placedGeometry(); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << placement();
  }

  std::string display_;
  testing::QtMainExecutor main_;
  MonotonicClock monotonic_;
  TimerQueue timerQueue_{TaskPool::shared(), monotonic_, "com.murmurel.test.indicator-timer"};
  TimerQueueMainThreadTimer timers_{timerQueue_, main_};
  DesktopIndicatorSession session_;
  std::unique_ptr<testing::X11WindowProbe> probe_;
  std::unique_ptr<X11WindowHints> hints_;
  std::unique_ptr<RecordingIndicatorPanelManager> manager_;
};

TEST_F(RecordingIndicatorDesktopTest, ShowingItLeavesTheFocusAndTheCaretWhereTheyWere) {
  testing::DesktopChild field({MURMUREL_TEXT_FIELD_APP, "--text", "hello"});
  const unsigned long active = fieldWindow(field);
  ASSERT_NE(active, 0ul);
  const unsigned long focus = probe_->focusWindow();

  setState(DictationState::recording());
  ASSERT_TRUE(shownOnScreen());
  // On every desktop: another desktop hides the field's window, not the capsule.
  probe_->switchToDesktop(1);
  EXPECT_TRUE(main_.runUntil([&] { return probe_->currentDesktop() == 1; }));
  EXPECT_TRUE(probe_->isViewable(panelWindow()));
  probe_->switchToDesktop(0);
  ASSERT_TRUE(main_.runUntil([&] { return probe_->currentDesktop() == 0 && probe_->activeWindow() == active; }))
      << "desktop " << probe_->currentDesktop() << ", the active window is " << describe(probe_->activeWindow())
      << ", it was " << describe(active) << ", the focus is on " << describe(probe_->focusWindow());
  // Let the window manager finish with the new window before looking at the focus.
  probe_->sync();
  main_.runUntil([&] { return manager_->panel()->windowOpacity() == 1.0; });
  EXPECT_EQ(probe_->activeWindow(), active);
  EXPECT_EQ(probe_->focusWindow(), focus) << "the focus is on " << describe(probe_->focusWindow()) << ", it was on "
                                          << describe(focus);
  testing::saveScreenshot(testing::grabWidget(*manager_->panel()), "indicator-desktop-recording");

  // The user types on: the key lands in the field, after the caret's old place.
  testing::XTestTypist typist(display_);
  typist.tap(XK_x);
  typist.sync();
  EXPECT_TRUE(main_.runUntil([&] { return field.lastText() == "hellox"; })) << field.output();

  // Placed centred, 40 pixels above the bottom of the free area of the pointer's screen.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  ASSERT_NE(screen, nullptr);
  const QRect free = screen->availableGeometry();
  ASSERT_TRUE(settled());
  const QRect frame = manager_->panel()->geometry();
  EXPECT_NEAR(frame.center().x(), free.center().x(), 1);
  EXPECT_EQ(frame.bottom() + 1, free.bottom() + 1 - RecordingIndicatorPanel::kBottomMargin);

  // Hidden, it leaves the screen and the focus is still the field's.
  setState(DictationState::idle());
  EXPECT_TRUE(main_.runUntil([&] { return !probe_->isViewable(panelWindow()); }));
  EXPECT_EQ(probe_->activeWindow(), active);

  // Shown again, it is sticky and above again.
  setState(DictationState::processing());
  EXPECT_TRUE(shownOnScreen());
  EXPECT_EQ(probe_->activeWindow(), active);
}

TEST_F(RecordingIndicatorDesktopTest, TheCancelButtonCancelsOnTheFirstClickWithoutTakingTheFocus) {
  testing::DesktopChild field({MURMUREL_TEXT_FIELD_APP});
  const unsigned long active = fieldWindow(field);
  ASSERT_NE(active, 0ul);

  setState(DictationState::recording());
  ASSERT_TRUE(shownOnScreen());
  // The click lands where the server has the capsule, once the window manager has put it
  // where Qt placed it. Qt's own global coordinates can lag behind that: it takes in the
  // manager's moves one by one, and may still hold the place of one from before the last.
  ASSERT_TRUE(settled());
  auto* button = manager_->panel()->view().findChild<CancelRecordingButton*>();
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  const testing::X11WindowProbe::Rect capsule = probe_->geometry(panelWindow());
  const QPoint inCapsule = button->mapTo(manager_->panel(), button->rect().center());
  const QPoint target(capsule.x + inCapsule.x(), capsule.y + inCapsule.y());
  probe_->click(target.x(), target.y());
  const QPoint qtTarget = button->mapToGlobal(button->rect().center());
  std::ostringstream clicked;
  clicked << "clicked at " << target.x() << "," << target.y() << " (Qt maps the button's centre to " << qtTarget.x()
          << "," << qtTarget.y() << ") on " << describe(probe_->windowUnderPointer()) << "; " << placement();
  EXPECT_TRUE(main_.runUntil([&] { return session_.cancels == 1; })) << clicked.str();
  EXPECT_EQ(session_.cancels, 1);
  EXPECT_EQ(probe_->activeWindow(), active);
}

TEST_F(RecordingIndicatorDesktopTest, OutsideRecordingAClickPassesThroughToTheWindowBelow) {
  PressCounter below;
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // Not the whole screen: openbox would take a frameless window that covers it for a
  // full-screen one, and put it above everything once it has the focus.
  const QRect free = screen->availableGeometry();
  below.setGeometry(free.center().x() - 200, free.bottom() - 300, 400, 300);
  below.show();
  const auto belowWindow = static_cast<unsigned long>(below.winId());
  const testing::X11WindowProbe::Rect wanted{below.x(), below.y(), below.width(), below.height()};
  // Where asked, whatever the manager's placement chose.
  ASSERT_TRUE(main_.runUntil([&] {
    if (probe_->isViewable(belowWindow) && !(probe_->geometry(belowWindow) == wanted)) {
      below.move(wanted.x, wanted.y);
    }
    return probe_->isViewable(belowWindow) && probe_->geometry(belowWindow) == wanted;
  }));

  setState(DictationState::processing());
  ASSERT_TRUE(shownOnScreen());
  ASSERT_TRUE(main_.runUntil([&] { return manager_->panel()->windowOpacity() == 1.0; }));
  const QPoint centre = manager_->panel()->geometry().center();
  probe_->click(centre.x(), centre.y());
  EXPECT_TRUE(main_.runUntil([&] { return below.presses == 1; }));

  // While recording the capsule takes the click itself.
  setState(DictationState::recording());
  ASSERT_TRUE(main_.runUntil([&] { return !manager_->panel()->ignoresMouseEvents(); }));
  ASSERT_TRUE(settled());
  const QRect capsule = manager_->panel()->geometry();
  probe_->click(capsule.left() + 8, capsule.center().y());
  probe_->sync();
  // The server has handled the click: whatever it sent us is in our queue.
  for (int round = 0; round < 20; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(below.presses, 1);
  below.hide();
}

// Runs xrandr on the test display; whether it succeeded.
bool xrandr(testing::QtMainExecutor& main, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/xrandr");
  testing::DesktopChild child(arguments);
  return main.runUntil([&] { return child.exited(); }) && child.status() == 0;
}

TEST_F(RecordingIndicatorDesktopTest, AScreenUnpluggedWhileShownLeavesTheCapsuleOnARemainingScreen) {
  if (access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "xrandr is not installed (scripts/bootstrap installs it)";
  // Two monitors side by side on the one output: left holds it, right is virtual.
  ASSERT_TRUE(xrandr(main_, {"--setmonitor", "murmurel-left", "640/169x1024/271+0+0", "screen"}));
  struct Restore {
    testing::QtMainExecutor& main;
    ~Restore() {
      xrandr(main, {"--delmonitor", "murmurel-right"});
      xrandr(main, {"--delmonitor", "murmurel-left"});
    }
  } restore{main_};
  ASSERT_TRUE(xrandr(main_, {"--setmonitor", "murmurel-right", "640/169x1024/271+640+0", "none"}));
  ASSERT_TRUE(main_.runUntil([] { return QGuiApplication::screens().size() == 2; }));

  probe_->moveTo(960, 500);
  setState(DictationState::recording());
  ASSERT_TRUE(shownOnScreen());
  ASSERT_TRUE(settled());
  QScreen* right = QGuiApplication::screenAt(QPoint(960, 500));
  ASSERT_NE(right, nullptr);
  EXPECT_TRUE(right->geometry().contains(manager_->panel()->geometry()));
  EXPECT_NEAR(manager_->panel()->geometry().center().x(), right->availableGeometry().center().x(), 1);
  testing::saveScreenshot(testing::grabWidget(*manager_->panel()), "indicator-desktop-right-screen");

  ASSERT_TRUE(xrandr(main_, {"--delmonitor", "murmurel-right"}));
  ASSERT_TRUE(main_.runUntil([] { return QGuiApplication::screens().size() == 1; }));
  QScreen* remaining = QGuiApplication::screens().front();
  EXPECT_TRUE(main_.runUntil([&] { return remaining->geometry().contains(manager_->panel()->geometry()); }))
      << "still on the gone screen";
  EXPECT_TRUE(settled());
  EXPECT_TRUE(probe_->isViewable(panelWindow()));
}

}  // namespace
}  // namespace murmurel
