// One dictation along the whole road as the application assembles it, with real parts
// wherever they run here: the hotkey held and let go through XTest on a private X
// server, speech fed into a PulseAudio pipe source of the test's own server, the
// session recording it, the worker process with its deterministic engines transcribing
// and polishing it, and the delivery putting the text on the clipboard, pasting it and
// writing the history.

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/test_support/dictation_road_rig.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "platform/linux/test_support/waitable_main_executor.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "session/app_state.h"
#include "session/history_manager.h"
#include "session/hotkey_manager.h"
#include "testing/recording_file_system.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitableMainExecutor;

constexpr auto kSessionPatience = 30s;  // only ever reached when the test fails

std::string peakText(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", peak);
  return text;
}

class ApplicationAssemblySystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << x_.failure();
    if (auto reason = testing::DictationRoadRig::unavailableReason()) GTEST_SKIP() << *reason;
  }

  void startRig(FileSystem* fileSystem = nullptr) {
    rig_ = std::make_unique<testing::DictationRoadRig>(
        testing::DictationRoadRig::Options{.display = x_.display(),
                                           .main = &main_,
                                           .clipboard = nullptr,
                                           .fileSystem = fileSystem,
                                           .modelCatalog = std::nullopt,
                                           .modelDownloads = {},
                                           .afterModelFullHash = {}});
    ASSERT_TRUE(rig_->start());
    ASSERT_TRUE(rig_->app().isServiceReady());
  }

  // Holds the hotkey while the speech is fed in, lets it go, and waits until the text
  // is delivered and the user's clipboard is back.
  void dictate() {
    rig_->typist().press(XK_Super_L);
    rig_->typist().sync();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().isHoldPending(); })) << rig_->logText();
    rig_->letHoldCount();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::recording(); })) << rig_->logText();
    EXPECT_TRUE(rig_->hotkeys().recordingActive());
    testing::PulseTestServer::feed(rig_->source(), rig_->speech());
    const auto fed = static_cast<std::int64_t>(rig_->speech().size());
    ASSERT_TRUE(main_.runUntil([&] { return rig_->capture().recordedSampleCount() >= fed; }))
        << rig_->capture().recordedSampleCount() << " of " << fed;
    rig_->typist().release(XK_Super_L);
    rig_->typist().sync();
    // The pasted text waits on the clipboard for the restore delay.
    ASSERT_TRUE(main_.runUntil([&] {
      return rig_->ownClipboard().plainText().value_or("").find(polished()) != std::string::npos;
    })) << describe(rig_->app().state())
        << "\n"
        << rig_->logText();
    rig_->letRestoreDelayPass();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::idle(); }))
        << describe(rig_->app().state()) << "\n"
        << rig_->logText();
    rig_->assembly().waitForHistoryWrites();
  }

  std::string heard() const {
    return "heard " + std::to_string(rig_->speech().size()) + " samples peaking at " + peakText(rig_->speech());
  }
  // The deterministic polish capitalises the text and ends it with a full stop.
  std::string polished() const { return "H" + heard().substr(1) + "."; }

  testing::PrivateXServer x_;
  WaitableMainExecutor main_{kSessionPatience};
  std::unique_ptr<testing::DictationRoadRig> rig_;
};

TEST_F(ApplicationAssemblySystemTest, HoldingTheHotkeyRecordsSpeechAndReleasingItDeliversThePolishedText) {
  startRig();
  dictate();

  const auto entries = rig_->assembly().history().getEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, polished());
  EXPECT_EQ(entries[0].rawText, heard());
  EXPECT_FALSE(rig_->hotkeys().recordingActive());
  EXPECT_TRUE(rig_->lifecycle().waitUntilAllLeasesReleased());
  EXPECT_EQ(rig_->lifecycle().leasesGranted(), 1);
  EXPECT_EQ(rig_->lifecycle().releases(), 1);
  EXPECT_EQ(rig_->logCount("Transcription failed"), 0u);
}

// Everything the application's side writes goes through the environment's file system
// and into its folders, and every date comes from its clock: the rig's home holds no
// file that the recording file system did not see written (apart from the model files
// the test laid out), nothing was written outside it, and the history, the log and the
// heartbeat carry the time of the rig's wall clock, which never moved. The process's
// HOME and XDG variables name another folder all along: a folder or a variable looked
// up past the environment, here or in the worker it starts, puts a file there or
// misses the model files, and the dictation fails.
TEST_F(ApplicationAssemblySystemTest, OneDictationWritesOnlyThroughTheEnvironmentAndDatesByItsClock) {
  testing::RecordingFileSystem files(FileSystem::standard());
  startRig(&files);
  dictate();
  rig_->stop();
  const fs::path home = rig_->home();
  const AppPaths& paths = rig_->environment().paths;
  // Not the application's: the model files the test laid out where the model lifecycle
  // will keep them, and the cookie that libpulse and the test's sound server keep in
  // the home folder on their own.
  const std::vector<fs::path> notOurs = {paths.appSupportFolder / "LocalModelsV1", home / ".config/pulse",
                                         rig_->strayHome() / ".config/pulse"};

  const std::set<fs::path> written = files.written();
  for (const fs::path& path : written) {
    EXPECT_FALSE(path.lexically_relative(home).native().starts_with("..")) << path << " lies outside " << home;
  }
  std::set<fs::path> unseen;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const bool theirs = std::any_of(notOurs.begin(), notOurs.end(), [&](const fs::path& folder) {
      return !entry.path().lexically_relative(folder).native().starts_with("..");
    });
    if (entry.is_regular_file() && !theirs && !written.contains(entry.path())) {
      unseen.insert(entry.path());
    }
  }
  EXPECT_THAT(unseen, ::testing::IsEmpty());
  std::set<fs::path> stray;
  for (const auto& entry : fs::recursive_directory_iterator(rig_->strayHome())) {
    const bool theirs = std::any_of(notOurs.begin(), notOurs.end(), [&](const fs::path& folder) {
      return !entry.path().lexically_relative(folder).native().starts_with("..");
    });
    if (!entry.is_directory() && !theirs) stray.insert(entry.path());
  }
  EXPECT_THAT(stray, ::testing::IsEmpty()) << "written past the environment's folders";
  for (const fs::path& expected : {paths.appSupportFolder / "history.json", paths.appSupportFolder / "last_run.json",
                                   paths.supportLogFolder / "app.log", paths.configFolder / "defaults.json"}) {
    EXPECT_TRUE(written.contains(expected)) << expected;
  }

  const std::string wallTime = formatIso8601Seconds(WallClock::toTimePoint(testing::DictationRoadRig::kWallStart));
  const auto history = nlohmann::json::parse(testing::readFile(paths.appSupportFolder / "history.json"));
  ASSERT_EQ(history.at("entries").size(), 1u);
  EXPECT_EQ(history.at("entries")[0].at("timestamp").get<std::string>().substr(0, 19), wallTime.substr(0, 19));
  const auto run = nlohmann::json::parse(testing::readFile(paths.appSupportFolder / "last_run.json"));
  EXPECT_EQ(run.at("lastHeartbeatTs"), wallTime);
  std::size_t appLines = 0;
  for (const std::string& line : testing::readLines(paths.supportLogFolder / "app.log")) {
    const auto entry = nlohmann::json::parse(line);
    if (entry.value("cmp", "") == "native-worker") continue;  // the worker process's own clock
    ++appLines;
    EXPECT_EQ(entry.at("ts").get<std::string>().substr(0, 19), wallTime.substr(0, 19)) << line;
  }
  EXPECT_GT(appLines, 10u);
}

}  // namespace
}  // namespace murmurel
