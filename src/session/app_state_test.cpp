/*
 * Drives AppState, the dictation state machine, through a Session fixture that fakes every
 * collaborator it is given and records their calls, in order, into one shared Journal. Time is
 * manual throughout: ManualClock drives the ManualSessionScheduler's timers, background jobs wait
 * until runBackground, and work posted back to the main thread waits in ManualMainExecutor until
 * runPending. The usual pattern is to send an event, settle, and advance the clock past a delay,
 * then settle again. Each test then checks the state, the journal order, log entries,
 * recording-active flags, and the count of leases granted against the count released.
 * EagerTranscriptionScheduler's snapshot timing and 16 kHz conversion are also tested directly.
 */
#include "session/app_state.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "session/permission_checker.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::Journal;
using Kind = DictationState::Kind;

// Permission checker whose answers the test sets field by field. It records every prompt argument,
// so a test can prove the checks never asked the user.
class FakePermissions final : public PermissionCheckerProtocol {
 public:
  // Returns whatever status the test stored in `microphone`, with the second field left empty.
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {microphone, {}}; }
  // Each call appends its `prompt` argument, so `prompts` ends up holding one entry per
  // Accessibility check.
  AccessibilityTrust accessibilityTrust(bool prompt) override {
    prompts.push_back(prompt);
    // The undetermined answer is untrusted, carries a reason, and has its third field set.
    // CheckPermissionsKeepsAFlagWhoseCheckCouldNotBeMade relies on this answer to leave the flag
    // unchanged.
    if (undetermined) return {false, "the X server did not answer", true};
    return {trusted, {}};
  }
  // Always true, so no case here is refused for want of an event tap.
  bool canCreateEventTap() override { return true; }

  MicrophoneAuthorizationStatus microphone = MicrophoneAuthorizationStatus::authorized;
  bool trusted = true;
  bool undetermined = false;  // the Accessibility check could not be made
  // Its size counts the calls; the permission test expects every entry to be false.
  std::vector<bool> prompts;
};

// One session with every collaborator faked.
struct Session {
  // The member initialisers take references to clock_ and journal_. Both are declared before the
  // members that receive them (scheduler_, audio_, backend_ and the rest), so the references point
  // at objects that are already built.
  Session() : scheduler_(clock_), audio_(journal_), backend_(journal_), diagnostics_(journal_), sounds_(journal_), notifier_(journal_) {
    // The defaults file lives in this session's own temp folder, so settings written by one table
    // row never reach the next.
    defaults_ = std::make_unique<UserDefaults>(FileSystem::standard(), WallClock::instance(),
                                               folder_.path() / "defaults.json");
    AppState::Collaborators c;
    c.scheduler = &scheduler_;
    c.audio = &audio_;
    c.backend = &backend_;
    c.diagnostics = &diagnostics_;
    c.sounds = &sounds_;
    c.notifier = &notifier_;
    c.sleepMonitor = &sleep_;
    c.permissions = &permissions_;
    c.catalog = &catalog_;
    // Counts each change announcement; the presentation and permission tests compare this count
    // before and after a step.
    c.changed = [this] { ++changes_; };
    // Records every call in order. A test can then tell a real recording start (true) from each
    // lowering (false), and an empty list means the hotkey tap was never told anything.
    c.setRecordingActive = [this](bool active) { flags_.push_back(active); };
    // Stands in for pasting the result. It journals "applied <text>" and keeps the result, then
    // finishes delivery at once, or keeps `done` when holdDelivery_ is set so the test decides
    // when pasting ends.
    c.applyResult = [this](const ProcessingResult& result, std::function<void()> done) {
      journal_.add("applied " + result.text);
      applied_.push_back(result);
      if (holdDelivery_) {
        pendingDelivery_ = std::move(done);
      } else {
        done();
      }
    };
    // AppState is built last, after every collaborator pointer refers to a constructed member.
    app_ = std::make_unique<AppState>(testing::testEnvironment(log_.logger(), *defaults_, main_), std::move(c));
    // Ready by default so a hold is admitted. Tests that need a refusal set it back to false
    // themselves.
    app_->setServiceReady(true);
  }

