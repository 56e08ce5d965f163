/*
 * Tests the recording indicator. `elapsedFormatted` turns seconds into minutes and seconds, and
 * `RecordingIndicatorView` shows its parts for each dictation state. A message at opacity zero
 * takes no room, the cancel button reacts to hover and click, and `IndicatorGlyph` sets bar
 * heights over time. The fixture makes the offscreen Qt application before its view and builds
 * recording content whose cancel action counts into `cancels`. `show` lays the view out before
 * each check. `shownParts` turns the visible named children into a list in reading order, so the
 * tests compare parts by accessible name.
 */
#include "ui/indicator/recording_indicator_view.h"

#include <QApplication>
#include <QEnterEvent>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/audio_capture_error.h"
#include "ui/indicator/recording_indicator_panel.h"
#include "ui/test_support/qt_test_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

// Fractions are cut, not rounded: 125.7 keeps 125 whole seconds, which is 2 minutes 5 seconds,
// "2:05", and 59.999 gives "0:59". Minutes never roll into hours (3600 gives "60:00"), and
// negative, NaN and infinite inputs all read "0:00".
TEST(RecordingIndicatorElapsed, FormatsWholeMinutesAndSeconds) {
  struct Case {
    double seconds;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : std::vector<Case>{{125.7, "2:05"},
                                         {600, "10:00"},
                                         {0, "0:00"},
                                         {59.999, "0:59"},
                                         {75, "1:15"},
                                         {3600, "60:00"},
                                         {-3, "0:00"},
                                         {nan, "0:00"},
                                         {std::numeric_limits<double>::infinity(), "0:00"}}) {
    // Streaming the input tells which case failed.
    EXPECT_EQ(elapsedFormatted(c.seconds), c.text) << c.seconds;
  }
}

// The parts shown, in the order they sit: top to bottom, then left to right.
std::vector<std::string> shownParts(QWidget& view) {
  // Holds the position read when the child was collected, the key the sort orders by.
  struct Part {
    QWidget* widget;
    QPoint at;
  };
  std::vector<Part> parts;
  // findChildren searches the whole tree, so nested widgets count too. isVisibleTo judges
  // visibility against the view itself, and children without an accessible name, such as plain
  // containers, are left out.
  for (QWidget* child : view.findChildren<QWidget*>()) {
    if (child->isVisibleTo(&view) && !child->accessibleName().isEmpty()) parts.push_back({child, child->pos()});
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    // Parts of one row share their vertical centre.
    const int ay = a.at.y() + a.widget->height() / 2;
    const int by = b.at.y() + b.widget->height() / 2;
    // Centres within 2 pixels are one row and then order by x. For example, centres at 10 and 12
    // compare by x, while 10 and 13 put the first above.
    if (std::abs(ay - by) > 2) return ay < by;
    return a.at.x() < b.at.x();
  });
  std::vector<std::string> names;
  for (const Part& part : parts) names.push_back(part.widget->accessibleName().toStdString());
  return names;
}

class RecordingIndicatorViewTest : public ::testing::Test {
 protected:
  // Before the view below: widgets need the application.
  struct Application {
    // Members start in declaration order, so this runs before `view` below is built, and the
    // widget is never made without an application.
    Application() { testing::ensureOffscreenQtApplication(); }
  } application_;

  RecordingIndicatorContent recording() {
    RecordingIndicatorContent content;
    content.state = DictationState::recording();
    // Captures the fixture, so every cancel lands in `cancels`. A set `onCancel` is also what
    // gives the view its cancel button, as the without-cancel case shows.
    content.onCancel = [this] { ++cancels; };
    // The warning and tip texts are present, but at default opacity they are not shown: the plain
    // recording case expects only "Recording" and "Cancel recording".
    content.warningMessage = "You've been talking for 9 minutes. Limit's 10. I admire the stamina.";
    content.handsFreeTipMessage = RecordingIndicatorPanel::handsFreeTipMessage("Ctrl+Alt+Space");
    return content;
  }

  // Lays the view out as the panel shows it.
  void show(RecordingIndicatorContent content) {
    // adjustSize shrinks the view to its size hint, so sizes can be compared between cases.
    // processEvents lets pending show and layout events run before anything is measured.
    view.setContent(std::move(content));
    view.adjustSize();
    view.show();
    QApplication::processEvents();
  }

