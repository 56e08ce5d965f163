/*
 * Desktop tests of the settings window on the X11 platform plugin, where showing, stacking and
 * activating windows go through a real display server. One test renders the General and Snippets
 * tabs to screenshots and checks that the custom-word chips wrap and that three correction rows
 * appear. Another checks that a second show brings back the same window above another one. The
 * third plays a cue-sound preview into a private PulseAudio null sink and listens for it.
 * runEventsUntil bridges the asynchronous steps by polling the Qt event loop until a condition
 * holds or time runs out.
 */
#include "ui/settings/settings_window.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "platform/linux/canberra_cue_sound_player.h"
#include "platform/linux/test_support/null_sink_monitor.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/snippets_sections.h"
#include "ui/settings/snippets_settings_view.h"
#include "ui/settings/test_support/settings_fixture.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using testing::findNamed;
using testing::widgetsOf;

// Runs the event loop until `condition` holds; false after `limit`.
bool runEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // steady_clock, so a change of the wall clock can neither cut the wait short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each pass handles pending events for at most 10 ms; the condition is checked before the
    // deadline, so a condition that already holds returns true at once.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class SettingsDesktopTest : public testing::SettingsFixture {
 protected:
  // "xcb" selects Qt's X11 platform plugin rather than an offscreen one.
  SettingsDesktopTest() : SettingsFixture("xcb") {}

  // What the window shows on screen, saved for people to look at.
  static QImage shoot(SettingsWindow& window, const std::string& name) {
    // Pending layout and paint events run first, so the grab shows the settled window.
    QApplication::processEvents();
    const QImage image = testing::grabWidget(window);
    const QString path = testing::saveScreenshot(image, name);
    EXPECT_FALSE(path.isEmpty()) << "could not save " << name;
    return image;
  }
};

TEST_F(SettingsDesktopTest, GeneralAndSnippetsRenderWithWrappingChipsAndThreeCorrections) {
  // The chip check further down expects these eleven words to need at least two rows at the
  // window's width; the three corrections give the three CorrectionRow widgets counted there.
  writeVocabulary({"Kubernetes", "Context7", "MLX", "PostgreSQL", "Grafana", "Prometheus", "TypeScript", "Murmurel",
                   "WebAssembly", "OpenTelemetry", "Tailscale"},
                  {{"my email", "ada.lovelace@example.com"},
                   {"sig", "Best regards,\nAda Lovelace\nAnalytical Engines Ltd., 12 St James's Square, London"}},
                  {correction("teh", "the", 0.95, CorrectionType::style, 4),
                   correction("kube", "Kube", 0.5 + 0.2 + 0.2, CorrectionType::properNoun, 2),
                   correction("jason", "JSON", 0.6, CorrectionType::vocabulary, 1)});
  SettingsWindowController controller(services());
  controller.show();
  SettingsWindow& window = *controller.window();
  // Mapping and activation arrive from the display server asynchronously, hence the polling.
  ASSERT_TRUE(runEventsUntil([&] { return window.isVisible() && window.isActiveWindow(); }));
  EXPECT_EQ(window.size(), QSize(500, 450));

  // The tab bar's preferred width must fit the fixed 500 pixels, or the last tabs would be out of
  // sight.
  EXPECT_LE(window.tabs().tabBar()->sizeHint().width(), 500) << "the last tabs are cut off";
  const QImage general = shoot(window, "settings-general");
  // More than eight distinct colours is taken as evidence that the tab was actually painted.
  EXPECT_GT(testing::distinctColours(general), 8) << "the General tab looks blank";
  auto* generalView = dynamic_cast<GeneralSettingsView*>(window.tabs().currentWidget());
  ASSERT_NE(generalView, nullptr);
  findNamed<QToolButton>(*generalView, "Super key tips")->click();
  QScrollArea* generalScroll = generalView->findChild<QScrollArea*>();
  ASSERT_NE(generalScroll, nullptr);
  QApplication::processEvents();
  // Scrolls the General page down to the Chinese variant picker for the second picture.
  generalScroll->ensureWidgetVisible(findNamed<QWidget>(*generalView, "Chinese variant"));
  shoot(window, "settings-general-lower");

  // Index 2 is Snippets in the order of kTabs.
  window.tabs().setCurrentIndex(2);
  auto* snippets = dynamic_cast<SnippetsSettingsView*>(window.tabs().currentWidget());
  ASSERT_NE(snippets, nullptr);
  // Chips on one row share a y, so the number of distinct y values is the number of rows; chips()
  // may be null, which counts as zero rows.
  auto chipRows = [&] {
    std::set<int> rows;
    if (QWidget* chips = snippets->customWords().chips()) {
      for (auto* chip : widgetsOf<CustomWordChip>(*chips)) rows.insert(chip->y());
    }
    return rows.size();
  };
  // Polled because the chips reach their final positions only after layout events have run.
  EXPECT_TRUE(runEventsUntil([&] { return chipRows() >= 2; })) << "the chips did not wrap: " << chipRows() << " row";
  EXPECT_EQ(widgetsOf<CorrectionRow>(*snippets).size(), 3u);
  const QImage top = shoot(window, "settings-snippets");
  EXPECT_GT(testing::distinctColours(top), 8) << "the Snippets tab looks blank";
  // The corrections sit below the fold: a second picture shows them.
  snippets->page().scrollArea().ensureWidgetVisible(widgetsOf<CorrectionRow>(*snippets).back());
  shoot(window, "settings-snippets-corrections");
  // The window keeps its fixed size after the content has changed and scrolled.
  EXPECT_EQ(window.size(), QSize(500, 450));
}

