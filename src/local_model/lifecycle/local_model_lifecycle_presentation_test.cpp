/*
 * Checks the presentation against a target that records each field write in order. The text rules
 * (status line, failure explanation, disk sizes) are tested directly through the static functions.
 * A fixture drives publish, beginProgress and publishProgress to check the order of writes, the
 * phases chosen by state, rate measurement and smoothing, an overall progress capped at pinned
 * sizes, and the reset when another operation reports. Every failure built here comes from the
 * acquisition component with a blocked disposition, so the texts depend only on the state, the
 * reason and the byte counts.
 */
#include "local_model/lifecycle/local_model_lifecycle_presentation.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"
#include "local_model/provisioning/local_model_uuid_text.h"

namespace murmurel {
namespace {

using State = LocalModelLifecycleState;
using Reason = LocalModelFailureReason;
using Kind = LocalModelArtifactKind;
using Phase = ModelDownloadPhase;

// The application state's fields, with every write in order.
class RecordingTarget final : public LocalModelPresentationTarget {
 public:
  // Each setter stores the value and appends the field's name to writes, so a test can check the
  // final value and also the exact order and number of writes.
  void setLocalModelLifecycleState(State value) override {
    state = value;
    writes.push_back("state");
  }
  void setLocalModelPrimaryAction(std::optional<LocalModelLifecycleActionKind> value) override {
    action = value;
    writes.push_back("action");
  }
  void setLocalModelStatusMessage(std::string value) override {
    status = std::move(value);
    writes.push_back("status");
  }
  void setLocalModelFailureExplanation(std::string value) override {
    explanation = std::move(value);
    writes.push_back("explanation");
  }
  void setServiceReady(bool value) override {
    ready = value;
    writes.push_back("ready");
  }
  // The phase readers return the stored fields, so a phase a test sets directly is what the
  // presentation reads back; SnapshotsKeepTheProgressThatReportsWrote relies on this.
  const Phase& whisperPhase() const override { return whisper; }
  void setWhisperPhase(Phase value) override {
    whisper = std::move(value);
    writes.push_back("whisper");
  }
  const Phase& vadPhase() const override { return vad; }
  void setVadPhase(Phase value) override {
    vad = std::move(value);
    writes.push_back("vad");
  }
  const Phase& llmPhase() const override { return llm; }
  void setLlmPhase(Phase value) override {
    llm = std::move(value);
    writes.push_back("llm");
  }
  void setOverallModelProgress(std::optional<ModelDownloadProgress> value) override {
    overall = value;
    writes.push_back("overall");
  }