  RecordingIndicatorView view;
  int cancels = 0;
};

// Each case builds its content on demand, so it gets a fresh `recording()` wired to this fixture.
// Parts are listed top to bottom, with warning and tip above the row. Idle expects nothing.
TEST_F(RecordingIndicatorViewTest, EachStateShowsItsPartsInOrder) {
  struct Case {
    const char* name;
    std::function<RecordingIndicatorContent()> content;
    std::vector<std::string> parts;
  };
  // The accessible names of the warning and the tip, not their texts.
  const std::string warning = "Long recording warning";
  const std::string tip = "Hands-free tip";
  const std::vector<Case> cases = {
      {"indicator-recording", [&] { return recording(); }, {"Recording", "Cancel recording"}},
      {"indicator-recording-handsfree-email",
       [&] {
         auto c = recording();
         c.isHandsFree = true;
         c.powerMode = PowerMode::email;
         c.elapsedTime = 75;
         return c;
       },
       {"E-mail mode", "Elapsed time", "Recording", "Cancel recording"}},
      {"indicator-recording-warning-and-tip",
       [&] {
         auto c = recording();
         // Even half faded, the warning counts as shown and keeps its place.
         c.warningOpacity = 0.5;
         c.handsFreeTipOpacity = 1;
         return c;
       },
       {warning, tip, "Recording", "Cancel recording"}},
      {"indicator-recording-tip",
       [&] {
         auto c = recording();
         c.handsFreeTipOpacity = 1;
         return c;
       },
       {tip, "Recording", "Cancel recording"}},
      {"indicator-recording-warning",
       [&] {
         auto c = recording();
         c.warningOpacity = 1;
         return c;
       },
       {warning, "Recording", "Cancel recording"}},
      {"indicator-recording-without-cancel",
       [&] {
         auto c = recording();
         // Without a cancel action the button is left out entirely.
         c.onCancel = nullptr;
         return c;
       },
       {"Recording"}},
      {"indicator-processing-email",
       [&] {
         RecordingIndicatorContent c;
         c.state = DictationState::processing();
         c.powerMode = PowerMode::email;
         return c;
       },
       {"E-mail mode", "Processing"}},
      {"indicator-processing",
       [&] {
         RecordingIndicatorContent c;
         c.state = DictationState::processing();
         return c;
       },
       {"Processing"}},
      {"indicator-error",
       [&] {
         RecordingIndicatorContent c;
         c.state = DictationState::error("Couldn't hear you — check your microphone");
         return c;
       },
       {"Microphone problem", "Indicator message"}},
      {"indicator-error-no-audio",
       [&] {
         RecordingIndicatorContent c;
         // A message built from a capture error with "Ctrl" as the shortcut text gives the same
         // two parts as a written one.
         c.state = DictationState::error(AudioCaptureError::noAudioCaptured().errorDescription("Ctrl"));
         return c;
       },
       {"Microphone problem", "Indicator message"}},
      {"indicator-not-ready",
       [&] {
         RecordingIndicatorContent c;
         c.state = DictationState::notReady("Local models need attention");
         return c;
       },
       {"Preparing", "Indicator message"}},
      {"indicator-idle", [&] { return RecordingIndicatorContent{}; }, {}},
  };
  // One view serves every case, so each `show` must drop the parts of the case before, or the list
  // comparison fails.
  for (const Case& c : cases) {
    show(c.content());
    EXPECT_EQ(shownParts(view), c.parts) << c.name;
    // EXPECT_EQ does not stop the loop, so the screenshot is saved even when the parts differ.
    testing::saveScreenshot(testing::grabWidget(view), c.name);
  }
}

