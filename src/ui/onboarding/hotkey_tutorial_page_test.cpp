// The hotkey tutorial: the user's keys in its two rows, the Fn tips and "Get Started".

#include "ui/onboarding/hotkey_tutorial_page.h"

#include <QAbstractButton>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel {
namespace {

// Widgets need a QApplication; when this process already runs a different kind of Qt application,
// the tests are skipped rather than failed.
class HotkeyTutorialPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }
  testing::OnboardingRig rig;
};

TEST_F(HotkeyTutorialPageTest, TheRowsNameTheStoredKeysAndTheTipsFollowTheHoldToTalkKey) {
  struct Case {
    std::optional<std::string> hotkey;  // none: not stored
    std::optional<std::string> handsFree;
    std::string quick;
    std::string hands;
    bool tips;
  };
  // Each case stores the two keys as given and checks the text after show. The "Fn" case traces
  // the exact match: its rows still name Super, but showsFnTips compares against "fn" and so shows
  // no tips.
  const std::vector<Case> cases = {
      // Nothing stored, and what detection stores for an Apple keyboard: "fn" is Super.
      {std::nullopt, std::nullopt, "Hold Super to record, release to transcribe",
       "Press Super+Space to start, press again to stop", true},
      {"fn", "", "Hold Super to record, release to transcribe", "Press Super+Space to start, press again to stop",
       true},
      {"option", std::nullopt, "Hold Alt to record, release to transcribe",
       "Press Alt+Space to start, press again to stop", false},
      // What detection stores for every other keyboard.
      {"control", "control+option", "Hold Ctrl to record, release to transcribe",
       "Press Ctrl+Alt+Space to start, press again to stop", false},
      {"control+option", "option", "Hold Ctrl+Alt to record, release to transcribe",
       "Press Alt+Space to start, press again to stop", false},
      // Settings the hotkey does not take: named as the Super key it falls back to.
      {"Fn", "command", "Hold Super to record, release to transcribe",
       "Press Super+Space to start, press again to stop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hotkey.value_or("(none)") + " / " + c.handsFree.value_or("(none)"));
    // Both keys are cleared first, so a case never inherits the previous case's values.
    rig.defaults.remove("hotkeyModifier");
    rig.defaults.remove("handsFreeModifier");
    if (c.hotkey) rig.defaults.set("hotkeyModifier", *c.hotkey);
    if (c.handsFree) rig.defaults.set("handsFreeModifier", *c.handsFree);
    HotkeyTutorialPage page(rig.defaults, [] {});
    // Construction leaves the tips hidden; only the show below decides them.
    EXPECT_FALSE(page.fnTipsShown()) << "the first draw has no tips";
    // show() on a widget without a parent sends a non-spontaneous show event, which runs refresh
    // and the tips decision.
    page.show();
    EXPECT_EQ(page.quickDictationText().toStdString(), c.quick);
    EXPECT_EQ(page.longDictationText().toStdString(), c.hands);
    EXPECT_EQ(page.fnTipsShown(), c.tips);
  }
}

TEST_F(HotkeyTutorialPageTest, TheFnTipsDecisionReadsTheDesktopsFnSettingWhereThereIsOne) {
  struct Case {
    bool opened;
    std::optional<std::int64_t> usage;
    std::string hotkey;
    bool tips;
  };
  // Each case reads as opened, usage, key, tips. With a desktop setting, usage 2 keeps the "fn"
  // tips, and 0 or none removes them. Without one, only the key counts.
  const std::vector<Case> cases = {
      {true, 2, "fn", true},         {true, 0, "fn", false},     {true, std::nullopt, "fn", false},
      {true, 3, "option", false},    {false, std::nullopt, "fn", true}, {false, std::nullopt, "control", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotkeyTutorialPage::showsFnTips(c.opened, c.usage, c.hotkey), c.tips)
        << c.opened << " " << c.usage.value_or(-1) << " " << c.hotkey;
  }
}

TEST_F(HotkeyTutorialPageTest, EachPressOfGetStartedCallsOnNextAndTheKeysAreReadAgainOnAppearing) {
  int next = 0;
  HotkeyTutorialPage page(rig.defaults, [&] { ++next; });
  page.show();
  QAbstractButton* start = testing::visibleButton(page, QStringLiteral("Get Started"));
  ASSERT_NE(start, nullptr);
  start->click();
  // Two clicks give two calls, because the button never disables itself.
  start->click();
  EXPECT_EQ(next, 2);

  // The key changes while the page is shown, and nothing redraws until the hide and show. The new
  // show event then calls refresh and turns the tips off for "option".
  rig.defaults.set("hotkeyModifier", "option");
  page.hide();
  page.show();
  EXPECT_EQ(page.quickDictationText().toStdString(), "Hold Alt to record, release to transcribe");
  EXPECT_FALSE(page.fnTipsShown());
}

}  // namespace
}  // namespace murmurel