  // These initial values only matter where a test reads a field that no call wrote; tests clear
  // writes before the calls whose writes they count.
  State state = State::checking;
  std::optional<LocalModelLifecycleActionKind> action;
  std::string status;
  std::string explanation;
  bool ready = false;
  Phase whisper, vad, llm;
  std::optional<ModelDownloadProgress> overall;
  std::vector<std::string> writes;
};

// Distinct sizes make each model's cap and the total visible in sums: the pinned total is
// 1,600,000,000 + 2,000,000 + 1,000,000,000 = 2,602,000,000 bytes.
constexpr std::int64_t kSpeechBytes = 1'600'000'000;
constexpr std::int64_t kVadBytes = 2'000'000;
constexpr std::int64_t kPolishBytes = 1'000'000'000;
constexpr std::int64_t kPinnedTotal = kSpeechBytes + kVadBytes + kPolishBytes;

// The presentation's totals come from these pinned sizes, so kPinnedTotal is the total that
// beginProgress, progress reports and a ready snapshot show.
LocalModelPinnedCatalog catalog() {
  return {{{Kind::textPolish, "r", "https://hub.test/p", kPolishBytes, std::string(64, 'a')},
           {Kind::speechRecognition, "r", "https://hub.test/s", kSpeechBytes, std::string(64, 'b')},
           {Kind::voiceActivityDetection, "r", "https://hub.test/v", kVadBytes, std::string(64, 'c')}},
          std::string(64, 'f')};
}

// Leaves primaryAction unset, so publish writes an empty action unless a test sets one, as the end
// of ASnapshotSetsTheFieldsInOrderAndThePhasesByState does.
LocalModelLifecycleSnapshot snapshot(State state, std::optional<LocalModelLifecycleFailure> failure = std::nullopt) {
  LocalModelLifecycleSnapshot result;
  result.state = state;
  result.capabilities = LocalModelCapabilities::forState(state);
  result.failure = std::move(failure);
  return result;
}

// The byte counts only matter for insufficientDisk; leaving out the available count makes the
// status line fall back to the generic free-space text.
LocalModelLifecycleFailure failure(Reason reason, std::optional<std::int64_t> required = std::nullopt,
                                   std::optional<std::int64_t> available = std::nullopt) {
  return {LocalModelFailureComponent::acquisition, LocalModelFailureDisposition::blocked, reason, required, available,
          std::nullopt};
}

// Members are initialized in declaration order, so target_ and log_ exist before presentation_
// borrows them; catalog() is a temporary, which works because the presentation keeps its own const
// copy.
class LocalModelLifecyclePresentationTest : public ::testing::Test {
 protected:
  RecordingTarget target_;
  testing::TestLog log_;
  LocalModelLifecyclePresentation presentation_{target_, log_.logger(), catalog()};
  const Uuid operation_ = Uuid::random();
};

TEST(LocalModelLifecyclePresentationText, EveryStateHasItsStatusAndADiskFailureSpeaksInAny) {
  struct Case {
    State state;
    std::optional<LocalModelLifecycleFailure> failure;
    std::string text;
  };
  // A disk failure with both counts names them: 3,431,509,461 bytes reads 3.43 GB and 268,435,456
  // reads 268.4 MB. With the available count unknown, the generic text is used, and even in ready
  // the disk text replaces "Ready to dictate".
  const std::vector<Case> cases = {
      {State::checking, std::nullopt, "Checking local models\u2026"},
      {State::needsInstall, std::nullopt, "Install the local models to start dictating."},
      {State::needsRepair, failure(Reason::networkUnavailable), "Local models need repair."},
      {State::repairing, std::nullopt, "Preparing local models\u2026"},
      {State::ready, std::nullopt, "Ready to dictate"},
      {State::degraded, std::nullopt, "Ready without text polish"},
      {State::needsRelaunch, failure(Reason::protocolMismatch), "Quit and reopen the app, then resume model repair."},
      {State::blocked, std::nullopt, "Resume model setup."},
      {State::blocked, failure(Reason::operationNotQuiescent), "Quit and reopen the app before repairing local models."},
      {State::blocked, failure(Reason::workerNotQuiescent), "Quit and reopen the app before repairing local models."},
      {State::blocked, failure(Reason::permissionDenied),
       "Existing local model files must be set aside and re-downloaded."},
      {State::blocked, failure(Reason::durableWriteFailed),
       "Existing local model files must be set aside and re-downloaded."},
      {State::blocked, failure(Reason::trustVerificationFailed),
       "Existing local model files must be set aside and re-downloaded."},
      {State::blocked, failure(Reason::networkUnavailable), "Resume model setup. Verified downloads will be reused."},
      {State::blocked, failure(Reason::insufficientDisk, 3'431'509'461, 268'435'456),
       "Needs 3.43 GB; 268.4 MB available. Free space, then try again."},
      {State::ready, failure(Reason::insufficientDisk, 2'900'000'000, 1'000'000'000),
       "Needs 2.9 GB; 1 GB available. Free space, then try again."},
      {State::needsRepair, failure(Reason::insufficientDisk, 5'000'000'000, std::nullopt),
       "Free up disk space, then try again."},
      {State::blocked, failure(Reason::insufficientDisk), "Free up disk space, then try again."},
  };
  // The state is streamed on a mismatch because several cases share a state and differ only in
  // their failure.
  for (const auto& c : cases) {
    EXPECT_EQ(LocalModelLifecyclePresentation::statusMessage(snapshot(c.state, c.failure)), c.text)
        << toString(c.state);
  }
}

// A failure that leaves the models needing the user is explained in the user's words
// beside the state's own text: an offline install says that the server could not be
// reached and what to do, not only that the models need repair.
TEST(LocalModelLifecyclePresentationText, AFailureThatNeedsTheUserIsExplained) {
  EXPECT_EQ(LocalModelLifecyclePresentation::failureExplanation(
                snapshot(State::needsRepair, failure(Reason::networkUnavailable))),
            "No connection to the model server. Check that this computer is online, then try again.");
  EXPECT_EQ(LocalModelLifecyclePresentation::failureExplanation(
                snapshot(State::needsRepair, failure(Reason::trustVerificationFailed))),
            "A model file did not match its checksum: it was damaged or cut short, and is not used. Try again to "
            "download it anew.");
  // A blocked store's status line says to set the files aside; the explanation adds the cause.
  EXPECT_EQ(LocalModelLifecyclePresentation::failureExplanation(
                snapshot(State::blocked, failure(Reason::trustVerificationFailed))),
            "A model file did not match its checksum: it was damaged or cut short, and is not used.");

  // Every reason is checked in each state that needs the user. The explanation must be a sentence
  // that the status line does not already contain, and insufficientDisk is the only reason whose
  // explanation is empty.
  for (int index = 0; index < kLocalModelFailureReasonCount; ++index) {
    const auto reason = static_cast<Reason>(index);
    for (const State state : {State::needsRepair, State::needsRelaunch, State::blocked}) {
      SCOPED_TRACE(std::string(toString(reason)) + " in " + std::string(toString(state)));
      const auto failed = snapshot(state, failure(reason, 5'000'000'000, 1'000'000'000));
      const std::string explanation = LocalModelLifecyclePresentation::failureExplanation(failed);
      if (reason == Reason::insufficientDisk) {
        EXPECT_EQ(explanation, "") << "the status line already says what to do";
        continue;
      }
      // A length over 20 characters and a final period rule out a bare label or an empty string.
      EXPECT_TRUE(explanation.size() > 20 && explanation.ends_with(".")) << explanation;
      EXPECT_EQ(LocalModelLifecyclePresentation::statusMessage(failed).find(explanation), std::string::npos);
      // "Local models need repair." says no step: the explanation does.
      if (state == State::needsRepair) {
        // Any of these three words counts as a step the user can take.
        const bool saysWhatToDo = explanation.find("again") != std::string::npos ||
                                  explanation.find("Check") != std::string::npos ||
                                  explanation.find("Reinstall") != std::string::npos;
        EXPECT_TRUE(saysWhatToDo) << explanation;
      }
    }
    // While the models work, or work is under way, a past failure explains nothing.
    for (const State state : {State::checking, State::needsInstall, State::repairing, State::ready, State::degraded}) {
      EXPECT_EQ(LocalModelLifecyclePresentation::failureExplanation(snapshot(state, failure(reason))), "")
          << toString(reason) << " in " << toString(state);
    }
  }
  // A blocked state without a failure has nothing to explain, even though its status line asks the
  // user to resume.
  EXPECT_EQ(LocalModelLifecyclePresentation::failureExplanation(snapshot(State::blocked)), "");
}

TEST(LocalModelLifecyclePresentationText, DiskCountsAreDecimalMegabytesOrGigabytes) {
  // 999,960,000 bytes is 999.96 MB, which rounds to 1000.0 MB and is therefore shown as "1 GB".
  // 40,000 bytes is 0.04 MB and rounds to "0 MB". With no unit above GB, 1.5 trillion bytes reads
  // "1500 GB".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 MB"},
      {40'000, "0 MB"},
      {50'000, "0.1 MB"},
      {268'435'456, "268.4 MB"},
      {999'940'000, "999.9 MB"},
      {999'960'000, "1 GB"},
      {1'000'000'000, "1 GB"},
      {1'234'000'000, "1.23 GB"},
      {3'163'074'005, "3.16 GB"},
      {1'500'000'000'000, "1500 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatLocalModelDiskBytes(bytes), text) << bytes;
}

TEST_F(LocalModelLifecyclePresentationTest, ASnapshotSetsTheFieldsInOrderAndThePhasesByState) {
  const auto failed = [](const std::string& text) { return Phase::failed(text); };
  // A finished install shows every pinned byte received and no rate.
  const ModelDownloadProgress complete{kPinnedTotal, kPinnedTotal, std::nullopt};
  struct Case {
    LocalModelLifecycleSnapshot snapshot;
    Phase whisper, vad, llm;
    bool ready;
  };
  // A failed phase carries its snapshot's status line, with the same text in all three models;
  // degraded fails only the text-polish model, with its own message.
  const std::vector<Case> cases = {
      {snapshot(State::needsInstall), Phase::notStarted(), Phase::notStarted(), Phase::notStarted(), false},
      {snapshot(State::ready), Phase::complete(), Phase::complete(), Phase::complete(), true},
      {snapshot(State::degraded), Phase::complete(), Phase::complete(),
       failed("Text polish needs repair. Dictation will use your raw words."), true},
      {snapshot(State::needsRepair, failure(Reason::networkUnavailable)), failed("Local models need repair."),
       failed("Local models need repair."), failed("Local models need repair."), false},
      {snapshot(State::blocked, failure(Reason::insufficientDisk)), failed("Free up disk space, then try again."),
       failed("Free up disk space, then try again."), failed("Free up disk space, then try again."), false},
      {snapshot(State::checking), Phase::loading(), Phase::loading(), Phase::loading(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.snapshot.state));
    // presentation_ persists across cases, so only the writes of this case's publish are compared.
    target_.writes.clear();
    presentation_.publish(c.snapshot);
    EXPECT_EQ(target_.state, c.snapshot.state);
    EXPECT_EQ(target_.ready, c.ready);
    EXPECT_EQ(target_.status, LocalModelLifecyclePresentation::statusMessage(c.snapshot));
    EXPECT_EQ(target_.explanation, LocalModelLifecyclePresentation::failureExplanation(c.snapshot));
    EXPECT_EQ(target_.whisper, c.whisper);
    EXPECT_EQ(target_.vad, c.vad);
    EXPECT_EQ(target_.llm, c.llm);
    // Only ready, degraded and checking write the overall progress; the other states leave the
    // last operation's progress in place.
    const bool setsOverall = c.snapshot.state == State::ready || c.snapshot.state == State::degraded ||
                             c.snapshot.state == State::checking;
    std::vector<std::string> writes = {"state", "action", "status", "explanation", "ready", "whisper", "vad", "llm"};
    if (setsOverall) writes.push_back("overall");
    EXPECT_EQ(target_.writes, writes);
    if (c.snapshot.state == State::checking) {
      // Checking clears the overall progress rather than showing a stale total.
      EXPECT_EQ(target_.overall, std::nullopt);
    }
    if (c.snapshot.state == State::ready || c.snapshot.state == State::degraded) {
      EXPECT_EQ(target_.overall, complete);
    }
  }

  auto offered = snapshot(State::needsInstall);
  // The target receives only the token's kind, not the token itself.
  offered.primaryAction = LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::install, 1);
  presentation_.publish(offered);
  EXPECT_EQ(target_.action, LocalModelLifecycleActionKind::install);
}

TEST_F(LocalModelLifecyclePresentationTest, SnapshotsKeepTheProgressThatReportsWrote) {
  presentation_.beginProgress(operation_);
  presentation_.publishProgress(operation_, Kind::speechRecognition, {500, kSpeechBytes}, 10.0);
  const auto overall = target_.overall;
  // Fields set directly show which ones survive a publish: a failed phase becomes not started,
  // while a complete one stays.
  target_.llm = Phase::failed("old");
  target_.vad = Phase::complete();

  // Repairing keeps the downloading phase that the report wrote (500 of 1.6 GB) and the overall
  // progress from that report.
  presentation_.publish(snapshot(State::repairing));
  EXPECT_EQ(target_.whisper, Phase::downloading({500, kSpeechBytes, std::nullopt}));
  EXPECT_EQ(target_.vad, Phase::complete());
  EXPECT_EQ(target_.llm, Phase::notStarted());
  EXPECT_EQ(target_.overall, overall);

  // needsInstall does not write the overall progress either; checking then clears it.
  presentation_.publish(snapshot(State::needsInstall));
  EXPECT_EQ(target_.overall, overall);
  presentation_.publish(snapshot(State::checking));
  EXPECT_EQ(target_.overall, std::nullopt);
}

TEST_F(LocalModelLifecyclePresentationTest, TheRateIsMeasuredOverAQuarterSecondAndSmoothed) {
  presentation_.beginProgress(operation_);
  // beginProgress alone writes zero of the pinned total, with no rate.
  EXPECT_EQ(target_.overall, (ModelDownloadProgress{0, kPinnedTotal, std::nullopt}));

  const auto speechRate = [&] { return target_.whisper.progress.bytesPerSecond; };
  // The first report becomes the rate baseline and has no rate yet.
  presentation_.publishProgress(operation_, Kind::speechRecognition, {1'000'000, kSpeechBytes}, 100.0);
  EXPECT_EQ(target_.whisper, Phase::downloading({1'000'000, kSpeechBytes, std::nullopt}));
  // This report is 0.1 s after the baseline, which is too short: there is no rate, and the
  // baseline stays at 100.0.
  presentation_.publishProgress(operation_, Kind::speechRecognition, {3'000'000, kSpeechBytes}, 100.1);
  EXPECT_EQ(speechRate(), std::nullopt);
  // (6,000,000 − 1,000,000) / 0.5 s = 10,000,000 B/s; the first rate is used unsmoothed, and this
  // report becomes the new baseline.
  presentation_.publishProgress(operation_, Kind::speechRecognition, {6'000'000, kSpeechBytes}, 100.5);
  EXPECT_EQ(speechRate(), 10'000'000.0);
  presentation_.publishProgress(operation_, Kind::speechRecognition, {7'000'000, kSpeechBytes}, 100.6);
  EXPECT_EQ(speechRate(), 10'000'000.0);  // too soon: the previous rate
  // 9,000,000 bytes over 1.0 s since the 100.5 sample is 9,000,000 B/s, smoothed as 0.3 × new +
  // 0.7 × previous.
  presentation_.publishProgress(operation_, Kind::speechRecognition, {16'000'000, kSpeechBytes}, 101.5);
  EXPECT_DOUBLE_EQ(*speechRate(), 0.3 * 10'000'000.0 + 0.7 * 10'000'000.0);
  // 20,000,000 bytes over 1.0 s gives 20,000,000 B/s, smoothed with the previous rate to
  // 13,000,000 B/s.
  presentation_.publishProgress(operation_, Kind::speechRecognition, {36'000'000, kSpeechBytes}, 102.5);
  EXPECT_DOUBLE_EQ(*speechRate(), 0.3 * 20'000'000.0 + 0.7 * 10'000'000.0);
  const double lastRate = *speechRate();
  // The overall progress counts the speech bytes and carries the model's last rate.
  EXPECT_EQ(target_.overall, (ModelDownloadProgress{36'000'000, kPinnedTotal, lastRate}));

  // A restarted download has no rate of its own; the overall progress keeps the last one.
  presentation_.publishProgress(operation_, Kind::speechRecognition, {100, kSpeechBytes}, 103.0);
  // The reported byte count fell below the previous sample, so the download has no rate of its
  // own.
  EXPECT_EQ(speechRate(), std::nullopt);
  EXPECT_EQ(target_.overall, (ModelDownloadProgress{100, kPinnedTotal, lastRate}));
}

TEST_F(LocalModelLifecyclePresentationTest, OverallProgressCountsEachModelUpToItsPinnedSize) {
  presentation_.beginProgress(operation_);
  // The phase shows the raw count above the pinned size, but the overall progress counts at most
  // kVadBytes for this model.
  presentation_.publishProgress(operation_, Kind::voiceActivityDetection, {kVadBytes + 5'000, kVadBytes}, 1.0);
  presentation_.publishProgress(operation_, Kind::textPolish, {400, kPolishBytes}, 1.0);
  EXPECT_EQ(target_.overall, (ModelDownloadProgress{kVadBytes + 400, kPinnedTotal, std::nullopt}));
  EXPECT_EQ(target_.vad, Phase::downloading({kVadBytes + 5'000, kVadBytes, std::nullopt}));
}

TEST_F(LocalModelLifecyclePresentationTest, AReportOfAnotherOperationStartsItsProgressAfresh) {
  presentation_.beginProgress(operation_);
  presentation_.publishProgress(operation_, Kind::textPolish, {400, kPolishBytes}, 1.0);
  presentation_.publishProgress(operation_, Kind::voiceActivityDetection, {kVadBytes, kVadBytes}, 1.0);

  const Uuid next = Uuid::random();
  target_.writes.clear();
  // A report with a new operation ID resets the progress before it applies itself.
  presentation_.publishProgress(next, Kind::speechRecognition, {7, kSpeechBytes}, 2.0);

  // The reset writes all three phases and the overall progress; the report then writes the speech
  // phase and the overall progress again.
  EXPECT_EQ(target_.writes, (std::vector<std::string>{"whisper", "vad", "llm", "overall", "whisper", "overall"}));
  EXPECT_EQ(target_.whisper, Phase::downloading({7, kSpeechBytes, std::nullopt}));
  // The earlier complete voice-activity report is gone after the reset.
  EXPECT_EQ(target_.vad, Phase::notStarted());
  EXPECT_EQ(target_.llm, Phase::notStarted());
  EXPECT_EQ(target_.overall, (ModelDownloadProgress{7, kPinnedTotal, std::nullopt}));
  // Exactly one reset is logged, naming the new operation in lowercase UUID text.
  const auto reset = log_.entries("local_model_download_progress_reset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["operation_id"], lowercaseUuidText(next));
  EXPECT_EQ(reset[0]["reason"], "presentation_operation_changed");
}

}  // namespace
}  // namespace murmurel
