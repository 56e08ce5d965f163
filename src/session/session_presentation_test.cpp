/*
 * Table-driven checks of the session presentation helpers: byte-count and transfer texts,
 * time-remaining estimates, merging the speech and voice-activity download phases against a pinned
 * catalog, the tray icon, and which lifecycle states let setup continue. Each test lists input and
 * expected output side by side, then loops over the cases with a trace naming the case, so one
 * failing row does not hide the others.
 */
#include "session/session_presentation.h"

#include <limits>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

using Phase = ModelDownloadPhase;
using ArtifactKind = LocalModelArtifactKind;

// The two artifacts' sizes are the arguments; phase combination reads these sizes as each model's
// total, whatever total the transfer itself reports.
LocalModelPinnedCatalog catalogOf(std::int64_t speech, std::int64_t vad) {
  LocalModelPinnedCatalog catalog;
  catalog.artifacts.push_back({ArtifactKind::speechRecognition, "r1", "https://example.invalid/s", speech, std::string(64, 'a')});
  catalog.artifacts.push_back({ArtifactKind::voiceActivityDetection, "r1", "https://example.invalid/v", vad, std::string(64, 'b')});
  return catalog;
}

// The cases fix the rounding: kilobytes round half up (1499 gives 1 KB, 1500 gives 2 KB, 2500
// gives 3 KB), and 999,500 bytes already reads as 1 MB, never as 1000 KB. 1.5 TB shows that units
// above GB follow the same two-decimal rule with the trailing zero dropped.
TEST(SessionPresentationTest, ByteCountsAreWrittenInFileUnits) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},      {1000, "1 KB"},
      {1499, "1 KB"},          {1500, "2 KB"},          {2500, "3 KB"},          {999'499, "999 KB"},     {999'500, "1 MB"},
      {1'500'000, "1.5 MB"},   {12'340'000, "12.3 MB"}, {1'000'000'000, "1 GB"}, {1'234'567'890, "1.23 GB"},
      {1'500'000'000'000, "1.5 TB"},
  };
  // The byte count is streamed into the failure message so a failing row names its input.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteCount(bytes), text) << bytes;
}