  // A lease the session still held is released by its own task once the session goes;
  // the fakes it reports to must outlive that.
  ~Session() {
    // Destroying AppState first lets any lease it still held start releasing on its own task,
    // while the fakes that task reports to are still alive.
    app_.reset();
    // The 20 s cap stops a lease that is never released from hanging the test run; the loop exits
    // as soon as every granted permit has a release.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (backend_.releases.load() < static_cast<int>(backend_.grantedPermits.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }

  // Lets every wait finish: background work and what it hands back to the main thread.
  void settle() {
    // Each pass runs both queues. A main-thread task can queue background work and the other way
    // round, so the loop stops only after a pass in which neither queue ran anything.
    while (scheduler_.runBackground() + main_.runPending() > 0) {
    }
  }

  // The hold key held alone until its press counts.
  void holdAlone(double pressTimestamp) {
    // Settling here lets the capture start from the press before the confirm timer fires.
    app_->handleHoldPress(pressTimestamp);
    settle();
    // Advancing by exactly kHoldConfirmDelay fires the confirm timer; the second settle lets
    // admission and the lease grant finish.
    scheduler_.advance(AppState::kHoldConfirmDelay);
    settle();
  }

  void recordHold() {
    // A failed ASSERT here returns only from this helper, so the calling test carries on and
    // reports its own checks as well.
    holdAlone(800'000'000.0);
    ASSERT_EQ(app_->state(), DictationState::recording());
  }

  void startHandsFree() {
    app_->toggleHandsFree();
    settle();
    ASSERT_EQ(app_->state(), DictationState::recording());
    ASSERT_TRUE(app_->isHandsFreeActive());
  }

  bool logged(std::string_view message) { return !log_.entries(message).empty(); }

  // The state names the test reaches before the event of a table row.
  void reach(Kind kind) {
    // Each kind is reached by the shortest real path, so the table row's event meets a genuine
    // state rather than one set by hand.
    switch (kind) {
      case Kind::idle: return;
      case Kind::recording: recordHold(); return;
      case Kind::processing:
        recordHold();
        // Only the main queue runs after the release. The processing job stays queued on the
        // background, so the state is still processing when the row's event arrives.
        app_->handleHoldRelease();  // processing waits on the background until settled
        main_.runPending();
        return;
      case Kind::error:
        // A no-speech result turns the release into the kNoSpeech error state.
        backend_.result.noSpeechDetected = true;
        recordHold();
        app_->handleHoldRelease();
        settle();
        return;
      case Kind::notReady:
        // A hold made while the service is not ready is refused and shows notReady. Readiness
        // comes back straight away, so the row's own press is refused only because of the state
        // still on show.
        app_->setServiceReady(false);
        holdAlone(1.0);
        app_->setServiceReady(true);
        return;
    }
  }

  std::vector<std::string> messages(Logger::Level level) {
    std::vector<std::string> result;
    for (const auto& entry : log_.entries()) {
      // Entries with no "lvl" or no "msg" field read as empty strings, so they never match a real
      // level.
      if (entry.value("lvl", "") == Logger::spelling(level)) result.push_back(entry.value("msg", ""));
    }
    return result;
  }

  // The journal from its first entry equal to `from`.
  std::vector<std::string> journalFrom(const std::string& from) {
    auto events = journal_.events();
    // If `from` never occurs, find returns end and the result is empty. Tests calling front() on
    // it therefore need that entry to be present.
    auto start = std::find(events.begin(), events.end(), from);
    return {start, events.end()};
  }

  ::murmurel::testing::TempDir folder_;
  ::murmurel::testing::TestLog log_;
  // Declaration order matters: clock_ must come before scheduler_ and journal_ before the fakes,
  // and app_ comes last.
  ManualClock clock_;
  ManualMainExecutor main_;
  testing::ManualSessionScheduler scheduler_;
  Journal journal_;
  testing::FakeSessionAudio audio_;
  testing::FakeSessionBackend backend_;
  testing::FakeSessionDiagnostics diagnostics_;
  testing::FakeCueSounds sounds_;
  testing::FakeUserNotifier notifier_;
  testing::FakeSleepMonitor sleep_;
  FakePermissions permissions_;
  LocalModelPinnedCatalog catalog_;
  // Compared by difference only, since construction and setServiceReady may already have announced
  // changes.
  int changes_ = 0;
  std::unique_ptr<UserDefaults> defaults_;
  std::vector<bool> flags_;
  std::vector<ProcessingResult> applied_;
  // Set before the release, it makes applyResult keep `done` in pendingDelivery_ instead of
  // calling it.
  bool holdDelivery_ = false;
  std::function<void()> pendingDelivery_;
  // Owns the machine under test. The destructor resets it explicitly before waiting on lease
  // releases.
  std::unique_ptr<AppState> app_;
};

enum class Event { press, release, cancel };

// One table row: the state reached, the event sent, the state straight after the event, and the
// state once every wait has run.
struct TransitionCase {
  Kind from;
  Event event;
  DictationState immediately;  // right after the event, before any wait finishes
  DictationState settled;      // once every wait has finished and a press would count
  std::string debugEntry;      // the refusal's entry; empty: none expected
};

// Built from the same constant AppState uses, so the row states compare exactly; the log strings
// in the table spell out that message.
const DictationState kNoSpeech = DictationState::error(std::string(AppState::kNoSpeechMessage));
// The notReady state a refused hold shows when no local model status message has been set.
const DictationState kLoading = DictationState::notReady("Checking local models…");

TEST(AppStateTest, EveryStateAndEventGoesWhereTheTableSays) {
  // Reading two columns together: a cancel during recording still shows recording at first,
  // because the exits run before idle. A press or cancel during processing settles to idle only
  // because the queued processing finishes. Error and notReady rows stay put, because "settled" is
  // read only kHoldConfirmDelay later, before those states time out.
  const std::vector<TransitionCase> cases = {
      {Kind::idle, Event::press, DictationState::idle(), DictationState::recording(), ""},
      {Kind::idle, Event::release, DictationState::idle(), DictationState::idle(), "Ignored stop: state is idle"},
      {Kind::idle, Event::cancel, DictationState::idle(), DictationState::idle(), "Ignored cancel: not recording"},
      {Kind::recording, Event::press, DictationState::recording(), DictationState::recording(),
       "Ignored hotkey: state is recording"},
      {Kind::recording, Event::release, DictationState::processing(), DictationState::idle(), ""},
      {Kind::recording, Event::cancel, DictationState::recording(), DictationState::idle(), ""},
      {Kind::processing, Event::press, DictationState::processing(), DictationState::idle(),
       "Ignored hotkey: state is processing"},
      {Kind::processing, Event::release, DictationState::processing(), DictationState::idle(),
       "Ignored stop: state is processing"},
      {Kind::processing, Event::cancel, DictationState::processing(), DictationState::idle(),
       "Ignored cancel: not recording"},
      {Kind::error, Event::press, kNoSpeech, kNoSpeech,
       "Ignored hotkey: state is error(\"Couldn't hear you — check your microphone\")"},
      {Kind::error, Event::release, kNoSpeech, kNoSpeech,
       "Ignored stop: state is error(\"Couldn't hear you — check your microphone\")"},
      {Kind::error, Event::cancel, kNoSpeech, kNoSpeech, "Ignored cancel: not recording"},
      {Kind::notReady, Event::press, kLoading, kLoading, "Ignored hotkey: state is notReady(\"Checking local models…\")"},
      {Kind::notReady, Event::release, kLoading, kLoading, "Ignored stop: state is notReady(\"Checking local models…\")"},
      {Kind::notReady, Event::cancel, kLoading, kLoading, "Ignored cancel: not recording"},
  };
  for (const auto& c : cases) {
    // The event is printed as its enum number: press 0, release 1, cancel 2.
    SCOPED_TRACE(describe(DictationState{c.from, {}}) + " event " + std::to_string(static_cast<int>(c.event)));
    // Each row gets a fresh Session, so counters, journal and log start empty.
    auto s = std::make_unique<Session>();
    s->reach(c.from);
    // Taken after reach(), so a refused press can be shown to request no further lease.
    const std::size_t requestsBefore = static_cast<std::size_t>(s->backend_.leaseRequests);
    switch (c.event) {
      case Event::press: s->app_->handleHoldPress(800'000'100.0); break;
      case Event::release: s->app_->handleHoldRelease(); break;
      case Event::cancel: s->app_->cancelDictation(AppState::CancelTrigger::keyboard); break;
    }
    EXPECT_EQ(s->app_->state(), c.immediately);
    s->settle();
    // Advancing past the confirm delay is what lets an idle press become recording. For the other
    // rows it shows no timer changes the outcome within that span.
    s->scheduler_.advance(AppState::kHoldConfirmDelay);
    s->settle();
    EXPECT_EQ(s->app_->state(), c.settled);
    if (!c.debugEntry.empty()) {
      auto debug = s->messages(Logger::Level::debug);
      EXPECT_NE(std::find(debug.begin(), debug.end(), c.debugEntry), debug.end()) << c.debugEntry;
      // Only a press could ask for a lease, so only refused presses need the request count
      // checked.
      if (c.event == Event::press) {
        EXPECT_EQ(static_cast<std::size_t>(s->backend_.leaseRequests), requestsBefore);
      }
    }
    // Whatever happened, no lease is left out once the waits are over.
    EXPECT_EQ(s->backend_.releases.load(), static_cast<int>(s->backend_.grantedPermits.size()) -
                                            (s->app_->state() == DictationState::recording() ? 1 : 0));
  }
}

TEST(AppStateTest, HoldToTalkRecordsProcessesWithItsPermitAndExitsInOrder) {
  auto s = std::make_unique<Session>();
  // The mode is set before the press; the change during recording below must not reach the
  // backend.
  s->app_->setCurrentPowerMode(PowerMode::email);
  s->holdAlone(800'000'000.25);
  EXPECT_EQ(s->audio_.lastPressTimestamp, 800'000'000.25);
  // This count shows up in the journal as "phase processing session-1 4800".
  s->audio_.sampleCount = 4800;
  s->app_->setCurrentPowerMode(PowerMode::defaultMode);  // the recording keeps the mode it started with
  s->app_->handleHoldRelease();
  s->settle();

  EXPECT_EQ(s->app_->state(), DictationState::idle());
  ASSERT_EQ(s->applied_.size(), 1u);
  EXPECT_EQ(s->applied_[0].text, "Hello there.");
  // Processing must use the very permit granted at admission, not a new one.
  ASSERT_EQ(s->backend_.processedPermits.size(), 1u);
  EXPECT_EQ(s->backend_.processedPermits[0], s->backend_.grantedPermits.at(0));
  EXPECT_EQ(s->backend_.processedPowerModes[0], PowerMode::email);
  EXPECT_EQ(s->app_->lastDictationSessionId(), "session-1");
  EXPECT_FALSE(s->app_->hasActiveDictationLease());
  // The order is the contract: capture, then logging and the eager session, then processing,
  // delivery and the session's end. The lease is released last, after the log and crash records
  // are closed.
  EXPECT_EQ(s->journal_.events(),
            (std::vector<std::string>{"capture started", "log session started session-1", "phase recording session-1 0",
                                      "eager session begun session-1", "phase processing session-1 4800", "capture stopped", "process session-1",
                                      "applied Hello there.", "log session ended", "crash session cleared",
                                      "lease 1 released"}));
  // Every real change tells the hotkey tap; idle after processing is one more "not recording".
  EXPECT_EQ(s->flags_, (std::vector<bool>{true, false, false}));
}

TEST(AppStateTest, TheDictationEndsOnlyWhenTheDeliverySaysItIsDoneAndOnlyOnce) {
  auto s = std::make_unique<Session>();
  // Delivery is held open, so processing cannot finish until the test calls the saved `done`.
  s->holdDelivery_ = true;
  s->recordHold();
  s->app_->handleHoldRelease();
  s->settle();
  ASSERT_TRUE(s->pendingDelivery_);
  // Pasting is still under way: nothing has ended and a new press is refused.
  EXPECT_EQ(s->app_->state(), DictationState::processing());
  EXPECT_TRUE(s->app_->hasActiveDictationLease());
  // A press while delivery is pending is refused; leaseRequests staying at 1 shows no second
  // admission began.
  s->app_->handleHoldPress(800'000'001.0);
  s->settle();
  EXPECT_EQ(s->backend_.leaseRequests, 1);

  // Copied out so the callback is invoked from a local, independent of the member it was saved in.
  auto done = s->pendingDelivery_;
  // Called twice on purpose: the journal below must show the ending entries and the lease release
  // exactly once.
  done();
  done();
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  EXPECT_EQ(s->journalFrom("applied Hello there."),
            (std::vector<std::string>{"applied Hello there.", "log session ended", "crash session cleared",
                                      "lease 1 released"}));
}

// One way a dictation can fail. `arrange` configures the fakes; `startFails` marks a hold that
// never reaches recording; `ending` and `lastError` are the results expected after settling;
// `level` and `entry` name a log line, and an empty entry skips that check.
struct FailureCase {
  std::string name;
  std::function<void(testing::FakeSessionAudio&, testing::FakeSessionBackend&)> arrange;
  bool startFails;
  DictationState ending;
  std::optional<std::string> lastError;
  Logger::Level level;
  std::string entry;
};

TEST(AppStateTest, EveryFailureEndsTheSessionInOrderAndReleasesTheLeaseOnce) {
  const std::vector<FailureCase> cases = {
      {"capture cannot start", [](auto& audio, auto&) { audio.startError = "device busy"; }, true,
       DictationState::idle(), "Failed to start recording: device busy", Logger::Level::error,
       "Failed to start recording"},
      {"capture fails at stop",
       [](auto& audio, auto&) { audio.stopResult = AudioCaptureError::noAudioCaptured(); }, false,
       DictationState::error("No audio captured \u2014 try holding Ctrl longer"),
       "No audio captured \u2014 try holding Ctrl longer", Logger::Level::warn,
       "Recording failed: No audio captured \u2014 try holding Ctrl longer"},
      {"processing throws",
       [](auto&, auto& backend) {
         // Stored as an exception_ptr so the fake backend can rethrow it from its processing call.
         backend.processError = std::make_exception_ptr(
             DictationServiceException(DictationServiceError::transcriptionFailed, "worker gone"));
       },
       false, DictationState::error("Transcription failed: worker gone"), "Transcription failed: worker gone",
       Logger::Level::error, "Transcription failed"},
      {"no speech", [](auto&, auto& backend) { backend.result.noSpeechDetected = true; }, false, kNoSpeech,
       std::string(AppState::kNoSpeechMessage), Logger::Level::info, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Session>();
    // The capsule names the hold key the settings have.
    s->defaults_->set("hotkeyModifier", "control");
    // Failures are arranged before the hold, so even the start failure meets a fresh session.
    c.arrange(s->audio_, s->backend_);
    s->holdAlone(800'000'000.0);
    // A capture that cannot start never reaches recording, so there is nothing to release.
    if (!c.startFails) {
      ASSERT_EQ(s->app_->state(), DictationState::recording());
      s->app_->handleHoldRelease();
      s->settle();
    }
    EXPECT_EQ(s->app_->state(), c.ending);
    EXPECT_EQ(s->app_->lastError(), c.lastError);
    EXPECT_TRUE(s->applied_.empty());
    // The start failure leaves the state idle throughout, so no setRecordingActive call is made at
    // all.
    if (c.startFails) {
      // idle written over idle: the hotkey tap is not told anything.
      EXPECT_TRUE(s->flags_.empty());
    }
    // Every path, including the start failure, is granted exactly one lease and releases it
    // exactly once.
    EXPECT_EQ(s->backend_.releases.load(), 1);
    EXPECT_FALSE(s->app_->hasActiveDictationLease());
    // The ending must close with exactly these three entries, in this order, with nothing after
    // the lease release.
    const auto tail = s->journalFrom("log session ended");
    EXPECT_EQ(tail, (std::vector<std::string>{"log session ended", "crash session cleared", "lease 1 released"}));
    if (!c.entry.empty()) {
      auto logged = s->messages(c.level);
      EXPECT_NE(std::find(logged.begin(), logged.end(), c.entry), logged.end()) << c.entry;
    }
    // Only these two cases need the service sessions closed here. A processing error or no-speech
    // result ends them another way.
    if (c.startFails || c.name == "capture fails at stop") {
      // The service's sessions of this dictation are closed before the exits.
      const auto closes = s->journalFrom("chunked polish cancelled session-1");
      // The eager session's finish must come straight after the chunked polish cancel.
      ASSERT_GE(closes.size(), 2u);
      EXPECT_EQ(closes[1], "eager session finished session-1");
    }
    // A transient error goes back to idle 2 s later; idle stays idle.
    s->scheduler_.advance(1999ms);
    s->main_.runPending();
    EXPECT_EQ(s->app_->state(), c.ending);
    s->scheduler_.advance(1ms);
    s->main_.runPending();
    EXPECT_EQ(s->app_->state(), DictationState::idle());
  }
}

// Only a press that counts is refused aloud: one that is released sooner, or is part of
// a shortcut, beeps and shows nothing.
TEST(AppStateTest, RefusedAdmissionShowsNotReadyForTwoSecondsWithoutASession) {
  // `serviceReady` and `grantsLease` choose which refusal happens; `shown` and `warning` are what
  // the counted press must produce.
  struct Case {
    bool serviceReady;
    bool grantsLease;
    DictationState shown;
    std::string warning;
    std::vector<std::string> journal;  // the capture runs from the press only when the models are ready
  };
  // The not-ready refusal comes before any capture, so only the alert is journaled. The lease
  // refusal comes after the capture started from the press, so that capture is cancelled first.
  const std::vector<Case> cases = {
      {false, true, DictationState::notReady("Downloading models…"), "Ignored hotkey: service not ready", {"alert"}},
      {true, false, DictationState::notReady("Local models need attention"),
       "Ignored hotkey: lifecycle permit unavailable", {"capture started", "capture cancelled", "alert"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    auto s = std::make_unique<Session>();
    s->app_->setServiceReady(c.serviceReady);
    // The not-ready case shows this message. The lease case shows its own text whatever message is
    // set.
    s->app_->setLocalModelStatusMessage("Downloading models…");
    s->backend_.grantsLeases = c.grantsLease;
    // Each loop pass ends before the hold counts, first by a release and then by a shortcut.
    // Neither must produce a warning, an alert or a notReady state.
    for (bool shortcut : {false, true}) {
      s->app_->handleHoldPress(1.0);
      s->scheduler_.advance(AppState::kHoldConfirmDelay - 1ms);
      s->settle();
      // Used as a statement: whichever handler runs, the press ends one kConfirmDelay tick early.
      shortcut ? s->app_->handleHoldShortcut() : s->app_->handleHoldRelease();
      s->scheduler_.advance(1s);
      s->settle();
      EXPECT_EQ(s->app_->state(), DictationState::idle());
      // The hold key still goes up after a shortcut; without this release the next press would
      // meet a key still held.
      if (shortcut) s->app_->handleHoldRelease();
    }
    EXPECT_TRUE(s->messages(Logger::Level::warn).empty());
    // Clears the journal so the check below sees only what the counted press caused.
    s->journal_.take();

    // This time the key stays alone for the full delay, so the refusal happens aloud.
    s->holdAlone(1.0);
    EXPECT_EQ(s->app_->state(), c.shown);
    EXPECT_EQ(s->messages(Logger::Level::warn), std::vector<std::string>{c.warning});
    EXPECT_EQ(s->journal_.events(), c.journal);
    // Releasing after a refusal changes nothing; the state must stay for 2 s and then return to
    // idle.
    s->app_->handleHoldRelease();
    s->settle();
    s->scheduler_.advance(1999ms);
    s->main_.runPending();
    EXPECT_EQ(s->app_->state(), c.shown);
    s->scheduler_.advance(1ms);
    s->main_.runPending();
    EXPECT_EQ(s->app_->state(), DictationState::idle());
    // No recording ever began, so the flag is never raised; the two calls both lower it.
    EXPECT_EQ(s->flags_, (std::vector<bool>{false, false}));
  }
}

TEST(AppStateTest, ReleaseOrShortcutWhileTheLeaseIsPendingNeverLeavesARecordingRunning) {
  for (bool shortcut : {false, true}) {
    SCOPED_TRACE(shortcut ? "shortcut" : "release");
    auto s = std::make_unique<Session>();
    // Only the main queue runs after the delay, so admission has begun but the lease grant is
    // still waiting on the background queue.
    s->app_->handleHoldPress(1.0);
    s->scheduler_.advance(AppState::kHoldConfirmDelay);
    s->main_.runPending();
    ASSERT_TRUE(s->app_->isAdmitting());
    // The key goes up, or another key down, before the lease arrives.
    shortcut ? s->app_->handleHoldShortcut() : s->app_->handleHoldRelease();
    s->settle();
    if (shortcut) s->app_->handleHoldRelease();
    s->settle();
    EXPECT_EQ(s->app_->state(), DictationState::idle());
    EXPECT_FALSE(s->audio_.recording);
    // The lease granted after the hold ended is released at once, and only once.
    EXPECT_EQ(s->backend_.releases.load(), 1);
    // The capture that ran from the press is cancelled. Nothing is processed, sounded or alerted.
    EXPECT_EQ(s->journal_.events(), (std::vector<std::string>{"capture started", "capture cancelled", "lease 1 released"}));
    EXPECT_FALSE(s->app_->isAdmitting());
    // The recording was never announced, so the hotkey tap gets no flag at all.
    EXPECT_TRUE(s->flags_.empty());
    EXPECT_TRUE(s->messages(Logger::Level::warn).empty());

    // The next press works normally.
    s->recordHold();
    s->app_->handleHoldRelease();
    s->settle();
    EXPECT_EQ(s->applied_.size(), 1u);
    EXPECT_EQ(s->backend_.releases.load(), 2);
  }
}

TEST(AppStateTest, ASecondPressDuringAdmissionIsRefused) {
  auto s = std::make_unique<Session>();
  s->app_->handleHoldPress(1.0);
  // A second press before the first counts is refused, and it does not restart the capture.
  s->app_->handleHoldPress(1.1);
  s->settle();
  s->scheduler_.advance(AppState::kHoldConfirmDelay);
  s->main_.runPending();
  // The main queue has run but the background has not, so this press lands during admission and is
  // logged as "admission in progress".
  s->app_->handleHoldPress(1.2);
  s->settle();
  // One lease request and one "capture started" across all three presses.
  EXPECT_EQ(s->backend_.leaseRequests, 1);
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  const auto events = s->journal_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "capture started"), 1);
  auto debug = s->messages(Logger::Level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Ignored hotkey: admission in progress"), debug.end());
}

TEST(AppStateTest, CancelAbandonsTheRecordingWithItsFactsAndSound) {
  struct Case {
    AppState::CancelTrigger trigger;
    std::optional<std::string> soundSetting;
    std::optional<std::string> soundPlayed;
  };
  // The sound setting is absent, a real name, an unknown name, or "None". An unknown name falls
  // back to "sound Basso" exactly as the absent setting does; "None" plays nothing.
  const std::vector<Case> cases = {
      {AppState::CancelTrigger::keyboard, std::nullopt, "sound Basso"},
      {AppState::CancelTrigger::indicator, "Frog", "sound Frog"},
      {AppState::CancelTrigger::keyboard, "Nonexistent", "sound Basso"},
      {AppState::CancelTrigger::indicator, "None", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soundSetting.value_or("(absent)"));
    auto s = std::make_unique<Session>();
    if (c.soundSetting) s->defaults_->set("dictationCancelSound", *c.soundSetting);
    s->recordHold();
    s->audio_.sampleCount = 72000;  // 1.5 s at 48 kHz
    s->app_->cancelDictation(c.trigger);
    EXPECT_EQ(s->app_->state(), DictationState::recording());  // until the exits are done
    s->settle();
    EXPECT_EQ(s->app_->state(), DictationState::idle());
    EXPECT_TRUE(s->backend_.processedRecordings.empty());
    EXPECT_EQ(s->backend_.releases.load(), 1);
    // The full exit order: capture, polish, eager session, the cancel sound if any, then the log,
    // crash record and lease.
    std::vector<std::string> expected = {"capture cancelled", "chunked polish cancelled session-1",
                                         "eager session finished session-1"};
    if (c.soundPlayed) expected.push_back(*c.soundPlayed);
    expected.insert(expected.end(), {"log session ended", "crash session cleared", "lease 1 released"});
    EXPECT_EQ(s->journalFrom("capture cancelled"), expected);
    // A cancel lowers the recording flag once; processing never starts, so no second false
    // follows.
    EXPECT_EQ(s->flags_, (std::vector<bool>{true, false}));

    // The log compares the trigger by the same spelling toString gives.
    const std::string trigger(toString(c.trigger));
    auto requested = s->log_.entries("dictation_cancel_requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["trigger"], trigger);
    EXPECT_EQ(requested[0]["path"], "hold");
    EXPECT_EQ(requested[0]["audio_ms"], 1500);
    // True because the eager probe starts together with the hold recording.
    EXPECT_EQ(requested[0]["eager_in_flight"], true);
    auto cancelled = s->log_.entries("dictation_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["trigger"], trigger);
    EXPECT_EQ(cancelled[0]["typed"], false);
    EXPECT_EQ(cancelled[0]["history_written"], false);
    EXPECT_EQ(cancelled[0]["audio_ms"], 1500);
  }
}

TEST(AppStateTest, CancelOutsideARecordingOnlyLogsWhy) {
  auto s = std::make_unique<Session>();
  // Cancelling from idle touches no collaborator; it only records the trigger and the current
  // state.
  s->app_->cancelDictation(AppState::CancelTrigger::keyboard);
  auto ignored = s->log_.entries("Ignored cancel: not recording");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["trigger"], "keyboard");
  EXPECT_EQ(ignored[0]["state"], "idle");
  // The journal stays empty: no capture was stopped, no sound played, no lease touched.
  EXPECT_TRUE(s->journal_.events().empty());
}

TEST(AppStateTest, WorkComingBackAfterTheSessionIsGoneIsDropped) {
  auto s = std::make_unique<Session>();
  s->app_->handleHoldPress(1.0);
  s->scheduler_.advance(AppState::kHoldConfirmDelay);
  s->main_.runPending();
  // The lease is granted on the background queue, and its hand-back to the main thread waits in
  // main_.
  s->scheduler_.runBackground();
  // AppState is destroyed while that hand-back is still queued.
  s->app_.reset();
  // The queued work now runs against a gone AppState and must do nothing, not even start a
  // recording.
  s->main_.runPending();
  // Nothing more started; the orphaned lease released itself on a task of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s->backend_.releases.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(s->journal_.events(), (std::vector<std::string>{"capture started", "lease 1 released"}));
}

// ---- Holds that count, and holds that were shortcuts ----

TEST(AppStateHoldTest, APressCountsOnlyOnceTheKeyIsHeldAloneForTheDelayButRecordsFromThePress) {
  // The press time is kept, so the recording later counts from this moment.
  auto s = std::make_unique<Session>();
  s->app_->handleHoldPress(800'000'000.5);
  s->settle();
  // The capture runs from the press; nothing else has happened.
  EXPECT_EQ(s->journal_.events(), std::vector<std::string>{"capture started"});
  EXPECT_EQ(s->audio_.lastPressTimestamp, 800'000'000.5);
  // The hold is pending: capture is running, but no lease has been asked for and the state has not
  // moved.
  EXPECT_TRUE(s->app_->isHoldPending());
  EXPECT_EQ(s->backend_.leaseRequests, 0);
  // One millisecond short of the delay the hold still does not count, and the hotkey tap is told
  // nothing.
  s->scheduler_.advance(AppState::kHoldConfirmDelay - 1ms);
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  EXPECT_TRUE(s->flags_.empty());

  // At exactly kHoldConfirmDelay the hold counts. It is then admitted and announced with a single
  // true flag.
  s->scheduler_.advance(1ms);
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  EXPECT_EQ(s->flags_, std::vector<bool>{true});
  const auto events = s->journal_.events();
  // Counting the hold does not start a second capture; the audio from the press is kept.
  EXPECT_EQ(std::count(events.begin(), events.end(), "capture started"), 1) << "the recording goes on from the press";
  s->app_->handleHoldRelease();
  s->settle();
  ASSERT_EQ(s->applied_.size(), 1u);
}

// A tap of the hold key, or the hold key used in a shortcut, before or after its press
// counted: nothing is processed, kept, shown or heard, and the next hold records at once.
TEST(AppStateHoldTest, AHoldThatWasATapOrAShortcutLeavesNoTrace) {
  // `release` ends the hold by letting go; `shortcut` ends it by another key going down.
  enum class End { release, shortcut };
  struct Case {
    const char* name;
    Clock::Duration after;  // from the press
    End end;
    std::vector<bool> recordingFlags;
  };
  // The last row counts at 1500 ms, after the delay, so it raises and lowers the recording flag.
  // The other rows end before the hold counts and leave no flag.
  const Case cases[] = {
      {"a tap", AppState::kHoldConfirmDelay - 1ms, End::release, {}},
      {"a quick shortcut", 30ms, End::shortcut, {}},
      {"a shortcut at the last moment", AppState::kHoldConfirmDelay - 1ms, End::shortcut, {}},
      {"a shortcut after the hold counted", 1500ms, End::shortcut, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Session>();
    // 72000 samples, read at the fake's rate, is why the discarded row reports audio_ms 1500.
    s->audio_.sampleCount = 72000;
    s->app_->handleHoldPress(800'000'000.0);
    s->settle();
    s->scheduler_.advance(c.after);
    s->settle();
    c.end == End::shortcut ? s->app_->handleHoldShortcut() : s->app_->handleHoldRelease();
    s->settle();
    // Waiting a full transient duration means any notReady or error state that was shown would be
    // gone, so a final idle proves nothing else was left.
    s->scheduler_.advance(AppState::kTransientStateDuration);
    s->settle();
    if (c.end == End::shortcut) s->app_->handleHoldRelease();  // the hold key goes up after the letter
    s->settle();

    EXPECT_EQ(s->app_->state(), DictationState::idle());
    EXPECT_EQ(s->flags_, c.recordingFlags);
    EXPECT_TRUE(s->backend_.processedRecordings.empty());
    EXPECT_TRUE(s->applied_.empty());
    EXPECT_EQ(s->app_->lastError(), std::nullopt);
    EXPECT_FALSE(s->audio_.recording);
    // Rows that ended before admission have no permits at all; a counted row must have released
    // its one permit.
    EXPECT_EQ(s->backend_.releases.load(), static_cast<int>(s->backend_.grantedPermits.size()));
    EXPECT_TRUE(s->messages(Logger::Level::warn).empty());
    EXPECT_TRUE(s->messages(Logger::Level::error).empty());
    for (const std::string& event : s->journal_.events()) {
      EXPECT_FALSE(event.starts_with("sound") || event == "alert") << event;
    }
    EXPECT_FALSE(s->logged("Ignored stop: state is idle")) << "the release of a dropped hold is expected";
    // Only the hold that counted is logged as discarded and closes its service sessions; the
    // earlier rows never opened any.
    if (!c.recordingFlags.empty()) {
      const auto discarded = s->log_.entries("dictation_discarded");
      ASSERT_EQ(discarded.size(), 1u);
      EXPECT_EQ(discarded[0]["reason"], "shortcut");
      EXPECT_EQ(discarded[0]["audio_ms"], 1500);
      EXPECT_EQ(s->journalFrom("capture cancelled"),
                (std::vector<std::string>{"capture cancelled", "chunked polish cancelled session-1",
                                          "eager session finished session-1", "log session ended",
                                          "crash session cleared", "lease 1 released"}));
    }

    // The next hold must work normally, proving nothing from the dropped one is left behind.
    s->recordHold();
    s->app_->handleHoldRelease();
    s->settle();
    EXPECT_EQ(s->applied_.size(), 1u);
  }
}

// The delay runs out on one thread while the key that makes the hold a shortcut may
// still be on its way on another: the hold counts only once the keys so far are in.
TEST(AppStateHoldTest, AShortcutKeyStillOnItsWayWhenTheDelayRunsOutWins) {
  auto s = std::make_unique<Session>();
  std::vector<std::function<void()>> waiting;
  // Rebuilt with a hotkey path that answers only when the test says.
  AppState::Collaborators c;
  c.scheduler = &s->scheduler_;
  c.audio = &s->audio_;
  c.backend = &s->backend_;
  c.diagnostics = &s->diagnostics_;
  c.sounds = &s->sounds_;
  c.setRecordingActive = [&](bool active) { s->flags_.push_back(active); };
  // Instead of running straight away, the confirmation is stored until the test calls it. This is
  // how a hotkey event still in flight is modelled.
  c.afterHotkeyEvents = [&](std::function<void()> then) { waiting.push_back(std::move(then)); };
  // Assigning a new AppState destroys the one Session built, so only this one sees the presses
  // below.
  s->app_ = std::make_unique<AppState>(testing::testEnvironment(s->log_.logger(), *s->defaults_, s->main_), std::move(c));
  s->app_->setServiceReady(true);

  s->app_->handleHoldPress(1.0);
  s->scheduler_.advance(AppState::kHoldConfirmDelay);
  s->settle();
  // When the delay runs out, AppState asks for the pending hotkey events first and waits for that
  // answer before counting the hold.
  ASSERT_EQ(waiting.size(), 1u);
  s->app_->handleHoldShortcut();  // went down before the delay ran out
  // The shortcut arrived before this answer, so the hold is dropped: no lease is requested and the
  // capture stops.
  waiting[0]();
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  EXPECT_EQ(s->backend_.leaseRequests, 0);
  EXPECT_FALSE(s->audio_.recording);
  s->app_->handleHoldRelease();

  // A hold that is alone when the keys so far are in counts.
  s->app_->handleHoldPress(2.0);
  s->scheduler_.advance(AppState::kHoldConfirmDelay);
  s->settle();
  ASSERT_EQ(waiting.size(), 2u);
  // Even with no shortcut, the hold stays uncounted until the pending events are answered.
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  waiting[1]();
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::recording());
}

TEST(AppStateHoldTest, TheChordBeforeTheHoldCountsStartsHandsFreeFromThePress) {
  auto s = std::make_unique<Session>();
  s->app_->handleHoldPress(800'000'000.0);
  // 100 ms is well inside the confirm delay, so the chord arrives while the hold is still pending.
  s->scheduler_.advance(100ms);
  s->settle();
  s->app_->toggleHandsFree();
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  EXPECT_TRUE(s->app_->isHandsFreeActive());
  const auto events = s->journal_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "capture started"), 1);
  EXPECT_EQ(s->audio_.lastPressTimestamp, 800'000'000.0);
  // The hands-free start sound plays once, even though the recording began at the press.
  EXPECT_EQ(std::count(events.begin(), events.end(), "sound Glass"), 1);

  // Letting go of the keys, and using the hold key in a shortcut meanwhile, changes
  // nothing; the chord stops and processes.
  s->app_->handleHoldRelease();
  s->app_->handleHoldPress(2.0);
  s->app_->handleHoldShortcut();
  s->app_->handleHoldRelease();
  s->scheduler_.advance(1s);
  s->settle();
  // During hands-free, hold releases, presses and shortcuts are all ignored; only the chord stops
  // the recording.
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  s->app_->toggleHandsFree();
  s->settle();
  EXPECT_EQ(s->applied_.size(), 1u);
  EXPECT_EQ(s->backend_.releases.load(), 1);
}

// ---- Hands-free ----

TEST(AppStateHandsFreeTest, WarningAndAutoStopFollowTheStoredMinutes) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::chrono::seconds warning;
    std::chrono::seconds stop;
  };
  // Absent, 0, negative and very large values all fall back to 20 minutes. The warning comes 60 s
  // before the stop and never before the start: 1 minute warns at 0 s and stops at 60 s, and 3
  // minutes warns at 120 s and stops at 180 s.
  const std::vector<Case> cases = {
      {std::nullopt, 1140s, 1200s}, {20, 1140s, 1200s},     {1, 0s, 60s},   {3, 120s, 180s},
      {0, 1140s, 1200s},            {-5, 1140s, 1200s},     {100000, 1140s, 1200s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "(absent)");
    auto s = std::make_unique<Session>();
    if (c.stored) s->defaults_->set("handsFreeAutoStopMinutes", *c.stored);
    s->startHandsFree();
    const std::string warning = "notification handsFreeWarning: Still Recording / Dictation will stop in 1 minute";
    // Counts the exact notification text, so the test can show it appears once at its moment and
    // not before.
    auto notified = [&] {
      const auto events = s->journal_.events();
      return std::count(events.begin(), events.end(), warning);
    };
    // With a zero warning time the notice is due at the start, so there is no earlier moment to
    // check.
    if (c.warning > 0s) {
      s->scheduler_.advance(c.warning - 1ms);
      s->main_.runPending();
      EXPECT_EQ(notified(), 0);
    }
    // The zero-length advance still lets due timers fire and post their work.
    s->scheduler_.advance(c.warning > 0s ? 1ms : 0ms);
    s->main_.runPending();
    EXPECT_EQ(notified(), 1);
    EXPECT_TRUE(s->logged("Hands-free warning shown"));

    // Measured from the warning, so the stop happens exactly at `stop` after the start.
    s->scheduler_.advance(c.stop - c.warning - 1ms);
    s->settle();
    EXPECT_EQ(s->app_->state(), DictationState::recording());
    s->scheduler_.advance(1ms);
    s->settle();
    EXPECT_EQ(s->app_->state(), DictationState::idle());
    EXPECT_FALSE(s->app_->isHandsFreeActive());
    EXPECT_EQ(s->applied_.size(), 1u);
    EXPECT_EQ(s->backend_.releases.load(), 1);
    EXPECT_EQ(s->journalFrom("sound Pop").front(), "sound Pop");
    EXPECT_TRUE(s->logged("Hands-free stopped, processing"));
    // No warning or auto-stop timer survives the stop, and the sleep observer is removed.
    EXPECT_EQ(s->scheduler_.timerCount(), 0u);
    EXPECT_FALSE(s->sleep_.observing());
  }
}

