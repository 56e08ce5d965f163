/*
 * Drives the General tab through a settings fixture whose fake services (defaults_, sounds_,
 * loginItem_, log_, localeId_) record what the view does. Widgets are found by name and clicked or
 * picked as a user would, and each test checks what was stored, shown, played or logged. The last
 * two tests run this program again as a child process with its own LANG, because the process
 * locale that the Chinese default falls back to cannot change within one process.
 */
#include "ui/settings/general_settings_view.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QLabel>
#include <QToolButton>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "ui/settings/settings_window.h"
#include "ui/settings/test_support/settings_fixture.h"

namespace murmurel {
namespace {

using testing::findNamed;

class GeneralSettingsViewTest : public testing::SettingsFixture {
 protected:
  // The view is shown so that showEvent runs and stores the Chinese default, as it does for a real
  // window.
  std::unique_ptr<GeneralSettingsView> makeView(bool launchAtLogin = false) {
    auto view = std::make_unique<GeneralSettingsView>(services(), launchAtLogin);
    view->resize(500, 450);
    view->show();
    return view;
  }
  // Picks entry `text` of a menu as a user does.
  static void choose(QComboBox& menu, const QString& text) {
    const int index = menu.findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    menu.setCurrentIndex(index);
    // setCurrentIndex does not emit activated, the signal the view listens to, so the test emits
    // it by hand.
    emit menu.activated(index);
  }
};

TEST_F(GeneralSettingsViewTest, ChoosingATriggerKeyStoresItAndTheChordFollowsWithoutReopening) {
  auto view = makeView();
  // With nothing stored, the default "fn" modifier shows as the Super segment and chord.
  EXPECT_EQ(view->handsFreeShortcut().text(), "Super+Space");
  // The segments name the desktop's keys; the stored values stay.
  auto* super = findNamed<QAbstractButton>(*view, "Super");
  auto* alt = findNamed<QAbstractButton>(*view, "Alt");
  auto* ctrl = findNamed<QAbstractButton>(*view, "Ctrl");
  ASSERT_TRUE(super && alt && ctrl);
  EXPECT_TRUE(super->isChecked());
  ctrl->click();
  EXPECT_EQ(defaults_->string("hotkeyModifier"), "control");
  EXPECT_EQ(view->handsFreeShortcut().text(), "Ctrl+Space");
  EXPECT_FALSE(super->isChecked());
  alt->click();
  EXPECT_EQ(defaults_->string("hotkeyModifier"), "option");
  EXPECT_EQ(view->handsFreeShortcut().text(), "Alt+Space");

  // What first-launch detection stores for a keyboard of another maker.
  defaults_->set("hotkeyModifier", "control");
  defaults_->set("handsFreeModifier", "control+option");
  // Assigning a new view destroys the old one. The new view reads the changed defaults from
  // scratch.
  view = makeView();
  EXPECT_TRUE(findNamed<QAbstractButton>(*view, "Ctrl")->isChecked());
  EXPECT_EQ(view->handsFreeShortcut().text(), "Ctrl+Alt+Space");

  defaults_->set("hotkeyModifier", "hyper");  // a value the picker does not offer
  view = makeView();
  for (const char* name : {"Super", "Alt", "Ctrl"}) {
    EXPECT_FALSE(findNamed<QAbstractButton>(*view, name)->isChecked()) << name << " shows as chosen";
  }
}

TEST_F(GeneralSettingsViewTest, AutoStopOffersFiveChoicesAndStoresTheMinutes) {
  auto view = makeView();
  auto* menu = findNamed<QComboBox>(*view, "Auto-stop after");
  ASSERT_NE(menu, nullptr);
  // With nothing stored, the menu shows the 20-minute default.
  EXPECT_EQ(menu->currentText(), "20 min");
  ASSERT_EQ(menu->count(), 5);
  choose(*menu, "5 min");
  EXPECT_EQ(defaults_->integer("handsFreeAutoStopMinutes"), 5);

  defaults_->set("handsFreeAutoStopMinutes", static_cast<std::int64_t>(4294967301));  // 5 once cut to 32 bits
  view = makeView();
  // Out of range, so the menu shows no entry rather than the 5 that truncation would give.
  EXPECT_EQ(findNamed<QComboBox>(*view, "Auto-stop after")->currentIndex(), -1);
}

TEST_F(GeneralSettingsViewTest, SoundRowsShowAndPreviewTheirFallbackForAnUnknownNameAndDisablePreviewForNone) {
  // "Whistle" names no sound, so the End row falls back to Pop for both display and preview.
  defaults_->set("handsFreeEndSound", "Whistle");
  auto view = makeView();
  auto* end = findNamed<QComboBox>(*view, "End sound");
  auto* start = findNamed<QComboBox>(*view, "Start sound");
  ASSERT_TRUE(end && start);
  EXPECT_EQ(end->currentText(), "Pop");
  EXPECT_EQ(start->currentText(), "Glass");
  EXPECT_EQ(findNamed<QComboBox>(*view, "Cancel sound")->currentText(), "Basso");
  // Fifteen sounds are listed, with None last.
  ASSERT_EQ(end->count(), 15);
  EXPECT_EQ(end->itemText(14), "None");

  findNamed<QToolButton>(*view, "Preview end sound")->click();
  EXPECT_EQ(sounds_.played, std::vector<HandsFreeSound>{HandsFreeSound::pop});
  EXPECT_EQ(defaults_->string("handsFreeEndSound"), "Whistle") << "showing the fallback rewrote the setting";

  // Choosing None stores "None" and disables only that row's preview. The other rows keep theirs.
  choose(*start, "None");
  EXPECT_EQ(defaults_->string("handsFreeStartSound"), "None");
  EXPECT_FALSE(findNamed<QToolButton>(*view, "Preview start sound")->isEnabled());
  EXPECT_TRUE(findNamed<QToolButton>(*view, "Preview end sound")->isEnabled());
  EXPECT_TRUE(findNamed<QToolButton>(*view, "Preview cancel sound")->isEnabled());

  choose(*end, "Submarine");
  EXPECT_EQ(defaults_->string("handsFreeEndSound"), "Submarine");
  findNamed<QToolButton>(*view, "Preview end sound")->click();
  EXPECT_EQ(sounds_.played.back(), HandsFreeSound::submarine);
}

TEST_F(GeneralSettingsViewTest, LaunchAtLoginStartsFromTheLoginItemAndAFailedChangeIsTriedOnceAndUndone) {
  struct Start {
    LoginItemStatus status;
    bool on;
  };
  // Each login-item status opens a window whose box is checked only for enabled. Building the
  // window must not register or unregister anything.
  for (const Start& start : {Start{LoginItemStatus::enabled, true}, Start{LoginItemStatus::disabled, false},
                             Start{LoginItemStatus::notFound, false}, Start{LoginItemStatus::notRegistered, false}}) {
    loginItem_.state = start.status;
    SettingsWindow window(services());
    EXPECT_EQ(findNamed<QCheckBox>(window, "Launch at login")->isChecked(), start.on);
  }
  EXPECT_EQ(loginItem_.registrations + loginItem_.unregistrations, 0) << "opening the window changed the login item";

  loginItem_.state = LoginItemStatus::notRegistered;
  auto view = makeView(false);
  QCheckBox& toggle = view->launchAtLoginSwitch();
  toggle.click();
  EXPECT_EQ(loginItem_.state, LoginItemStatus::enabled);
  toggle.click();
  EXPECT_EQ(loginItem_.state, LoginItemStatus::notRegistered);
  EXPECT_EQ(loginItem_.registrations, 1);
  EXPECT_EQ(loginItem_.unregistrations, 1);
  EXPECT_TRUE(log_.entries("Failed to enable launch at login").empty());

  // With a failure set, the next registration fails. The box returns to off, and the counts show
  // that the reset made no extra call.
  loginItem_.failure = "cannot write ~/.config/autostart/murmurel.desktop: Permission denied";
  toggle.click();
  EXPECT_FALSE(toggle.isChecked());
  // Two registrations: the earlier successful one plus the failed attempt.
  EXPECT_EQ(loginItem_.registrations, 2) << "the reset registered again";
  EXPECT_EQ(loginItem_.unregistrations, 1) << "the reset unregistered";
  auto entries = log_.entries("Failed to enable launch at login");
  ASSERT_EQ(entries.size(), 1u);
  // The log entry records the error level, the app component and the error text.
  EXPECT_EQ(entries[0].value("lvl", ""), "error");
  EXPECT_EQ(entries[0].value("cmp", ""), "app");
  EXPECT_NE(entries[0].value("err", "").find("Permission denied"), std::string::npos) << entries[0].dump();

  loginItem_.failure.reset();
  loginItem_.state = LoginItemStatus::enabled;
  // The same check for disabling: a failed unregister leaves the box on and logs the disable
  // message once.
  view = makeView(true);
  loginItem_.failure = "cannot remove it";
  view->launchAtLoginSwitch().click();
  EXPECT_TRUE(view->launchAtLoginSwitch().isChecked());
  EXPECT_EQ(loginItem_.unregistrations, 2);
  EXPECT_EQ(loginItem_.registrations, 2);
  EXPECT_EQ(log_.entries("Failed to disable launch at login").size(), 1u);
}

TEST_F(GeneralSettingsViewTest, TheChineseDefaultIsStoredOnlyWhenNoneIsStored) {
  struct Case {
    const char* locale;
    std::optional<std::string> stored;
    std::string after;
  };
  // An unset or empty stored variant takes the locale's default, for example en_US gives
  // traditional. Any stored value that is not empty is kept, even an unknown one.
  const Case cases[] = {
      {"zh_CN", std::nullopt, "simplified"}, {"zh_Hant_TW", std::nullopt, "traditional"},
      {"zh_TW", "", "traditional"},          {"en_US", std::nullopt, "traditional"},
      {"en_US", "simplified", "simplified"}, {"zh_CN", "klingon", "klingon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " / " + c.stored.value_or("(unset)"));
    c.stored ? defaults_->set("chineseVariant", *c.stored) : defaults_->remove("chineseVariant");
    localeId_ = c.locale;
    auto view = makeView();
    EXPECT_EQ(defaults_->string("chineseVariant"), c.after);
    // Each segment is checked only when the stored value is its own, so "klingon" leaves both
    // unchecked.
    EXPECT_EQ(findNamed<QAbstractButton>(*view, "Simplified (简体)")->isChecked(), c.after == "simplified");
    EXPECT_EQ(findNamed<QAbstractButton>(*view, "Traditional (繁體)")->isChecked(), c.after == "traditional");
  }
  auto view = makeView();
  // A click stores the chosen variant directly.
  findNamed<QAbstractButton>(*view, "Simplified (简体)")->click();
  EXPECT_EQ(defaults_->string("chineseVariant"), "simplified");
}

TEST_F(GeneralSettingsViewTest, SuperKeyTipsAreCollapsedAtFirstAndTheirButtonsOpenTheDesktopSettings) {
  int keyboard = 0;
  int shortcuts = 0;
  SettingsServices withOpeners = services();
  withOpeners.openKeyboardSettings = [&] { ++keyboard; };
  withOpeners.openShortcutSettings = [&] { ++shortcuts; };
  GeneralSettingsView view(withOpeners, false);
  view.show();
  QWidget* tips = findNamed<QWidget>(view, "Super key tips text");
  ASSERT_NE(tips, nullptr);
  // The tips start hidden and show once the disclosure button is clicked.
  EXPECT_FALSE(tips->isVisible());
  findNamed<QToolButton>(view, "Super key tips")->click();
  EXPECT_TRUE(tips->isVisible());
  auto buttons = tips->findChildren<QAbstractButton*>();
  ASSERT_EQ(buttons.size(), 2);
  buttons[0]->click();
  buttons[1]->click();
  // Each Open button runs its own opener exactly once.
  EXPECT_EQ(keyboard, 1);
  EXPECT_EQ(shortcuts, 1);
}

}  // namespace
}  // namespace murmurel

namespace murmurel {
namespace {

TEST_F(GeneralSettingsViewTest, WrappedTextsGetTheLinesTheyNeed) {
  auto view = makeView();
  // The tips are expanded first, so their wrapped captions are laid out and checked too.
  findNamed<QToolButton>(*view, "Super key tips")->click();
  // Lets the pending layout run before the text is checked.
  QApplication::processEvents();
  testing::expectNoClippedText(*view);
}

}  // namespace
}  // namespace murmurel

namespace murmurel {
namespace {

// The default Chinese variant comes from the process's locale, which the C library and
// ICU read from LANG once: each locale needs a process of its own. The parent runs this
// test program again with one LANG and a settings file; the child opens the General tab
// on it and ends, and the parent reads what it stored.
constexpr const char* kChildSettingsVariable = "MURMUREL_CHINESE_DEFAULT_SETTINGS";

// Skipped unless the parent set the settings-file variable. Services are built without localeId,
// so showing the view resolves the default from LANG and stores it in the file the parent reads.
TEST(ChineseDefaultOfTheProcessLocale, ChildOpensTheGeneralTab) {
  const char* file = std::getenv(kChildSettingsVariable);
  if (file == nullptr) GTEST_SKIP() << "runs only as the child of ChineseDefaultTest";
  ASSERT_TRUE(testing::ensureWidgetsApplication());
  testing::TestLog log;
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file);
  testing::RecordingCueSoundPlayer sounds;
  testing::FakeLoginItem login;
  SettingsServices services;
  services.logger = &log.logger();
  services.userDefaults = &defaults;
  services.sounds = &sounds;
  // Leaving localeId unset is what makes applyChineseDefault use the process locale.
  services.loginItem = &login;  // no localeId: the process's own
  GeneralSettingsView view(services, false);
  view.show();
}

// Runs the child once per LANG, each with a fresh temporary settings file, then reads the variant
// the child stored.
TEST(ChineseDefaultTest, FollowsLangInAProcessOfItsOwn) {
  struct Case {
    const char* lang;
    const char* variant;
  };
  for (const Case c : {Case{"zh_CN.UTF-8", "simplified"}, Case{"zh_TW.UTF-8", "traditional"},
                       Case{"en_US.UTF-8", "traditional"}}) {
    SCOPED_TRACE(c.lang);
    testing::TempDir folder;
    const std::string settings = (folder.path() / "defaults.json").string();
    // The child gets only LANG, the settings path, the offscreen Qt platform, and PATH, HOME and
    // TMPDIR when these are set.
    std::vector<std::string> variables = {std::string("LANG=") + c.lang, std::string(kChildSettingsVariable) + "=" + settings,
                                          "QT_QPA_PLATFORM=offscreen"};
    for (const char* keep : {"PATH", "HOME", "TMPDIR"}) {
      if (const char* value = std::getenv(keep)) variables.push_back(std::string(keep) + "=" + value);
    }
    std::vector<char*> environment;
    // The pointers point into the strings in variables, so variables must stay alive and unchanged
    // while the child is started.
    for (std::string& variable : variables) environment.push_back(variable.data());
    // The environment array is closed with a null pointer, as exec-style calls require.
    environment.push_back(nullptr);
    testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=ChineseDefaultOfTheProcessLocale.*"},
                                environment.data());
    const std::string output = child.readUntil();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Also requires one passed test, so a child that skipped or ran no test fails here rather than
    // passing silently.
    ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    UserDefaults stored(FileSystem::standard(), WallClock::instance(), settings);
    // en_US falls back to traditional, matching the case table in the in-process test.
    EXPECT_EQ(stored.string("chineseVariant"), c.variant);
  }
}

}  // namespace
}  // namespace murmurel