// Worked estimates from the rows: 1000 bytes left at 200 bytes/s is 5 s, "a few seconds"; 2500 /
// 200 = 12.5 s, shown as 15; 88 s is still counted in seconds and 90 s switches to minutes; 1.5 GB
// at about 1.5 MB/s is about 1000 s, or 16.7 minutes, shown as 17. A zero, negative or infinite
// rate drops both the rate suffix and the estimate. Having received everything, or more than the
// total, gives no estimate.
TEST(SessionPresentationTest, TransferAndTimeRemainingTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ModelDownloadProgress progress;
    std::string transfer;
    std::optional<std::string> remaining;
  };
  const std::vector<Case> cases = {
      {{0, 0, std::nullopt}, "0 bytes of 0 bytes", std::nullopt},
      {{1000, 2000, 200.0}, "1 KB of 2 KB — 200 bytes/s", "a few seconds left"},  // 5 s
      {{0, 2000, 200.0}, "0 bytes of 2 KB — 200 bytes/s", "about 10 seconds left"},
      {{0, 2500, 200.0}, "0 bytes of 3 KB — 200 bytes/s", "about 15 seconds left"},  // 12.5 s rounds up
      {{0, 17600, 200.0}, "0 bytes of 18 KB — 200 bytes/s", "about 90 seconds left"},  // 88 s
      {{0, 18000, 200.0}, "0 bytes of 18 KB — 200 bytes/s", "about 2 minutes left"},     // 90 s
      {{0, 1'500'000'000, 1'500'000.9}, "0 bytes of 1.5 GB — 1.5 MB/s", "about 17 minutes left"},
      {{500, 1000, 0.0}, "500 bytes of 1 KB", std::nullopt},
      {{500, 1000, -5.0}, "500 bytes of 1 KB", std::nullopt},
      {{500, 1000, inf}, "500 bytes of 1 KB", std::nullopt},
      {{1000, 1000, 100.0}, "1 KB of 1 KB — 100 bytes/s", std::nullopt},
      {{1200, 1000, 100.0}, "1 KB of 1 KB — 100 bytes/s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer);
    EXPECT_EQ(formattedTransfer(c.progress), c.transfer);
    EXPECT_EQ(formattedTimeRemaining(c.progress), c.remaining);
  }
}

// The merged phase reports failure first, keeping the first failure's message. While a download
// runs, totals come from the catalog (1000 + 500 = 1500), not from the transfer's own total of 0;
// a complete model adds its full size to received (10 + 500 = 510); a not-started model adds only
// to the total. Rates add, and a missing rate adds nothing (7 + none = 7). With nothing
// downloading, a not-started or loading model outranks a complete one.
TEST(SessionPresentationTest, CombiningPhases) {
  const auto catalog = catalogOf(1000, 500);
  const auto downloading = [](std::int64_t received, std::int64_t total, std::optional<double> rate) {
    return Phase::downloading({received, total, rate});
  };
  struct Case {
    std::string name;
    Phase speech;
    Phase vad;
    Phase expected;
  };
  const std::vector<Case> cases = {
      {"failed wins", Phase::failed("disk full"), downloading(1, 2, 3.0), Phase::failed("disk full")},
      {"first failed", Phase::failed("a"), Phase::failed("b"), Phase::failed("a")},
      {"pinned sizes", downloading(10, 0, std::nullopt), Phase::complete(), downloading(510, 1500, std::nullopt)},
      {"rates sum", downloading(10, 0, 7.0), downloading(20, 0, std::nullopt), downloading(30, 1500, 7.0)},
      {"not started counts its size", downloading(10, 0, 1.0), Phase::notStarted(), downloading(10, 1500, 1.0)},
      {"complete and not started", Phase::complete(), Phase::notStarted(), Phase::notStarted()},
      {"complete and loading", Phase::complete(), Phase::loading(), Phase::loading()},
      {"all complete", Phase::complete(), Phase::complete(), Phase::complete()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speechRecognitionPhase(c.speech, c.vad, catalog), c.expected);
  }
  // An empty list has nothing left to do, so it counts as complete.
  EXPECT_EQ(combineModelDownloadPhases({}, catalog), Phase::complete());
  // A kind the catalog lacks counts the transfer's own total.
  EXPECT_EQ(combineModelDownloadPhases({{downloading(5, 80, std::nullopt), ArtifactKind::textPolish}}, catalog),
            downloading(5, 80, std::nullopt));
}

// The not-ready flag outranks every state, even an error, and shows the loading icon. A notReady
// state shows that icon too, even when the service is ready. Idle and recording share the
// microphone icon.
TEST(SessionPresentationTest, TrayIconAndSetupContinuation) {
  struct Case {
    bool ready;
    DictationState state;
    std::string_view icon;
  };
  const std::vector<Case> cases = {
      {false, DictationState::recording(), "content-loading-symbolic"},
      {false, DictationState::error("x"), "content-loading-symbolic"},
      {true, DictationState::error("x"), "dialog-warning-symbolic"},
      {true, DictationState::notReady("x"), "content-loading-symbolic"},
      {true, DictationState::idle(), "audio-input-microphone-symbolic"},
      {true, DictationState::recording(), "audio-input-microphone-symbolic"},
      {true, DictationState::processing(), "emblem-synchronizing-symbolic"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayIconName(c.ready, c.state), c.icon) << describe(c.state);

  // Every state but ready and degraded must keep the setup window on the model page.
  for (auto state : {LocalModelLifecycleState::checking, LocalModelLifecycleState::needsInstall,
                     LocalModelLifecycleState::needsRepair, LocalModelLifecycleState::repairing,
                     LocalModelLifecycleState::needsRelaunch, LocalModelLifecycleState::blocked}) {
    EXPECT_FALSE(localModelsAllowSetupContinuation(state)) << static_cast<int>(state);
  }
  EXPECT_TRUE(localModelsAllowSetupContinuation(LocalModelLifecycleState::ready));
  EXPECT_TRUE(localModelsAllowSetupContinuation(LocalModelLifecycleState::degraded));
}

}  // namespace
}  // namespace murmurel
