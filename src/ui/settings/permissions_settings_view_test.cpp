#include "ui/settings/permissions_settings_view.h"

#include <QLabel>
#include <QPushButton>

#include <cstdint>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "session/app_state.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

// The permissions as the desktop answers them, and what the tab asked of it.
struct FakePermissions {
  PermissionFlags desktop;  // what a check finds
  PermissionFlags state;    // what the dictation state holds
  int checks = 0;
  int settingsOpened = 0;

  PermissionsSettingsServices services() {
    return {[this] { return state; },
            [this] {
              ++checks;
              state = desktop;
            },
            [this] { ++settingsOpened; },
            {}};
  }
};

class PermissionsSettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }
};

TEST_F(PermissionsSettingsViewTest, EachRowShowsItsPermissionInTheStatesColour) {
  FakePermissions permissions;
  permissions.desktop = {true, false};
  PermissionsSettingsView view(permissions.services());
  view.resize(500, 400);
  view.show();
  EXPECT_EQ(permissions.checks, 1) << "appearing reads the permissions";

  EXPECT_EQ(testing::labelText(view, "Microphone state"), "Granted");
  EXPECT_EQ(view.microphoneRow().stateSymbol().symbol(), "checkmark.circle.fill");
  EXPECT_EQ(view.microphoneRow().stateSymbol().color(), Design::Color::success());
  EXPECT_EQ(testing::labelText(view, "Accessibility state"), "Required");
  EXPECT_EQ(view.accessibilityRow().stateSymbol().symbol(), "xmark.circle.fill");
  EXPECT_EQ(view.accessibilityRow().stateSymbol().color(), Design::Color::warning());
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(view), "settings-permissions").isEmpty());
}

TEST_F(PermissionsSettingsViewTest, RefreshAndAppearingReadAgainWhileTheSettingsButtonOnlyOpens) {
  FakePermissions permissions;
  PermissionsSettingsView view(permissions.services());
  view.show();
  ASSERT_EQ(permissions.checks, 1);

  // Granted in the desktop's settings while the tab is open: shown after "Refresh Status".
  permissions.desktop = {true, true};
  testing::findControl<QPushButton>(view, "Open Accessibility Settings")->click();
  EXPECT_EQ(permissions.settingsOpened, 1);
  EXPECT_EQ(permissions.checks, 1) << "opening the settings reads nothing";
  EXPECT_EQ(testing::labelText(view, "Accessibility state"), "Required");
  testing::findControl<QPushButton>(view, "Refresh Status")->click();
  EXPECT_EQ(testing::labelText(view, "Accessibility state"), "Granted");

  // Changed while another tab is shown: the tab shows it when it appears again.
  view.hide();
  permissions.desktop = {false, true};
  view.show();
  EXPECT_EQ(testing::labelText(view, "Microphone state"), "Required");

  // And the window passes on changes that others made to the state.
  permissions.state = {true, false};
  view.updateRows();
  EXPECT_EQ(testing::labelText(view, "Microphone state"), "Granted");
  EXPECT_EQ(testing::labelText(view, "Accessibility state"), "Required");
}

// The real dictation state, whose change notification fans out to subscribers as the
// application's assembly does it.
class PermissionsFollowTheStateTest : public PermissionsSettingsViewTest {
 protected:
  PermissionsFollowTheStateTest() {
    AppState::Collaborators c = fakes_.collaborators();
    c.changed = [this] {
      for (const auto& [id, observer] : std::map(observers_)) {
        if (observers_.contains(id)) observer();
      }
    };
    state_ = std::make_unique<AppState>(testing::testEnvironment(log_.logger(), defaults_, main_), std::move(c));
  }

  PermissionsSettingsServices services() {
    return permissionsServicesFor(
        *state_,
        [this](std::function<void()> changed) {
          const std::uint64_t id = nextId_++;
          observers_.emplace(id, std::move(changed));
          return std::function<void()>([this, id] { observers_.erase(id); });
        },
        {});
  }

  testing::TestLog log_;
  testing::TempDir folder_;
  UserDefaults defaults_{FileSystem::standard(), WallClock::instance(), folder_.path() / "defaults.json"};
  ManualMainExecutor main_;
  ManualClock clock_;
  testing::AppStateFakes fakes_{clock_};
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::uint64_t nextId_ = 1;
  std::unique_ptr<AppState> state_;
};

TEST_F(PermissionsFollowTheStateTest, RowsFollowFlagsThatOthersChangeUntilTheViewIsGone) {
  auto view = std::make_unique<PermissionsSettingsView>(services());
  view->show();
  ASSERT_EQ(testing::labelText(*view, "Microphone state"), "Required");

  // The shell updates the flags on a permission change while the tab stays open: the
  // rows change with no "Refresh Status" and no new appearance.
  state_->setHasMicrophonePermission(true);
  EXPECT_EQ(testing::labelText(*view, "Microphone state"), "Granted");
  EXPECT_EQ(view->microphoneRow().stateSymbol().color(), Design::Color::success());
  EXPECT_EQ(testing::labelText(*view, "Accessibility state"), "Required");
  state_->setHasAccessibilityPermission(true);
  state_->setHasMicrophonePermission(false);
  EXPECT_EQ(testing::labelText(*view, "Microphone state"), "Required");
  EXPECT_EQ(testing::labelText(*view, "Accessibility state"), "Granted");

  // Gone before the next change: it is no longer told (the sanitizer sees any call
  // into the destroyed view).
  view.reset();
  EXPECT_TRUE(observers_.empty());
  state_->setHasMicrophonePermission(true);
}

}  // namespace
}  // namespace murmurel