TEST(AppStateHandsFreeTest, ChordStartsStopsAndConvertsAHoldRecording) {
  auto s = std::make_unique<Session>();
  s->recordHold();
  s->app_->toggleHandsFree();  // during a hold recording: the same recording goes on hands-free
  EXPECT_TRUE(s->app_->isHandsFreeActive());
  EXPECT_TRUE(s->logged("Transitioned hold-to-talk → hands-free"));
  s->app_->handleHoldRelease();  // the modifier goes up: ignored
  s->app_->handleHoldPress(2.0);
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  EXPECT_TRUE(s->logged("Hold-to-talk ignored: hands-free active"));
  EXPECT_EQ(s->backend_.leaseRequests, 1);
  // Turning a hold into hands-free counts as one use of hands-free.
  EXPECT_EQ(s->defaults_->integer("handsFreeUsageCount", 0), 1);

  // The timers count from the transition.
  s->scheduler_.advance(1199s);
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  s->app_->toggleHandsFree();
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  EXPECT_EQ(s->applied_.size(), 1u);
  EXPECT_EQ(s->backend_.releases.load(), 1);

  s->startHandsFree();  // a fresh start from idle counts too
  EXPECT_EQ(s->defaults_->integer("handsFreeUsageCount", 0), 2);
  EXPECT_TRUE(s->logged("Hands-free started"));
  // The log records the minutes actually applied, here the 20-minute default.
  EXPECT_EQ(s->log_.entries("Hands-free started")[0]["autoStopMinutes"], 20);
}