TEST_F(SettingsDesktopTest, OpeningAgainBringsTheOpenWindowAboveAnotherOne) {
  SettingsWindowController controller(services());
  controller.show();
  SettingsWindow* window = controller.window();
  ASSERT_TRUE(runEventsUntil([&] { return window->isActiveWindow(); }));

  QWidget other;
  other.setWindowTitle(QStringLiteral("Another window"));
  other.resize(600, 500);
  other.show();
  other.raise();
  other.activateWindow();
  // The other window must be active first, so the check below proves that the second show brought
  // the settings forward.
  ASSERT_TRUE(runEventsUntil([&] { return other.isActiveWindow(); })) << "the other window never came forward";

  // The window still exists, so show reuses it and only raises and activates it.
  controller.show();
  EXPECT_EQ(controller.window(), window);
  EXPECT_TRUE(runEventsUntil([&] { return window->isActiveWindow(); }))
      << "opening the settings again left them behind the other window";
}

TEST_F(SettingsDesktopTest, ThePreviewPlaysTheEffectiveSoundIntoTheSoundServer) {
  // Without a private sound server the test would play into the real one, so it skips instead.
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private sound server: run under scripts/with-desktop";
  testing::PrivateSink sink;
  ASSERT_TRUE(sink.ok()) << "could not add a null sink to the sound server";
  ::setenv("PULSE_SINK", sink.name().c_str(), 1);
  testing::SinkMonitor monitor(sink.name());
  ASSERT_TRUE(monitor.failure().empty()) << monitor.failure();
  // Waits for silence first, so sound left from earlier is not taken for the preview.
  ASSERT_TRUE(monitor.waitForSilence(5, 500));

  defaults_->set("handsFreeEndSound", "Whistle");  // names no sound: the row's fallback, Pop, plays
  {
    CanberraCueSoundPlayer player(log_.logger(), TaskPool::shared());
    SettingsServices withPlayer = services();
    withPlayer.sounds = &player;
    GeneralSettingsView view(withPlayer, false);
    view.show();
    findNamed<QToolButton>(view, "Preview end sound")->click();
    EXPECT_TRUE(monitor.waitForSound(500)) << "nothing audible within 5 s of the preview";
    ASSERT_TRUE(monitor.waitForSilence(5, 500));

    auto* start = findNamed<QComboBox>(view, "Start sound");
    start->setCurrentIndex(start->findText("None"));
    // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the signal
    // is emitted by hand to run the view's handler.
    emit start->activated(start->currentIndex());
    auto* preview = findNamed<QToolButton>(view, "Preview start sound");
    EXPECT_FALSE(preview->isEnabled());
    preview->click();  // a disabled button does nothing, whatever clicks it
    // Listens for a while to be sure the disabled preview made no sound.
    EXPECT_TRUE(monitor.waitForSilence(30, 30)) << "None made a sound";
  }
  ::unsetenv("PULSE_SINK");
}

}  // namespace
}  // namespace murmurel
