// Where the tray window, its submenu and the window of a desktop without a tray stand
// on the test desktop (scripts/with-desktop: Xvfb, openbox, a tray at the bottom
// right), as another client of the display sees them; the rows' highlight as the
// pointer (XTest) moves over them; and Ctrl+Q typed on the keyboard (XTest).

#include <X11/keysym.h>

#include <QApplication>
#include <QGuiApplication>
#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/menu_rebuild_id.h"
#include "base/uuid.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/test_support/x11_window_probe.h"
#include "ui/onboarding/onboarding_window_controller.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/shell/tray_window.h"
#include "ui/status_menu/menu_button.h"
#include "ui/status_menu/status_menu.h"
#include "ui/status_menu/test_support/status_menu_fakes.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using Rect = testing::X11WindowProbe::Rect;

std::string text(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// A column whose height the test changes, as the menu's does when a row appears.
class GrowingContent final : public QWidget {
 public:
  GrowingContent() { setFixedSize(TrayWindow::kWidth, 300); }
};

class ReadySource final : public StatusMenuSource {
 public:
  StatusMenuState state() const override {
    StatusMenuState s;
    s.hasMicrophonePermission = s.hasAccessibilityPermission = true;
    s.lifecycle = LocalModelLifecycleState::ready;
    s.holdKeyName = "Ctrl";
    s.lastTranscription = "the last one";
    return s;
  }
  void loadRecentEntries(std::size_t, std::function<void(std::vector<HistoryEntry>)> done) override {
    HistoryEntry entry;
    entry.id = Uuid::random();
    entry.text = "A dictation worth copying again";
    done({entry});
  }
  std::function<void()> observe(std::function<void()>) override { return [] {}; }
};

class TrayWindowDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "needs the private desktop of scripts/with-desktop";
    if (!testing::ensureWidgetsApplication("xcb")) GTEST_SKIP() << "another Qt application runs in this process";
    probe_ = std::make_unique<testing::X11WindowProbe>(display);
  }

  // The window as the server has it, once it is mapped and stands still.
  Rect settled(QWidget& window, bool withFrame) {
    Rect last{};
    int same = 0;
    EXPECT_TRUE(testing::runEventsUntil([&] {
      if (!probe_->isViewable(window.winId())) return false;
      const Rect now = withFrame ? probe_->frameGeometry(window.winId()) : probe_->geometry(window.winId());
      same = now == last ? same + 1 : 0;
      last = now;
      return same >= 5;
    })) << "the window never settled";
    return last;
  }

  // The centre of `widget` in root coordinates.
  static QPoint centreOf(QWidget& widget) { return widget.mapToGlobal(widget.rect().center()); }

  std::unique_ptr<testing::X11WindowProbe> probe_;
};

TEST_F(TrayWindowDesktopTest, ThePopupBesideATrayInAnyCornerLiesWhollyOnTheScreenAndStaysThereAsItGrows) {
  const Rect area = probe_->workArea();
  const int right = area.x + area.width;
  const int bottom = area.y + area.height;
  struct Case {
    const char* corner;
    QRect icon;
  };
  // Trays at each edge of the screen; the test desktop's sits at the bottom right.
  const std::vector<Case> cases = {
      {"bottom right", QRect(right - 24, bottom - 24, 24, 24)},
      {"bottom left", QRect(area.x, bottom - 24, 24, 24)},
      {"top right", QRect(right - 24, area.y, 24, 24)},
      {"top left", QRect(area.x, area.y, 24, 24)},
      // An icon the tray reports partly off the screen.
      {"past the bottom", QRect(right - 20, bottom - 10, 24, 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corner);
    GrowingContent* content = nullptr;
    TrayWindow window(
        [&content] {
          auto made = std::make_unique<GrowingContent>();
          content = made.get();
          return made;
        },
        /*asPopup=*/true);
    window.refresh("ready");
    window.present(c.icon);
    Rect shown = settled(window, false);
    EXPECT_TRUE(testing::X11WindowProbe::contains(area, shown)) << text(shown) << " outside " << text(area);
    EXPECT_EQ(shown.height, 300);

    // A row appears while it is open: taller, and still all on the screen.
    content->setFixedHeight(420);
    ASSERT_TRUE(testing::runEventsUntil([&] { return probe_->geometry(window.winId()).height == 420; }));
    shown = settled(window, false);
    EXPECT_TRUE(testing::X11WindowProbe::contains(area, shown)) << text(shown) << " outside " << text(area);
    // And shorter: no empty band left under the content.
    content->setFixedHeight(250);
    ASSERT_TRUE(testing::runEventsUntil([&] { return probe_->geometry(window.winId()).height == 250; }));
    shown = settled(window, false);
    EXPECT_TRUE(testing::X11WindowProbe::contains(area, shown)) << text(shown) << " outside " << text(area);
    window.hide();
  }
}

TEST_F(TrayWindowDesktopTest, WithoutATrayTheStatusWindowStandsInTheCornerBesideTheSetupWindow) {
  const Rect area = probe_->workArea();
  TrayWindow status([] { return std::make_unique<GrowingContent>(); }, /*asPopup=*/false);
  status.refresh("ready");
  // At launch: the status window first, then the setup window opens at its model page.
  status.present();
  testing::OnboardingRig rig;
  OnboardingWindowController setup(rig.dependencies());
  setup.show(OnboardingPage::modelDownload);
  rig.models.finishChecks();
  ASSERT_NE(setup.window(), nullptr);

  const Rect statusFrame = settled(status, true);
  const Rect setupFrame = settled(*setup.window(), true);
  EXPECT_TRUE(testing::X11WindowProbe::contains(area, statusFrame)) << text(statusFrame) << " outside " << text(area);
  EXPECT_TRUE(testing::X11WindowProbe::contains(area, setupFrame)) << text(setupFrame) << " outside " << text(area);
  EXPECT_FALSE(testing::X11WindowProbe::intersects(statusFrame, setupFrame))
      << "the status window " << text(statusFrame) << " is behind the setup window " << text(setupFrame);
  testing::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "desktop-no-tray-with-setup");

  // Started again: raised where it is, still on the screen.
  status.present();
  const Rect again = settled(status, true);
  EXPECT_EQ(again, statusFrame);
}