TEST(AppStateHandsFreeTest, RefusedOrFailedStartsLeaveHandsFreeOff) {
  struct Case {
    std::string name;
    bool ready = true;
    bool lease = true;
    std::optional<std::string> captureError;
    DictationState shown;
    std::string entry;
  };
  // A not-ready chord shows a different message from a not-ready hold. The lease refusal shows the
  // same text as it does for a hold. A capture that fails to start goes back to idle with
  // lastError set.
  const std::vector<Case> cases = {
      {"not ready", false, true, std::nullopt, DictationState::notReady("Still loading models — please wait"),
       "Hands-free ignored: service not ready"},
      {"no lease", true, false, std::nullopt, DictationState::notReady("Local models need attention"),
       "Hands-free ignored: lifecycle permit unavailable"},
      {"capture fails", true, true, "device busy", DictationState::idle(), "Hands-free failed to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Session>();
    s->app_->setServiceReady(c.ready);
    s->backend_.grantsLeases = c.lease;
    s->audio_.startError = c.captureError;
    s->app_->toggleHandsFree();
    s->settle();
    EXPECT_EQ(s->app_->state(), c.shown);
    EXPECT_FALSE(s->app_->isHandsFreeActive());
    EXPECT_TRUE(s->logged(c.entry));
    // A refused or failed start does not count as a hands-free use.
    EXPECT_EQ(s->defaults_->integer("handsFreeUsageCount", 0), 0);
    EXPECT_EQ(s->sleep_.observers, 0);
    // Any lease granted before the capture failed is released again.
    EXPECT_EQ(s->backend_.releases.load(), static_cast<int>(s->backend_.grantedPermits.size()));
    if (c.captureError) {
      EXPECT_EQ(s->app_->lastError(), "Failed to start hands-free: device busy");
    }
  }
}

TEST(AppStateHandsFreeTest, ChordOutsideIdleOrRecordingIsIgnored) {
  auto s = std::make_unique<Session>();
  // The processing work is left queued, so the chord arrives while the state is still processing.
  s->reach(Kind::processing);
  s->app_->toggleHandsFree();
  EXPECT_TRUE(s->logged("Hands-free ignored: state is processing"));
  s->settle();
  EXPECT_FALSE(s->app_->isHandsFreeActive());
  // Only the hold's lease was ever requested; the ignored chord asked for none.
  EXPECT_EQ(s->backend_.leaseRequests, 1);
}

TEST(AppStateHandsFreeTest, SleepStopsHandsFreeButNotAHoldRecording) {
  auto s = std::make_unique<Session>();
  s->recordHold();
  EXPECT_FALSE(s->sleep_.observing());
  // A sleep during a hold recording is not observed at all, so the recording goes on.
  s->sleep_.willSleep();
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::recording());
  s->app_->handleHoldRelease();
  s->settle();

  s->startHandsFree();
  EXPECT_TRUE(s->sleep_.observing());
  // During hands-free the same sleep stops the recording and processes it, just like the chord
  // would.
  s->sleep_.willSleep();
  s->settle();
  EXPECT_TRUE(s->logged("System sleeping, stopping hands-free"));
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  // One result from the hold and one from the hands-free recording.
  EXPECT_EQ(s->applied_.size(), 2u);
  EXPECT_FALSE(s->sleep_.observing());
}