TEST_F(RecordingIndicatorViewTest, TextsAreNeverWrappedOrCutAndTheCapsuleFitsItsContent) {
  RecordingIndicatorContent error;
  error.state = DictationState::error("Couldn't hear you — check your microphone");
  show(error);
  QWidget* text = nullptr;
  for (QWidget* child : view.findChildren<QWidget*>()) {
    // The widget is looked up once and reused after the next `show`, so the later checks rely on
    // the view keeping the same message widget across content changes.
    if (child->accessibleName() == "Indicator message") text = child;
  }
  ASSERT_NE(text, nullptr);
  const QFontMetrics metrics(text->font());
  // At least as wide as the text's advance means the text is not cut. A height of exactly one line
  // below means it is not wrapped.
  EXPECT_GE(text->width(), metrics.horizontalAdvance(QString::fromStdString(error.state.message)));
  EXPECT_EQ(text->height(), metrics.height()) << "one line";
  EXPECT_EQ(text->font().pixelSize(), 11);
  // Padding 16 at the sides and 8 above and below.
  EXPECT_EQ(view.height(), std::max(text->height(), 14) + 16);

  RecordingIndicatorContent notReady;
  notReady.state = DictationState::notReady("Local models need attention");
  show(notReady);
  // The same widget is restyled per state: 11 pixels for an error, 14 pixels semibold for not
  // ready.
  EXPECT_EQ(text->font().pixelSize(), 14);
  EXPECT_EQ(text->font().weight(), QFont::DemiBold);

  show(RecordingIndicatorContent{});
  // 16 on each side and 8 above and below gives 32 by 16.
  EXPECT_EQ(view.size(), QSize(32, 16)) << "idle is the padding alone";
}

TEST_F(RecordingIndicatorViewTest, AMessageAtOpacityZeroTakesNoSpace) {
  show(recording());
  // The default opacities already count as zero, so this is the size of the recording row alone.
  const QSize oneRow = view.size();
  auto faded = recording();
  faded.warningOpacity = 0;
  faded.handsFreeTipOpacity = 0;
  show(faded);
  EXPECT_EQ(view.size(), oneRow);

  auto appearing = recording();
  // Even 0.1 takes the warning's full room, so the height grows. The width grows too because the
  // warning is wider than the row.
  appearing.warningOpacity = 0.1;
  show(appearing);
  EXPECT_GT(view.height(), oneRow.height());
  EXPECT_GT(view.width(), oneRow.width()) << "the warning is wider than the row";
  // Fading back to zero must shrink the view to exactly the one-row size, not keep the larger one.
  show(faded);
  EXPECT_EQ(view.size(), oneRow) << "gone again once faded out";
}

TEST_F(RecordingIndicatorViewTest, TheCancelButtonRunsTheActionAndBrightensUnderThePointer) {
  show(recording());
  auto* button = view.findChild<CancelRecordingButton*>();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "Cancel recording (Esc)");
  EXPECT_EQ(button->accessibleName(), "Cancel recording");
  EXPECT_EQ(button->size(), QSize(16, 16));

  const QImage before = button->grab().toImage();
  // Local, window and screen positions all sit at the centre of the 16 by 16 button. sendEvent
  // delivers at once, so the hover flag can be checked right after.
  QEnterEvent enter(QPointF(8, 8), QPointF(8, 8), QPointF(8, 8));
  QApplication::sendEvent(button, &enter);
  EXPECT_TRUE(button->isHovering());
  const QImage hovered = button->grab().toImage();
  // The circle's edge, away from the cross: brighter while hovered.
  EXPECT_GT(qGray(hovered.pixel(8, 1)), qGray(before.pixel(8, 1)));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_FALSE(button->isHovering());

  // The click runs the content's `onCancel` exactly once.
  button->click();
  EXPECT_EQ(cancels, 1);
}

TEST(RecordingIndicatorBars, RunAsAWaveFromFourToSixteenPoints) {
  // Bar 0 starts low at 4, peaks at 16 after half a second and is back at 4 after one second.
  EXPECT_DOUBLE_EQ(IndicatorGlyph::barHeight(0, 0), 4);
  EXPECT_DOUBLE_EQ(IndicatorGlyph::barHeight(0, 0.5), 16);
  EXPECT_DOUBLE_EQ(IndicatorGlyph::barHeight(0, 1.0), 4);
  // Bar 2 starts 0.2 s later: it peaks at 0.7 s, when bar 0 is on its way down.
  EXPECT_DOUBLE_EQ(IndicatorGlyph::barHeight(2, 0.15), 4);
  EXPECT_DOUBLE_EQ(IndicatorGlyph::barHeight(2, 0.7), 16);
  EXPECT_LT(IndicatorGlyph::barHeight(0, 0.7), 16);
}

}  // namespace
}  // namespace murmurel