TEST_F(TrayWindowDesktopTest, OneRowIsHighlightedAtATimeAndTheSubmenuOpensBesideTheWindow) {
  ReadySource source;
  testing::OnboardingRig rig;
  StatusMenu* menu = nullptr;
  TrayWindow window(
      [&] {
        auto made = std::make_unique<StatusMenu>(source, rig.permissions, StatusMenuActions{});
        menu = made.get();
        return made;
      },
      /*asPopup=*/true);
  window.refresh("ready");
  const Rect area = probe_->workArea();
  window.present(QRect(area.x + area.width - 24, area.y + area.height - 24, 24, 24));
  const Rect shown = settled(window, false);
  ASSERT_NE(menu, nullptr);
  auto row = [&](const char* name) -> MenuButton& {
    for (MenuButton* button : menu->findChildren<MenuButton*>()) {
      if (button->accessibleName() == QString::fromUtf8(name)) return *button;
    }
    ADD_FAILURE() << name << " is not in the menu";
    return *menu->findChildren<MenuButton*>().front();
  };
  auto highlighted = [&] {
    std::vector<std::string> names;
    for (MenuButton* button : menu->findChildren<MenuButton*>()) {
      if (button->isVisible() && button->isHovered()) names.push_back(button->accessibleName().toStdString());
    }
    return names;
  };
  auto pointAt = [&](MenuButton& button) {
    const QPoint at = centreOf(button);
    probe_->moveTo(at.x(), at.y());
    EXPECT_TRUE(testing::runEventsUntil([&] { return button.isHovered(); }))
        << button.accessibleName().toStdString() << " never lit";
  };

  // The submenu opens beside the window, on the screen, and leaves one row lit after it.
  MenuButton& recent = row("Recent Transcriptions");
  pointAt(recent);
  const QPoint recentCentre = centreOf(recent);
  probe_->click(recentCentre.x(), recentCentre.y());
  QMenu& submenu = menu->recentTranscriptionsMenu();
  ASSERT_TRUE(testing::runEventsUntil([&] { return submenu.isVisible() && probe_->isViewable(submenu.winId()); }));
  const Rect opened = settled(submenu, false);
  EXPECT_FALSE(testing::X11WindowProbe::intersects(opened, shown))
      << "the submenu " << text(opened) << " covers its window " << text(shown);
  EXPECT_TRUE(testing::X11WindowProbe::contains(area, opened)) << text(opened) << " outside " << text(area);
  testing::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray-window-submenu-beside");
  // The user goes into the submenu, chooses the entry and comes back to another row.
  QAction* entry = submenu.actions().front();
  const QPoint entryCentre = submenu.mapToGlobal(submenu.actionGeometry(entry).center());
  probe_->moveTo(entryCentre.x(), entryCentre.y());
  ASSERT_TRUE(testing::runEventsUntil([&] { return submenu.activeAction() == entry; }));
  probe_->click(entryCentre.x(), entryCentre.y());
  ASSERT_TRUE(testing::runEventsUntil([&] { return !submenu.isVisible(); }));
  pointAt(row("Settings"));
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Settings"});

  // Opened again, and left for another row of the window while it is open: the click
  // there closes it.
  pointAt(recent);
  probe_->click(recentCentre.x(), recentCentre.y());
  ASSERT_TRUE(testing::runEventsUntil([&] { return submenu.isVisible() && probe_->isViewable(submenu.winId()); }));
  const QPoint checkCentre = centreOf(row("Check for Updates"));
  probe_->moveTo(checkCentre.x(), checkCentre.y());
  probe_->click(checkCentre.x(), checkCentre.y());
  ASSERT_TRUE(testing::runEventsUntil([&] { return !submenu.isVisible(); }));
  pointAt(row("Check for Updates"));
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Check for Updates"});

  // The user leaves the window and clicks elsewhere, which closes it; opened again,
  // the pointer goes to another row.
  probe_->moveTo(area.x + 100, area.y + 100);
  probe_->click(area.x + 100, area.y + 100);
  ASSERT_TRUE(testing::runEventsUntil([&] { return !window.isVisible() && !probe_->isViewable(window.winId()); }));
  window.present(QRect(area.x + area.width - 24, area.y + area.height - 24, 24, 24));
  settled(window, false);
  pointAt(row("Quit"));
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Quit"});
  testing::saveScreenshot(testing::grabWidget(window), "tray-window-one-row-lit");
}