TEST(AppStateHandsFreeTest, CancelEndsHandsFreeWithoutItsEndSoundOrProcessing) {
  auto s = std::make_unique<Session>();
  // An unknown start sound still plays the default, "sound Glass", as the check below shows.
  s->defaults_->set("handsFreeStartSound", "Nonexistent");
  s->startHandsFree();
  EXPECT_FALSE(s->journalFrom("sound Glass").empty());
  s->app_->cancelDictation(AppState::CancelTrigger::keyboard);
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::idle());
  EXPECT_FALSE(s->app_->isHandsFreeActive());
  EXPECT_EQ(s->log_.entries("dictation_cancel_requested").at(0)["path"], "hands_free");
  EXPECT_EQ(s->scheduler_.timerCount(), 0u);
  EXPECT_FALSE(s->sleep_.observing());
  const auto events = s->journal_.events();
  // A cancel plays the cancel sound and not the hands-free end sound, and nothing is processed.
  EXPECT_EQ(std::count(events.begin(), events.end(), "sound Basso"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "sound Pop"), 0);
  EXPECT_TRUE(s->backend_.processedRecordings.empty());
  // A warning or auto-stop that was due later does nothing now.
  s->scheduler_.advance(1200s);
  s->settle();
  EXPECT_EQ(s->app_->state(), DictationState::idle());
}

