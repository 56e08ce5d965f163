// One dictation along the whole road on the private desktop of scripts/with-desktop, as
// the application assembles it with Qt's clipboard: the hotkey held and let go through
// XTest, speech fed into a PulseAudio pipe source, the worker process with its
// deterministic engines, and the text pasted into a Qt text field of another process,
// with the user's clipboard back afterwards and the history entry written.

#include <X11/keysym.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/atspi_text_field_accessibility.h"
#include "application/test_support/dictation_road_rig.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "session/app_state.h"
#include "session/history_manager.h"
#include "session/result_delivery.h"
#include "ui/shell/qt_clipboard.h"
#include "diagnostics/test_support/test_log.h"
#include "ui/test_support/desktop_delivery_rig.h"

namespace murmurel {
namespace {

using testing::DesktopChild;

class DictationRoadSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::DesktopDeliveryRig::unavailableReason()) GTEST_SKIP() << *reason;
    if (auto reason = testing::DictationRoadRig::unavailableReason()) GTEST_SKIP() << *reason;
    // The desktop's helpers (the text field application, xclip) and Qt's clipboard,
    // which the application's delivery gets.
    desktop_ = std::make_unique<testing::DesktopDeliveryRig>(
        testing::DesktopDeliveryRig::Options{&log_.logger(), &main_});
    rig_ = std::make_unique<testing::DictationRoadRig>(
        testing::DictationRoadRig::Options{.display = std::getenv("DISPLAY"),
                                           .main = &main_,
                                           .clipboard = &desktop_->clipboard(),
                                           .fileSystem = nullptr,
                                           .modelCatalog = std::nullopt,
                                           .modelDownloads = {},
                                           .afterModelFullHash = {}});
    ASSERT_TRUE(rig_->start());
  }

  // The session goes before the delivery it hands its results to.
  void TearDown() override {
    if (rig_) rig_->stop();
    if (desktop_) desktop_->stop();
  }

  testing::TestLog log_;
  testing::QtMainExecutor main_;
  std::unique_ptr<testing::DesktopDeliveryRig> desktop_;
  std::unique_ptr<testing::DictationRoadRig> rig_;
};

TEST_F(DictationRoadSystemTest, SpeechHeldOnTheHotkeyEndsUpInTheFocusedFieldWithTheClipboardBack) {
  ASSERT_TRUE(rig_->app().isServiceReady());
  ASSERT_TRUE(desktop_->clipboard().setContents({{"text/plain", "the user's clipboard"}}));
  const auto app = desktop_->startTextField({"--text", "Notes:"});
  DesktopChild& field = *app;
  ASSERT_TRUE(field.said("ready")) << field.output();
  const auto focused = desktop_->accessibility().focusedTextField();
  ASSERT_TRUE(focused && focused->processId() == field.pid());

  rig_->typist().press(XK_Super_L);
  rig_->typist().sync();

  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().isHoldPending(); })) << rig_->logText();

  rig_->letHoldCount();
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::recording(); })) << rig_->logText();
  testing::PulseTestServer::feed(rig_->source(), rig_->speech());
  const auto fed = static_cast<std::int64_t>(rig_->speech().size());
  ASSERT_TRUE(main_.runUntil([&] { return rig_->capture().recordedSampleCount() >= fed; }));
  rig_->typist().release(XK_Super_L);
  rig_->typist().sync();

  // The deterministic engines describe what they heard; polish capitalises it and ends
  // it with a full stop.
  const std::string heard = "eard " + std::to_string(rig_->speech().size()) + " samples";
  ASSERT_TRUE(main_.runUntil([&] { return field.lastText().value_or("").starts_with("Notes: H" + heard); }))
      << field.output() << rig_->logText();
  rig_->letRestoreDelayPass();
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::idle(); })) << rig_->logText();
  rig_->assembly().waitForHistoryWrites();

  EXPECT_EQ(desktop_->clipboard().plainText(), "the user's clipboard");
  EXPECT_EQ(desktop_->xclipRead("UTF8_STRING"), "the user's clipboard");
  HistoryManager& history = rig_->assembly().history();
  ASSERT_EQ(history.getEntries().size(), 1u);
  EXPECT_TRUE(history.getEntries()[0].text.starts_with("H" + heard));
  // What was pasted is what the history holds, with the space the field needed in front.
  EXPECT_EQ(field.lastText(), "Notes: " + history.getEntries()[0].text);
  EXPECT_TRUE(std::filesystem::exists(history.historyURL()));
  EXPECT_TRUE(rig_->lifecycle().waitUntilAllLeasesReleased());
}

}  // namespace
}  // namespace murmurel