// Another window of the application, which counts the keys the server brings it.
class KeyCountingWindow final : public QWidget {
 public:
  KeyCountingWindow() {
    setWindowTitle("Another window");
    setAccessibleName("Another window");
    resize(300, 200);
  }
  int releasesOfQ = 0;

 protected:
  void keyReleaseEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Q && !event->isAutoRepeat()) ++releasesOfQ;
    QWidget::keyReleaseEvent(event);
  }
};

TEST_F(TrayWindowDesktopTest, CtrlQTypedWhileTheWindowHasTheKeyboardQuitsWhateverItHoldsAndNotFromAnotherWindow) {
  testing::XTestTypist typist(std::getenv("DISPLAY"));
  testing::OnboardingRig rig;
  testing::FakeStatusMenuSource source;
  int quits = 0;
  StatusMenuActions actions;
  actions.quit = [&quits] { ++quits; };
  auto typeCtrlQ = [&] {
    typist.press(XK_Control_L);
    typist.tap(XK_q);
    typist.release(XK_Control_L);
    typist.sync();
  };
  const Rect area = probe_->workArea();

  for (const bool asPopup : {true, false}) {
    SCOPED_TRACE(asPopup ? "the tray's popup" : "the window of a desktop without a tray");
    quits = 0;
    source.current.hasMicrophonePermission = true;
    source.current.hasAccessibilityPermission = true;
    source.current.lifecycle = LocalModelLifecycleState::ready;
    TrayWindow window([&] { return std::make_unique<StatusMenu>(source, rig.permissions, actions); }, asPopup,
                      [&quits] { ++quits; });
    window.refresh(menuRebuildId(true, true, true));
    window.present(asPopup ? QRect(area.x + area.width - 24, area.y + area.height - 24, 24, 24) : QRect());
    settled(window, false);
    // The server sends it the keys: the popup holds the keyboard, the window has the focus.
    auto hasKeyboard = [&] {
      return asPopup ? QApplication::activePopupWidget() == &window
                     : QApplication::activeWindow() == &window && probe_->focusWindow() == window.winId();
    };
    ASSERT_TRUE(testing::runEventsUntil(hasKeyboard)) << "the window never got the keyboard";

    typeCtrlQ();
    ASSERT_TRUE(testing::runEventsUntil([&] { return quits >= 1; })) << "Ctrl+Q did not quit";
    EXPECT_EQ(quits, 1);

    // The microphone goes away while it is open: the setup-incomplete view is built in
    // place of the menu, and the key still quits.
    source.current.hasMicrophonePermission = false;
    ASSERT_TRUE(window.refresh(menuRebuildId(false, true, true)));
    QWidget* fix = testing::findControl(window, "Fix Setup");
    ASSERT_NE(fix, nullptr);
    ASSERT_TRUE(testing::runEventsUntil([&] { return fix->isVisible(); }));
    settled(window, false);
    // It stayed on screen with the keyboard: never unmapped for a moment in between.
    EXPECT_TRUE(hasKeyboard());
    testing::saveScreenshot(testing::grabWidget(window),
                            asPopup ? "tray-popup-setup-incomplete" : "status-window-setup-incomplete");
    typeCtrlQ();
    ASSERT_TRUE(testing::runEventsUntil([&] { return quits >= 2; })) << "Ctrl+Q did not quit the rebuilt content";
    EXPECT_EQ(quits, 2);

    // Another window has the keyboard (the popup closed first, as it does when the user
    // goes elsewhere): the key is that window's.
    if (asPopup) {
      window.hide();
      ASSERT_TRUE(testing::runEventsUntil([&] { return !probe_->isViewable(window.winId()); }));
    }
    KeyCountingWindow other;
    other.show();
    other.raise();
    other.activateWindow();
    ASSERT_TRUE(testing::runEventsUntil([&] { return other.isActiveWindow(); }));
    EXPECT_EQ(window.isVisible(), !asPopup);
    typeCtrlQ();
    ASSERT_TRUE(testing::runEventsUntil([&] { return other.releasesOfQ == 1; })) << "the other window never got Q";
    EXPECT_EQ(quits, 2);
    other.hide();
    window.hide();
  }
}

}  // namespace
}  // namespace murmurel