// ---- Permissions and presentation ----

TEST(AppStateTest, CheckPermissionsAsksWithoutPromptingAndGrantsOnlyAuthorizedAndTrusted) {
  using Status = MicrophoneAuthorizationStatus;
  struct Case {
    Status microphone;
    bool trusted;
    bool hasMicrophone;
    bool hasAccessibility;
  };
  // The rows run in order on one session. A row whose check gives no answer, such as the
  // microphone's `other`, keeps the previous row's flag; here that flag is already false.
  const Case cases[] = {
      {Status::authorized, true, true, true},     {Status::denied, true, false, true},
      {Status::notDetermined, false, false, false}, {Status::restricted, true, false, true},
      {Status::other, false, false, false},       {Status::authorized, false, true, false},
  };
  auto s = std::make_unique<Session>();
  // Both flags start false until a check has run.
  EXPECT_FALSE(s->app_->hasMicrophonePermission());
  EXPECT_FALSE(s->app_->hasAccessibilityPermission());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.microphone));
    s->permissions_.microphone = c.microphone;
    s->permissions_.trusted = c.trusted;
    s->app_->checkPermissions();
    EXPECT_EQ(s->app_->hasMicrophonePermission(), c.hasMicrophone);
    EXPECT_EQ(s->app_->hasAccessibilityPermission(), c.hasAccessibility);
  }
  // Six checks, each asking for Accessibility once and never with a prompt.
  EXPECT_EQ(s->permissions_.prompts, std::vector<bool>(std::size(cases), false));
}

// A check that could not be made (the microphone's `other`, an undetermined trust)
// leaves its flag as it was, granted or not.
TEST(AppStateTest, CheckPermissionsKeepsAFlagWhoseCheckCouldNotBeMade) {
  using Status = MicrophoneAuthorizationStatus;
  struct Case {
    const char* name;
    Status microphone;
    bool trusted;
  };
  // One session starts with both flags granted and one with neither, so keeping a flag is shown in
  // both directions.
  const Case before[] = {{"both granted", Status::authorized, true}, {"neither granted", Status::denied, false}};
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Session>();
    s->permissions_.microphone = c.microphone;
    s->permissions_.trusted = c.trusted;
    s->app_->checkPermissions();
    const bool granted = c.microphone == Status::authorized;
    ASSERT_EQ(s->app_->hasMicrophonePermission(), granted);
    ASSERT_EQ(s->app_->hasAccessibilityPermission(), c.trusted);
    // The current change count, taken so the check below can show that an unanswerable check
    // announces nothing.
    const int changes = s->changes_;

    // Both checks now give no answer at once.
    s->permissions_.microphone = Status::other;
    s->permissions_.undetermined = true;
    s->app_->checkPermissions();
    EXPECT_EQ(s->app_->hasMicrophonePermission(), granted);
    EXPECT_EQ(s->app_->hasAccessibilityPermission(), c.trusted);
    // Neither flag changed, so no change was announced.
    EXPECT_EQ(s->changes_, changes);

    // Each flag on its own: the answer that came is taken, the one that did not is kept.
    s->permissions_.microphone = granted ? Status::denied : Status::authorized;
    s->app_->checkPermissions();
    EXPECT_EQ(s->app_->hasMicrophonePermission(), !granted);
    EXPECT_EQ(s->app_->hasAccessibilityPermission(), c.trusted);
  }
}

TEST(AppStateTest, PresentationFollowsTheFieldsAndOnlyRealChangesAreAnnounced) {
  auto s = std::make_unique<Session>();
  // The catalog sizes, 1000 bytes for speech recognition and 500 for voice activity detection, are
  // what the combined progress totals below use.
  s->catalog_.artifacts.push_back(
      {LocalModelArtifactKind::speechRecognition, "r1", "https://example.invalid/s", 1000, std::string(64, 'a')});
  s->catalog_.artifacts.push_back(
      {LocalModelArtifactKind::voiceActivityDetection, "r1", "https://example.invalid/v", 500, std::string(64, 'b')});
  // Going from ready to not ready gives the icon its not-ready form.
  s->app_->setServiceReady(false);
  // Changes are counted from here, after any made during setup.
  const int before = s->changes_;

  EXPECT_FALSE(s->app_->localModelsAllowSetupContinuation());
  EXPECT_EQ(s->app_->speechRecognitionPhase(), ModelDownloadPhase::notStarted());
  EXPECT_EQ(s->app_->menuBarIconName(), trayIconName(false, DictationState::idle()));

  s->app_->setLocalModelLifecycleState(LocalModelLifecycleState::degraded);
  // Setting a value equal to the current one is not a real change, so the repeats here announce
  // nothing.
  s->app_->setLocalModelLifecycleState(LocalModelLifecycleState::degraded);
  s->app_->setWhisperPhase(ModelDownloadPhase::downloading({10, 0, std::nullopt}));
  s->app_->setVadPhase(ModelDownloadPhase::complete());
  s->app_->setVadPhase(ModelDownloadPhase::complete());
  s->app_->setLlmPhase(ModelDownloadPhase::loading());  // not part of speech recognition
  s->app_->setServiceReady(true);
  // Five real changes: degraded, the whisper phase, the VAD phase, the LLM phase (announced even
  // though it is left out of speech recognition), and ready.
  EXPECT_EQ(s->changes_ - before, 5);

  EXPECT_TRUE(s->app_->localModelsAllowSetupContinuation());
  // The whisper phase and the complete VAD are combined: 10 bytes plus VAD's full 500 makes 510,
  // out of the catalog total 1000 + 500 = 1500.
  EXPECT_EQ(s->app_->speechRecognitionPhase(), ModelDownloadPhase::downloading({510, 1500, std::nullopt}));
  // The icon follows readiness and the dictation state together.
  EXPECT_EQ(s->app_->menuBarIconName(), trayIconName(true, DictationState::idle()));
  s->recordHold();
  EXPECT_EQ(s->app_->menuBarIconName(), trayIconName(true, DictationState::recording()));
  EXPECT_GT(s->changes_ - before, 5);
}

// ---- Eager probe ----

TEST(EagerTranscriptionSchedulerTest, SnapshotsFallAtTwoFiveAndEightSeconds) {
  // The scheduler holds state: each due snapshot moves it on to the next sequence, so calls that
  // are not yet due return nothing.
  EagerTranscriptionScheduler scheduler;
  struct Step {
    std::int64_t available;
    std::optional<EagerTranscriptionScheduler::Snapshot> due;
  };
  // Counts are 16 kHz samples, 16 per millisecond. 32000 is 2 s, 80000 is 5 s and 128000 is 8 s.
  // One sample short returns nothing. A due snapshot reports the audio available, so 200008 / 16 =
  // 12500.5 ms becomes 12501.
  const std::vector<Step> steps = {
      {31999, std::nullopt},      {32000, {{1, 2000}}},  {79999, std::nullopt},
      {80000, {{2, 5000}}},       {127999, std::nullopt}, {128000, {{3, 8000}}},
      {200008, {{4, 12501}}},  // rounded to the nearest millisecond
  };
  for (const auto& step : steps) EXPECT_EQ(scheduler.nextSnapshot(step.available), step.due) << step.available;

  struct Rate {
    std::int64_t captured;
    double rate;
    std::int64_t expected;
  };
  // Converts a capture at the device rate to its 16 kHz length. For example, 96000 samples at 48
  // kHz is 2 s, which is 32000 samples; 44101 at 44100 Hz comes to 16000; and zero stays zero.
  for (const auto& r : std::vector<Rate>{{96000, 48000.0, 32000}, {32000, 16000.0, 32000}, {32000, 16000.5, 32000},
                                         {44101, 44100.0, 16000}, {0, 48000.0, 0}}) {
    EXPECT_EQ(EagerTranscriptionScheduler::sixteenKilohertzCount(r.captured, r.rate), r.expected) << r.rate;
  }
}

// Polls every 0.5 s of the manual clock while the capture grows at `rate`.
void recordFor(Session& s, std::chrono::milliseconds length, double rate) {
  // Each step first sets the sample count the capture would have at that time, then advances. So
  // an 8500 ms run makes 17 polls, with a last count of rate × 8.5.
  for (auto t = 500ms; t <= length; t += 500ms) {
    s.audio_.sampleCount = static_cast<std::int64_t>(rate * static_cast<double>(t.count()) / 1000.0);
    s.scheduler_.advance(500ms);
    s.settle();
  }
}

TEST(AppStateEagerProbeTest, SnapshotsAreCopiedAtTheDeviceRateAndSentOneAtATime) {
  // Both rates must give the same snapshots, because each one is resampled to 16 kHz.
  for (double rate : {16000.0, 48000.0}) {
    SCOPED_TRACE(rate);
    auto s = std::make_unique<Session>();
    s->audio_.sampleRate = rate;
    s->recordHold();
    EXPECT_EQ(s->log_.entries("eager_asr_probe_started").at(0)["session"], "session-1");
    recordFor(*s, 8500ms, rate);
    const auto snapshots = s->backend_.snapshots();
    ASSERT_EQ(snapshots.size(), 3u);
    // Due at the 2, 5 and 8 s points, and 8.5 s covers all three.
    const std::vector<std::int64_t> ms = {2000, 5000, 8000};
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
      EXPECT_EQ(snapshots[i].sequence, static_cast<std::int64_t>(i) + 1);
      EXPECT_EQ(snapshots[i].audioMs, ms[i]);
      EXPECT_EQ(snapshots[i].sampleCount, static_cast<std::size_t>(ms[i] * 16));  // resampled to 16 kHz
      EXPECT_EQ(snapshots[i].sessionId, "session-1");
      EXPECT_EQ(snapshots[i].permit, s->backend_.grantedPermits.at(0));
    }
    // Diagnostics records every snapshot's sequence, in order.
    EXPECT_EQ(s->diagnostics_.eagerSnapshots, (std::vector<std::int64_t>{1, 2, 3}));

    // While one snapshot is being copied and sent, no poll is armed for the next.
    s->audio_.sampleCount = static_cast<std::int64_t>(rate * 11.5);
    // This brings the time to 11.5 s of audio, so the next poll finds a fourth snapshot due. Only
    // the main queue runs, so copying that snapshot is left on the background queue.
    s->scheduler_.advance(3000ms);
    s->main_.runPending();
    // Exactly one background job, the snapshot being copied and sent.
    EXPECT_EQ(s->scheduler_.backgroundCount(), 1u);
    // Ten more seconds arm no further poll while that job is still pending.
    s->scheduler_.advance(10s);
    s->main_.runPending();
    EXPECT_EQ(s->scheduler_.backgroundCount(), 1u);
    s->settle();
    // Once settled, the fourth snapshot is sent, and another poll may be armed.
    EXPECT_EQ(s->backend_.snapshots().size(), 4u);

    s->app_->handleHoldRelease();
    s->settle();
    // The probe is stopped with the reason "recording stopped" when the hold is released.
    EXPECT_EQ(s->log_.entries("eager_asr_probe_stopped").at(0)["reason"], "recording stopped");
    s->scheduler_.advance(10s);
    s->settle();
    EXPECT_EQ(s->backend_.snapshots().size(), 4u);  // nothing after the stop
  }
}

TEST(AppStateEagerProbeTest, AnEmptySnapshotUsesUpItsSequenceNumber) {
  auto s = std::make_unique<Session>();
  s->audio_.sampleRate = 16000.0;
  s->recordHold();
  s->audio_.recording = false;  // the capture has nothing to copy at the first due snapshot
  // The 2 s snapshot comes due while the capture has nothing to copy, so nothing is sent.
  recordFor(*s, 2000ms, 16000.0);
  EXPECT_TRUE(s->backend_.snapshots().empty());
  s->audio_.recording = true;
  // 80000 samples at 16 kHz is 5 s, so the next poll finds a snapshot due.
  s->audio_.sampleCount = 80000;
  s->scheduler_.advance(500ms);
  s->settle();
  ASSERT_EQ(s->backend_.snapshots().size(), 1u);
  // Sequence 1 was used up by the empty snapshot, so the first one actually sent carries 2.
  EXPECT_EQ(s->backend_.snapshots()[0].sequence, 2);
}

TEST(AppStateEagerProbeTest, ShortRecordingsAndClosedSessionsSendNothing) {
  {
    auto s = std::make_unique<Session>();
    s->recordHold();
    // 1.5 s never reaches the first 2 s snapshot.
    recordFor(*s, 1500ms, 48000.0);
    s->app_->handleHoldRelease();
    s->settle();
    EXPECT_TRUE(s->backend_.snapshots().empty());
    // The probe is started and stopped once each, even though it sent nothing.
    EXPECT_EQ(s->log_.entries("eager_asr_probe_started").size(), 1u);
    EXPECT_EQ(s->log_.entries("eager_asr_probe_stopped").size(), 1u);
  }
  {
    auto s = std::make_unique<Session>();
    // With the eager session closed the probe never logs a start, however long the recording runs.
    s->backend_.eagerSessionOpen = false;
    s->recordHold();
    recordFor(*s, 5000ms, 48000.0);
    EXPECT_TRUE(s->backend_.snapshots().empty());
    EXPECT_TRUE(s->log_.entries("eager_asr_probe_started").empty());
    // The task ended but is held until the stop, so the cancel still reports it.
    s->app_->cancelDictation(AppState::CancelTrigger::keyboard);
    s->settle();
    // The probe task is reported as in flight, and its stop reason reflects the cancel.
    EXPECT_EQ(s->log_.entries("dictation_cancel_requested").at(0)["eager_in_flight"], true);
    EXPECT_EQ(s->log_.entries("eager_asr_probe_stopped").at(0)["reason"], "dictation cancelled");
  }
}

}  // namespace
}  // namespace murmurel
