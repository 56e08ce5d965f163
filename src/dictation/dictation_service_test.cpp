// The dictation service over the real runtime coordinator and a scripted worker, with
// a lifecycle that records what it was told and a vocabulary the test sets.

#include "dictation/dictation_service.h"

#include <charconv>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/cancellation.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "dictation/audio_tail_analyzer.h"
#include "dictation/float_log_value.h"
#include "dictation/test_support/dictation_test_support.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/test_support/fake_native_worker.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
using testing::concat;
using testing::dictationPermit;
using testing::kNaN;
using testing::lifecycleSnapshot;
using testing::loud;
using testing::recordingOf;
using State = LocalModelLifecycleState;
using Health = LocalModelObservedRuntimeHealth;

// What the worker was sent, with the audio's length in samples.
struct SentTranscription {
  // Unique per call; the tests only check that it is eight characters long.
  std::string requestId;
  std::string sessionId;
  NativeASRRequestKind kind;
  std::optional<std::int64_t> sequence;
  // Only the length of the audio is kept, which is all the tests compare.
  std::size_t sampleCount;
  std::int64_t sampleRate;
  NativePromptContext promptContext;
};

// Each call is noted and then passed on to the scripted fake worker. Final transcriptions and
// polish requests are stored under one mutex, because the service calls the worker from background
// threads while the test thread reads the lists. Eager requests are not stored; they go to the
// onEager hook instead.
class RecordingWorker final : public testing::FakeNativeWorker {
 public:
  NativeTranscriptionResponse transcribeFinal(std::stop_token token,
                                              const TranscriptionRequest& request) override {
    // The call is noted before the scripted answer. A final call held by finalScript.holds()
    // therefore already shows in finals() while it waits.
    record(request);
    return FakeNativeWorker::transcribeFinal(token, request);
  }
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token token,
                                                 const TranscriptionRequest& request) override {
    // The hook runs outside the mutex, on whichever thread the service calls from. A test that
    // sets it reads what it gathered only after the eager call has returned.
    if (onEager) onEager(request);
    return FakeNativeWorker::tryTranscribeEager(token, request);
  }
  NativePolishResponse polish(std::stop_token token, const NativePolishRequest& request) override {
    {
      // The lock is scoped so it is released before the scripted call, which may block on a hold.
      // Holding it there would stall every reader until the release.
      std::lock_guard lock(mutex_);
      polishRequests_.push_back(request);
    }
    return FakeNativeWorker::polish(token, request);
  }

  // Returns a copy, so a caller can inspect it while background calls keep appending.
  std::vector<SentTranscription> finals() const {
    std::lock_guard lock(mutex_);
    return finals_;
  }
  // Called on the calling thread before each eager answer.
  std::function<void(const TranscriptionRequest&)> onEager;

  std::vector<NativePolishRequest> polishRequests() const {
    std::lock_guard lock(mutex_);
    return polishRequests_;
  }

 private:
  void record(const TranscriptionRequest& r) {
    std::lock_guard lock(mutex_);
    finals_.push_back(
        {r.requestId, r.sessionId, r.kind, r.sequence, r.samples.size(), r.sampleRate, r.promptContext});
  }

  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<SentTranscription> finals_;
  std::vector<NativePolishRequest> polishRequests_;
};

// Builds a scripted worker answer with fixed timings that later expectations depend on. The 120, 3
// and 250 ms come back as whisper_ms, asr_wait_ms and asr_budget_ms. The 40 ms of leading silence
// is taken off the active recording length. A noSpeechProb of 0.05 keeps the answer well below the
// no-speech cut.
NativeTranscriptionResponse heard(std::string text, float noSpeechProb = 0.05f) {
  NativeTranscriptionResponse response = testing::transcriptionResponse(std::move(text));
  response.language = "en";
  response.noSpeechProb = noSpeechProb;
  response.asr.whisperMs = 120;
  response.asr.waitMs = 3;
  response.asr.budgetMs = 250;
  response.asr.leadingSilenceMs = 40;
  return response;
}

// Strips the six envelope keys every captured entry carries, leaving only the entry's own data for
// a whole-object comparison. Level and error are checked separately by reading lvl and err from
// the unstripped entry.
Json dataOf(Json entry) {
  for (const char* key : {"ts", "lvl", "cmp", "msg", "sid", "err"}) entry.erase(key);
  return entry;
}

// Waits for a condition another thread brings about; the limit only turns a hang into
// a failure.
template <typename Predicate>
bool eventually(Predicate predicate) {
  // The limit uses the steady clock, not the fixture's manual clocks, which move only when a test
  // advances them.
  const auto limit = std::chrono::steady_clock::now() + testing::kDictationTestWaitLimit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // Yields rather than sleeps: the predicates read counters that change as soon as another
    // thread reaches a point.
    std::this_thread::yield();
  }
  return true;
}

// std::to_chars without a format writes the shortest text that reads back as the same float. So
// 0.6f prints as 0.6, while 0.6000001f keeps its extra digits, which is how the expected no-speech
// warning is built.
std::string shortest(float value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Public members: the table cases set the fixture up through them.
class DictationServiceTest : public ::testing::Test {
 public:
  // Builds the stack in dependency order. First comes the worker's fallback answer, so any
  // unscripted final returns "hello world". Then the coordinator over the worker, then the service
  // over the coordinator, lifecycle, vocabulary and the two manual clocks. The publish callback
  // appends to published_ and the environment lookup reads environment_, so tests steer both
  // through public members.
  DictationServiceTest() {
    worker_->finalScript.setFallback(heard("hello world"));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(worker_, heartbeat_, log_.logger(), TaskPool::shared());
    coordinator_->initialize({});
    service_ = std::make_unique<DictationService>(
        testing::testEnvironment(log_.logger(), defaults_, main_, {.wall = &wallClock_, .monotonic = &deadlineClock_}),
        DictationService::Collaborators{
            coordinator_.get(), &lifecycle_, &vocabulary_,
            [this](const LocalModelLifecycleSnapshot& snapshot) { published_.push_back(snapshot); }, "en_US",
            [this](std::string_view name) -> std::optional<std::string> {
              // Unset names yield nullopt; a test sets a variable only by inserting it into
              // environment_.
              const auto found = environment_.find(std::string(name));
              if (found == environment_.end()) return std::nullopt;
              return found->second;
            }});
    // initialize posts the start snapshot to the main executor. Running the pending work here
    // leaves published_ holding exactly that one snapshot, which the readiness test counts from.
    service_->initialize({});
    main_.runPending();
  }

  // Teardown order matters. Releasing every held worker call lets the background tasks finish.
  // Waiting on them ensures none still touches service_. The service is destroyed before the
  // coordinator because it was given the coordinator by raw pointer.
  ~DictationServiceTest() override {
    worker_->releaseAll();
    for (auto& wait : background_) wait();
    service_.reset();
    coordinator_.reset();
  }

  // Every call uses the default power mode and a start 2500 ms before the wall clock's reading. A
  // permit is passed by default, so the compatibility lease path is taken only when a test passes
  // nullopt.
  ProcessingResult process(const std::vector<float>& samples, const std::string& sessionId = "sess0001",
                           std::optional<LocalModelDictationPermit> permit = dictationPermit(),
                           std::stop_token token = {}) {
    return service_->process(std::move(token), recordingOf(samples), PowerMode::defaultMode, sessionId,
                             recordingStart(), permit);
  }

  // The error code and user text process() ends with; "ok" when it returns.
  std::string failureOf(const std::vector<float>& samples, const std::string& sessionId = "sess0001",
                        std::optional<LocalModelDictationPermit> permit = dictationPermit(),
                        std::stop_token token = {}) {
    // Only DictationServiceException is caught; anything else escapes and fails the test. The
    // outcome strings therefore compare the service's error code and its user text.
    try {
      process(samples, sessionId, std::move(permit), std::move(token));
      return "ok";
    } catch (const DictationServiceException& error) {
      return std::string(toString(error.error())) + ": " + error.what();
    }
  }

  // The wall clock never moves in these tests, so this 2500 ms is the total_ms the session metrics
  // report.
  SystemTime recordingStart() const {
    return WallClock::toTimePoint(wallClock_.now()) - std::chrono::milliseconds(2500);
  }

  // An eager result stored as the eager transcription stores it.
  void storeEager(const std::string& sessionId, std::int64_t sequence, std::int64_t covered, std::string text,
                  const std::vector<std::string>& customWords = {}) {
    // The entry is stored under the session's token, as a real snapshot would be. A closed session
    // yields no token, and the assertion ends the helper.
    const auto token = service_->beginEagerTranscriptionSession(sessionId);
    ASSERT_TRUE(token);
    EagerTranscriptionCache::Entry entry;
    entry.sessionId = sessionId;
    entry.sequence = sequence;
    entry.coveredSampleCount = covered;
    // 16 samples per millisecond at 16 kHz: 32000 covered samples give 2000 ms.
    entry.audioMs = covered / 16;
    // The final transcription reuses the entry only when the current custom words give this same
    // fingerprint.
    entry.promptFingerprint = DictationService::customWordsFingerprint(customWords);
    entry.transcription.text = std::move(text);
    entry.transcription.language = "en";
    entry.transcription.noSpeechProb = 0.02f;
    entry.transcription.asr.whisperMs = 80;
    entry.transcription.asrSource = NativeASRSource::eagerReused;
    ASSERT_TRUE(service_->eagerCache().store(entry, *token));
  }

  template <typename Call>
  auto inBackground(Call call) {
    // launch::async runs the call on its own thread. The future is shared so both the test and the
    // teardown waiter can wait on it.
    std::shared_future<decltype(call())> result = std::async(std::launch::async, std::move(call)).share();
    // The fixture's destructor runs these waits. A test that fails before collecting a result
    // still joins its threads before the service goes away.
    background_.push_back([result] { result.wait(); });
    return result;
  }

  // Every captured entry with exactly that message, in log order.
  std::vector<Json> logged(const std::string& message) { return log_.withMessage(message); }

  testing::LogCapture log_;
  // Shared with the coordinator, which receives it in the constructor; tests script and inspect it
  // through this pointer.
  std::shared_ptr<RecordingWorker> worker_ = std::make_shared<RecordingWorker>();
  testing::RecordingHeartbeat heartbeat_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  testing::RecordingLifecycle lifecycle_;
  testing::FakeVocabulary vocabulary_;
  ManualMainExecutor main_;
  // The wall clock gives the recording's end time. The deadline clock is the monotonic clock the
  // polish deadline sleeps on; only advance() moves it.
  ManualClock wallClock_{std::chrono::seconds(1'800'000'000)};
  ManualClock deadlineClock_{std::chrono::seconds(1000)};
  testing::TempDir defaultsFolder_;
  // The defaults file lives in a fresh temporary folder, so a value the service writes back in one
  // test is gone in the next.
  UserDefaults defaults_{FileSystem::standard(), WallClock::instance(), defaultsFolder_.path() / "defaults.json"};
  std::map<std::string, std::string> environment_;
  // Filled by the publish callback, which runs on the main executor; it grows only when
  // main_.runPending() runs.
  std::vector<LocalModelLifecycleSnapshot> published_;
  std::unique_ptr<DictationService> service_;
  std::vector<std::function<void()>> background_;
};

// ---- Custom-words fingerprint ----

TEST(CustomWordsFingerprint, HashesTheTrimmedSortedWordsJoinedByUnitSeparators) {
  // printf 'w1\x1fw2' | sha256sum
  EXPECT_EQ(DictationService::customWordsFingerprint({"w2", " w1 ", ""}),
            "3febe83f6569b4537b11e9827875bf5e53ee42f3fa852b264ebd0348455f0c27");
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(DictationService::customWordsFingerprint({}), empty);
  // Words that are only white space, the ideographic space included, drop out and leave the
  // fingerprint of no words.
  EXPECT_EQ(DictationService::customWordsFingerprint({" ", "\n\t", "\u3000"}), empty);
}

TEST(CustomWordsFingerprint, IgnoresOrderAndSurroundingSpaceButNotCaseOrDuplicates) {
  const std::string base = DictationService::customWordsFingerprint({"Quimby", "noon"});
  EXPECT_EQ(DictationService::customWordsFingerprint({"noon", "Quimby"}), base);
  EXPECT_EQ(DictationService::customWordsFingerprint({"\tnoon\n", " Quimby"}), base);
  // Case counts: lowercasing one word changes the hash.
  EXPECT_NE(DictationService::customWordsFingerprint({"quimby", "noon"}), base);
  // A repeated word is hashed twice, not collapsed.
  EXPECT_NE(DictationService::customWordsFingerprint({"Quimby", "noon", "noon"}), base);
  // Precomposed and decomposed accents are the same word.
  EXPECT_EQ(DictationService::customWordsFingerprint({"caf\u00e9"}),
            DictationService::customWordsFingerprint({"cafe\u0301"}));
  // Sorted by code points: "Z" (U+005A) before "a" (U+0061) before "é" (U+00E9).
  EXPECT_EQ(DictationService::customWordsFingerprint({"\u00e9", "a", "Z"}),
            DictationService::customWordsFingerprint({"Z", "a", "\u00e9"}));
}

// ---- Vocabulary snapshot ----

TEST_F(DictationServiceTest, ProcessingConfigPromotesConfidentCorrectionsAndDropsDuplicates) {
  DictationVocabulary vocabulary;
  vocabulary.customWords = {"Quimby", "quimby", "Quimby", "caf\u00e9"};
  // Together these rows place the promotion cut-offs. A style correction at 0.7 is applied and one
  // at 0.65 is not. A word correction at 0.6 becomes a custom word and one at 0.59 does not.
  vocabulary.learnedCorrections = {
      {"wana", "wanna go", true, 0.9},     // style, applied
      {"quimbee", "Quimby", false, 0.9},   // a duplicate of a custom word
      {"cafe", "cafe\u0301", false, 0.8},  // canonically the same as a custom word
      {"gonna", "going to", true, 0.7},    // style, applied
      {"kinda", "kind of", true, 0.65},    // neither a style correction to apply nor a word
      {"zed", "Zed", false, 0.6},          // a word
      {"lo", "Low", false, 0.59},          // not confident enough
  };
  vocabulary.shortcuts = {{"sig", "Best regards"}};
  vocabulary_.set(vocabulary);

  const DictationProcessingConfig config = service_->processingConfig();
  // Exact duplicates collapse but case variants stay, so Quimby and quimby both remain. Zed comes
  // from the confident word correction. The Quimby correction and the decomposed café correction
  // match words already present, so neither adds an entry.
  EXPECT_THAT(config.allCustomWords, ::testing::UnorderedElementsAre("Quimby", "quimby", "caf\u00e9", "Zed"));
  ASSERT_EQ(config.styleCorrections.size(), 2u);
  EXPECT_EQ(config.styleCorrections[0].correctForm, "wanna go");
  // Style corrections keep their input order.
  EXPECT_EQ(config.styleCorrections[1].correctForm, "going to");
  EXPECT_EQ(config.shortcuts, vocabulary.shortcuts);
}

// ---- Admission and the compatibility lease ----

TEST_F(DictationServiceTest, APermitIsEnoughAndNoLeaseIsAsked) {
  // With a permit the service goes straight to transcription and never asks the lifecycle for a
  // lease.
  const ProcessingResult result = process(loud(16000));
  EXPECT_EQ(result.rawText, "hello world");
  EXPECT_EQ(lifecycle_.leaseRequests(), 0);
}

TEST_F(DictationServiceTest, WithoutPermitOrLeaseNothingIsTranscribedAndTheSessionIsClosed) {
  // The lifecycle refuses the lease, so admission fails before any worker call.
  lifecycle_.setGrantsLeases(false);
  EXPECT_EQ(failureOf(loud(16000), "sess0001", std::nullopt), "notInitialized: Dictation service not initialized");
  EXPECT_EQ(lifecycle_.leaseRequests(), 1);
  EXPECT_TRUE(worker_->finals().empty());
  // A refused dictation still closes its eager session, as a finished one does.
  EXPECT_TRUE(service_->eagerCache().isSessionFinalized("sess0001"));
  EXPECT_EQ(service_->beginEagerTranscriptionSession("sess0001"), std::nullopt)
      << "a late eager result finds it closed";
  // A refused dictation logs no session metrics.
  EXPECT_EQ(log_.count("session_metrics"), 0u);
}

// The ways process() can end once a lease has been granted.
enum class Exit { success, noSpeech, workerError, cancelled, notAccepted };

struct LeaseCase {
  std::string name;
  Exit exit;
  std::string outcome;
};

void PrintTo(const LeaseCase& c, std::ostream* out) { *out << c.name; }

class CompatibilityLeaseTable : public DictationServiceTest, public ::testing::WithParamInterface<LeaseCase> {};

// Every row runs without a permit, so the service must ask for a lease. Whatever the exit
// (success, no speech, a thrown worker error, cancellation or a declined answer), one lease is
// granted and one release follows.
TEST_P(CompatibilityLeaseTable, IsReleasedExactlyOnceOnEveryWayOut) {
  const LeaseCase& c = GetParam();
  std::stop_source stop;
  switch (c.exit) {
    case Exit::success: break;
    case Exit::noSpeech: worker_->finalScript.returns(heard("", 0.9f)); break;
    case Exit::workerError: worker_->finalScript.throws(NativeRuntimeError::requestTimedOut); break;
    // Stopping before the call makes cancellation surface as CancellationError in the failure
    // text.
    case Exit::cancelled: stop.request_stop(); break;
    // A declined final answer is reported as whisperUnavailable, as the expected outcome for this
    // row shows.
    case Exit::notAccepted: {
      NativeTranscriptionResponse declined = heard("x");
      declined.accepted = false;
      worker_->finalScript.returns(declined);
      break;
    }
  }
  EXPECT_EQ(failureOf(loud(16000), "sess0001", std::nullopt, stop.get_token()), c.outcome);
  EXPECT_EQ(lifecycle_.leasesGranted(), 1);
  // The test waits for the release instead of counting at once, then checks there was only one.
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
  EXPECT_EQ(lifecycle_.releases(), 1);
}

// No speech ends in "ok": an empty transcript is a result, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Exits, CompatibilityLeaseTable,
    ::testing::Values(LeaseCase{"success", Exit::success, "ok"}, LeaseCase{"no_speech", Exit::noSpeech, "ok"},
                      LeaseCase{"worker_error", Exit::workerError,
                                "transcriptionFailed: Transcription failed: " +
                                    std::string(describe(NativeRuntimeError::requestTimedOut))},
                      LeaseCase{"cancelled", Exit::cancelled,
                                "transcriptionFailed: Transcription failed: CancellationError"},
                      LeaseCase{"not_accepted", Exit::notAccepted,
                                "transcriptionFailed: Transcription failed: " +
                                    std::string(describe(NativeRuntimeError::whisperUnavailable))}),
    [](const ::testing::TestParamInfo<LeaseCase>& info) { return info.param.name; });

// ---- Structural speech failures ----

struct FailureCase {
  std::string name;
  std::function<void(testing::WorkerScript<NativeTranscriptionResponse>&)> script;
  std::optional<NativeRuntimeError> code;  // for the mask
  // Taken from NativeSpeechFailureClassifier itself, so the table follows the classifier rather
  // than restating it.
  bool structural;
  std::string errorCode;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Builds two rows per error code, from the first enumerator through requestTimedOut: the bare
// code, and the code wrapped in a NativeFailure with its own message. A last row throws
// std::runtime_error, which has no code and is not structural. Casting each integer back relies on
// the enumerators being numbered contiguously from zero up to requestTimedOut.
std::vector<FailureCase> failureCases() {
  std::vector<FailureCase> cases;
  for (int i = 0; i <= static_cast<int>(NativeRuntimeError::requestTimedOut); ++i) {
    const auto code = static_cast<NativeRuntimeError>(i);
    const bool structural = NativeSpeechFailureClassifier::isStructural(code);
    const std::string name(toString(code));
    // The logged error_code is the code's name whichever way it was thrown.
    cases.push_back({name, [code](auto& script) { script.throws(code); }, code, structural, name});
    cases.push_back({name + "_as_failure",
                     [code](auto& script) { script.throws(NativeFailure(code, "connection dropped")); }, code,
                     structural, name});
  }
  cases.push_back({"other_error", [](auto& script) { script.throws(std::runtime_error("odd")); }, std::nullopt, false,
                   "runtime_error"});
  return cases;
}

class StructuralFailureTable : public DictationServiceTest, public ::testing::WithParamInterface<FailureCase> {};

// A structural failure gives one speechUnavailable report, a service that is no longer ready, one
// error entry naming the code, and a lifecycle update that records needsRepair with dictation and
// polish off. A non-structural failure leaves health alone. Either way no metrics are logged, and
// the session's eager state is emptied and closed.
TEST_P(StructuralFailureTable, IsReportedOnceAndItsSnapshotApplied) {
  const FailureCase& c = GetParam();
  c.script(worker_->finalScript);
  const std::string outcome = failureOf(loud(16000));
  EXPECT_THAT(outcome, ::testing::StartsWith("transcriptionFailed: Transcription failed: "));

  const auto unavailable = logged("dictation_speech_runtime_unavailable");
  if (c.structural) {
    EXPECT_EQ(lifecycle_.reports(), std::vector<Health>{Health::speechUnavailable});
    EXPECT_FALSE(service_->isReady());
    EXPECT_FALSE(service_->whisperLoaded());
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0]["lvl"], "error");
    EXPECT_EQ(dataOf(unavailable[0]), (Json{{"error_code", c.errorCode}}));
    const auto updates = logged("local_model_lifecycle_updated");
    // The first update is the startup validation from the fixture's initialize; the second is this
    // failure's.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(dataOf(updates[1]), (Json{{"operation", "speech_runtime_failure"},
                                        {"state", "needsRepair"},
                                        {"can_dictate", false},
                                        {"can_polish", false},
                                        {"raw_fallback", false}}));
  } else {
    EXPECT_TRUE(lifecycle_.reports().empty());
    EXPECT_TRUE(service_->isReady());
    EXPECT_TRUE(unavailable.empty());
  }
  EXPECT_EQ(log_.count("session_metrics"), 0u);
  EXPECT_EQ(service_->eagerCache().entryCount(), 0u);
  EXPECT_TRUE(service_->eagerCache().isSessionFinalized("sess0001"));
}

INSTANTIATE_TEST_SUITE_P(Errors, StructuralFailureTable, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(StructuralFailureMask, IsBits0_2_3_4_6_And9) {
  unsigned mask = 0;
  for (const FailureCase& c : failureCases()) {
    if (c.structural && c.code) mask |= 1u << static_cast<unsigned>(*c.code);
  }
  // 605 is 1 + 4 + 8 + 16 + 64 + 512, one bit for each of codes 0, 2, 3, 4, 6 and 9. A change in
  // the classifier or in the enum's numbering shows here as a different sum.
  EXPECT_EQ(mask, 605u);
}

TEST_F(DictationServiceTest, TheUserTextOfAFailureIsTheErrorsDescription) {
  // The NativeFailure's own message, not the code's description, becomes the user text.
  worker_->finalScript.throws(NativeFailure(NativeRuntimeError::workerUnavailable, "worker went away"));
  EXPECT_EQ(failureOf(loud(16000)), "transcriptionFailed: Transcription failed: worker went away");
  // workerUnavailable fails the coordinator as a whole, not just this request.
  EXPECT_EQ(coordinator_->state(), NativeRuntimeState::failed) << "the coordinator judged the call";
  // The runtime is now failed: the next dictation is refused at admission to the worker.
  EXPECT_EQ(failureOf(loud(16000), "sess0002"),
            "transcriptionFailed: Transcription failed: " + std::string(describe(NativeRuntimeError::runtimeNotReady)));
}

// ---- No speech ----

struct SpeechCase {
  std::string name;
  std::string text;
  float noSpeechProb;
  bool noSpeech;
};

void PrintTo(const SpeechCase& c, std::ostream* out) { *out << c.name; }

class NoSpeechTable : public DictationServiceTest, public ::testing::WithParamInterface<SpeechCase> {};

// A no-speech decision empties the text, skips polish and metrics, keeps the raw transcript and
// logs one warning with the probability in its shortest form. Otherwise the dictation is polished
// and logs metrics once.
TEST_P(NoSpeechTable, Decides) {
  const SpeechCase& c = GetParam();
  worker_->finalScript.returns(heard(c.text, c.noSpeechProb));
  const ProcessingResult result = process(loud(16000));
  EXPECT_EQ(result.noSpeechDetected, c.noSpeech);
  EXPECT_EQ(result.rawText, c.text);
  EXPECT_EQ(result.language, "en");
  if (c.noSpeech) {
    EXPECT_EQ(result.text, "");
    EXPECT_FALSE(result.llmPolished);
    EXPECT_TRUE(worker_->polishRequests().empty());
    EXPECT_EQ(log_.count("session_metrics"), 0u);
    const auto warned = logged("No speech detected (noSpeechProb=" + shortest(c.noSpeechProb) + ")");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["lvl"], "warn");
  } else {
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(log_.count("session_metrics"), 1u);
  }
}

// 0.6 itself counts as speech while 0.6000001 does not. NaN is treated as speech. A transcript of
// white space alone, a non-breaking space included, is no speech even at probability zero.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, NoSpeechTable,
    ::testing::Values(SpeechCase{"empty", "", 0.0f, true}, SpeechCase{"spaces_and_tabs", " \t\u00a0", 0.0f, true},
                      // A lone line break would be pasted as Enter.
                      SpeechCase{"only_a_line_break", "\n", 0.0f, true}, SpeechCase{"only_crlf", "\r\n", 0.0f, true},
                      SpeechCase{"probability_exactly_0_6", "hi", 0.6f, false},
                      SpeechCase{"probability_just_above_0_6", "hi", 0.6000001f, true},
                      SpeechCase{"nan_probability_counts_as_speech", "hi", kNaN, false},
                      SpeechCase{"certain_silence", "hi", 1.0f, true}, SpeechCase{"speech", "hi", 0.1f, false}),
    [](const ::testing::TestParamInfo<SpeechCase>& info) { return info.param.name; });

// ---- Final transcription and reuse ----

TEST_F(DictationServiceTest, FinalRequestCarriesTheWordsButNotThePolishVocabulary) {
  DictationVocabulary vocabulary;
  vocabulary.customWords = {"Quimby"};
  vocabulary.learnedCorrections = {{"gonna", "going to", true, 0.9}};
  vocabulary.shortcuts = {{"sig", "Best regards"}};
  vocabulary_.set(vocabulary);

  process(loud(1234));
  const auto finals = worker_->finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].kind, NativeASRRequestKind::final);
  EXPECT_EQ(finals[0].sessionId, "sess0001");
  // A final request carries no sequence number, unlike an eager snapshot.
  EXPECT_EQ(finals[0].sequence, std::nullopt);
  // Request ids are eight characters long.
  EXPECT_EQ(finals[0].requestId.size(), 8u);
  EXPECT_EQ(finals[0].sampleCount, 1234u);
  EXPECT_EQ(finals[0].sampleRate, 16000);
  // Only the custom words reach the speech request.
  EXPECT_EQ(finals[0].promptContext, (NativePromptContext{{"Quimby"}, {}, {}}));

  const auto complete = logged("Native transcription complete");
  ASSERT_EQ(complete.size(), 1u);
  // char_count 11 is the length of "hello world". Even a plain final logs the reuse check's
  // reason, here that no eager entry was stored.
  EXPECT_EQ(dataOf(complete[0]), (Json{{"session", "sess0001"},
                                       {"language", "en"},
                                       {"char_count", 11},
                                       {"whisper_ms", 120},
                                       {"asr_source", "final"},
                                       {"eager_reuse_rejection_reason", "no eager result for session"},
                                       {"asr_wait_ms", 3},
                                       {"asr_budget_ms", 250},
                                       {"asr_budget_exceeded", false}}));
  EXPECT_EQ(dataOf(logged("Starting native final transcription").at(0)),
            (Json{{"session", "sess0001"}, {"sample_count", 1234}, {"custom_word_count", 1}}));
}

// An entry covering 32000 samples plus a tail of 4800 near-silent samples (300 ms at 16 samples
// per ms) is reused instead of a new final call. 36800 is the final length, and the tail's RMS is
// logged through the same floatLogValue conversion the test applies.
TEST_F(DictationServiceTest, ASilentTailReusesTheEagerResult) {
  storeEager("sess0001", 2, 32000, "eager words");
  const ProcessingResult result = process(concat(loud(32000), std::vector<float>(4800, 0.001f)));
  EXPECT_EQ(result.rawText, "eager words");
  EXPECT_TRUE(worker_->finals().empty());
  EXPECT_EQ(service_->eagerCache().entryCount(), 0u) << "closing the session drops the entry";

  const auto reused = logged("final_asr_reused_eager");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(dataOf(reused[0]),
            (Json{{"session", "sess0001"},
                  {"asr_source", "eagerReused"},
                  {"sequence", 2},
                  {"covered_sample_count", 32000},
                  {"final_sample_count", 36800},
                  {"audio_ms", 2000},
                  {"gap_ms", 300},
                  {"tail_rms", floatLogValue(AudioTailAnalyzer::rms(std::vector<float>(4800, 0.001f)))}}));
  const Json metrics = dataOf(logged("session_metrics").at(0));
  EXPECT_EQ(metrics["asr_source"], "eagerReused");
  EXPECT_EQ(metrics["reused_eager_sequence"], 2);
  EXPECT_EQ(metrics["eager_reuse_rejection_reason"], nullptr);
  EXPECT_EQ(metrics["eager_coverage_gap_ms"], 300);
  // whisper_ms is the eager entry's stored 80, not a new call's 120.
  EXPECT_EQ(metrics["whisper_ms"], 80);
}

struct RejectionCase {
  std::string name;
  std::function<void(DictationServiceTest&)> setUp;
  std::vector<float> finalSamples;
  std::string reason;
  // Compared as JSON. The rows expect -1 and -1.0 when the check stopped before measuring the
  // tail, and null when the tail holds a NaN or the coverage runs past the recording.
  Json gapMs;
  Json tailRMS;
};

void PrintTo(const RejectionCase& c, std::ostream* out) { *out << c.name; }

class ReuseRejection : public DictationServiceTest, public ::testing::WithParamInterface<RejectionCase> {};

// Whatever the reason, the worker is asked once, and the same reason reaches the session metrics
// as well as the rejection entry.
TEST_P(ReuseRejection, AsksTheWorkerAndLogsWhy) {
  const RejectionCase& c = GetParam();
  c.setUp(*this);
  const ProcessingResult result = process(c.finalSamples);
  EXPECT_EQ(result.rawText, "hello world");
  EXPECT_EQ(worker_->finals().size(), 1u);
  const auto rejected = logged("final_asr_reuse_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(dataOf(rejected[0]), (Json{{"session", "sess0001"},
                                       {"asr_source", "eagerSkipped"},
                                       {"reason", c.reason},
                                       {"gap_ms", c.gapMs},
                                       {"tail_rms", c.tailRMS}}));
  EXPECT_EQ(dataOf(logged("session_metrics").at(0))["eager_reuse_rejection_reason"], c.reason);
}

// Gaps are the final length less the covered 32000, at 16 samples per ms. 1600 loud samples give
// 100 ms. 4801 silent samples round down to 300 ms yet are too long. Two samples give 0 ms. A
// 16000-sample recording gives -1000 ms.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ReuseRejection,
    ::testing::Values(
        RejectionCase{"no_eager_result", [](DictationServiceTest&) {}, loud(16000), "no eager result for session", -1,
                      -1.0},
        RejectionCase{"loud_tail", [](DictationServiceTest& t) { t.storeEager("sess0001", 1, 32000, "eager"); },
                      concat(loud(32000), loud(1600, 0.25f)), "tail not silent", 100, 0.25},
        RejectionCase{"tail_too_long", [](DictationServiceTest& t) { t.storeEager("sess0001", 1, 32000, "eager"); },
                      concat(loud(32000), std::vector<float>(4801, 0.0f)), "tail too long", 300, 0.0},
        RejectionCase{"nan_in_the_tail", [](DictationServiceTest& t) { t.storeEager("sess0001", 1, 32000, "eager"); },
                      concat(loud(32000), {0.0f, kNaN}), "tail not silent", 0, nullptr},
        RejectionCase{"coverage_beyond_the_recording",
                      [](DictationServiceTest& t) { t.storeEager("sess0001", 1, 32000, "eager"); }, loud(16000),
                      "eager coverage exceeds final audio", -1000, nullptr},
        RejectionCase{"custom_words_changed",
                      [](DictationServiceTest& t) {
                        // The entry is taken with Quimby alone; adding a word changes the
                        // fingerprint, so it no longer matches.
                        t.storeEager("sess0001", 1, 32000, "eager", {"Quimby"});
                        t.vocabulary_.setCustomWords({"Quimby", "noon"});
                      },
                      loud(32000), "prompt fingerprint mismatch", -1, -1.0},
        RejectionCase{"session_closed",
                      [](DictationServiceTest& t) {
                        t.storeEager("sess0001", 1, 32000, "eager");
                        // Finishing the eager session drops the entry and marks the session
                        // finalized before processing starts.
                        t.service_->finishEagerTranscriptionSession("sess0001");
                      },
                      loud(32000), "session finalized", -1, -1.0}),
    [](const ::testing::TestParamInfo<RejectionCase>& info) { return info.param.name; });

// The first process() closes sess0001 and logs its finalization once. The second, on the same id,
// is rejected as finalized yet still transcribes. sess0002's entry survives because closing is per
// session.
TEST_F(DictationServiceTest, ASecondProcessOfTheSameSessionNeverReuses) {
  process(loud(16000));
  storeEager("sess0002", 1, 16000, "other");  // unrelated session stays untouched
  EXPECT_EQ(failureOf(loud(16000)), "ok");
  EXPECT_EQ(log_.count("final_asr_session_finalized"), 1u);
  const auto rejected = logged("final_asr_reuse_rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[1]["reason"], "session finalized");
  EXPECT_TRUE(service_->eagerCache().entry("sess0002"));
}

// Snapshot 1 holds the worker while snapshot 2, the final and snapshot 3 queue behind it in that
// order. After the release the worker sees the final before both waiting snapshots, so the native
// queue puts a final ahead of waiting eager work whatever the arrival order.
TEST_F(DictationServiceTest, AFinalTranscriptionGoesBeforeEveryWaitingEagerSnapshot) {
  auto eagerCall = [this](std::int64_t sequence) {
    return [this, sequence] {
      DictationService::EagerTranscriptionContext context;
      context.sessionId = "sess0002";
      context.sequence = sequence;
      service_->performEagerTranscription({}, loud(16000), context);
    };
  };
  auto waitingCallers = [this](std::size_t count) {
    // Waiter counts pin the arrival order: each call starts only once the previous one is queued.
    return eventually([&] { return service_->nativeQueue().waiterCount() == count; });
  };
  // Snapshot 1 holds the worker; snapshot 2 waits before the final arrives, snapshot 3
  // after it.
  auto held = worker_->eagerScript.holds();
  auto first = inBackground(eagerCall(1));
  held->waitUntilEntered();
  auto second = inBackground(eagerCall(2));
  ASSERT_TRUE(waitingCallers(1));
  auto finalResult = inBackground([this] { return process(loud(16000)).rawText; });
  ASSERT_TRUE(waitingCallers(2));
  auto third = inBackground(eagerCall(3));
  ASSERT_TRUE(waitingCallers(3));

  held->release(heard("eager one"));
  EXPECT_EQ(finalResult.get(), "hello world");
  first.get();
  second.get();
  third.get();
  std::vector<std::string> transcriptions;
  // Initialization and the final's polish are filtered out, leaving the transcription calls in the
  // order the worker got them.
  for (const std::string& call : worker_->calls()) {
    if (call != "initialize" && call != "polish") transcriptions.push_back(call);
  }
  EXPECT_EQ(transcriptions, (std::vector<std::string>{"try_transcribe_eager", "transcribe_final",
                                                      "try_transcribe_eager", "try_transcribe_eager"}));
}

// While the final call is held, sess0001 is still open, so an eager store succeeds.
TEST_F(DictationServiceTest, AnEagerResultArrivingDuringTheFinalTranscriptionIsDroppedWithTheSession) {
  auto held = worker_->finalScript.holds();
  auto result = inBackground([this] { return process(loud(16000)).rawText; });
  held->waitUntilEntered();
  // The snapshot's session is still open: its late result is stored ...
  storeEager("sess0001", 3, 16000, "late eager words");
  // The cache's own beginSession, taken before the release while the session is still open, gives
  // a token to try a store after processing ends.
  const auto token = service_->eagerCache().beginSession("sess0001");
  held->release(heard("final words"));
  EXPECT_EQ(result.get(), "final words");
  // ... and goes with the session when processing ends; a later one is refused.
  EXPECT_EQ(service_->eagerCache().entryCount(), 0u);
  EagerTranscriptionCache::Entry later;
  later.sessionId = "sess0001";
  later.sequence = 4;
  EXPECT_FALSE(service_->eagerCache().store(later, *token));
}

// The first finish closes the session and logs closed true. A second finish logs closed false. A
// begin after that is refused with the reason session finalized.
TEST_F(DictationServiceTest, TheEagerSessionBracketLogsEachStep) {
  EXPECT_TRUE(service_->beginEagerTranscriptionSession("sess0009"));
  service_->finishEagerTranscriptionSession("sess0009");
  service_->finishEagerTranscriptionSession("sess0009");
  EXPECT_EQ(service_->beginEagerTranscriptionSession("sess0009"), std::nullopt);

  const auto closed = logged("eager_asr_session_closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0]["lvl"], "debug");
  EXPECT_EQ(dataOf(closed[0]), (Json{{"session", "sess0009"}, {"closed", true}}));
  EXPECT_EQ(dataOf(closed[1]), (Json{{"session", "sess0009"}, {"closed", false}}));
  const auto skipped = logged("eager_asr_session_begin_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(dataOf(skipped[0]), (Json{{"session", "sess0009"}, {"reason", "session finalized"}}));
}

// ---- Eager transcription ----

class EagerTranscriptionTest : public DictationServiceTest {
 public:
  // Begins the eager session. If it is already closed, a token with -1 is built instead, so the
  // snapshot still runs and is refused when it stores. startedAt is 0.25 before the wall clock's
  // reading, which the logs show as elapsed_ms 250.
  DictationService::EagerTranscriptionContext context(const std::string& sessionId, std::int64_t sequence) {
    auto token = service_->beginEagerTranscriptionSession(sessionId);
    if (!token) token = EagerTranscriptionCache::SessionToken{sessionId, -1};
    DictationService::EagerTranscriptionContext context;
    // Built 250 ms before the answer arrives.
    context.startedAt = absoluteTime(WallClock::toTimePoint(wallClock_.now())) - 0.25;
    context.sessionId = sessionId;
    context.sequence = sequence;
    context.audioMs = 2000;
    context.customWords = {"Quimby"};
    context.sessionToken = *token;
    return context;
  }

  void snapshot(const std::string& sessionId, std::int64_t sequence, std::stop_token stop = {}) {
    service_->performEagerTranscription(std::move(stop), samples_, context(sessionId, sequence));
  }

  // 32000 samples are 2000 ms at 16 kHz, matching the context's audioMs.
  const std::vector<float> samples_ = loud(32000);
};

// Two agreeing 500-character snapshots. The cache keeps the later sequence with its coverage,
// fingerprint and timings. The stored transcription is marked eagerReused with no reused sequence
// yet. The chunker commits the first 360 characters.
TEST_F(EagerTranscriptionTest, AnAcceptedSnapshotIsCachedLoggedAndFedToTheChunker) {
  const std::string transcript(500, 'a');
  NativeTranscriptionResponse response = heard(transcript);
  worker_->eagerScript.returns(response);
  worker_->eagerScript.returns(response);
  snapshot("sess0005", 1);
  snapshot("sess0005", 2);

  const auto entry = service_->eagerCache().entry("sess0005");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sequence, 2);
  EXPECT_EQ(entry->coveredSampleCount, 32000);
  EXPECT_EQ(entry->audioMs, 2000);
  EXPECT_EQ(entry->promptFingerprint, DictationService::customWordsFingerprint({"Quimby"}));
  EXPECT_EQ(entry->transcription.text, transcript);
  EXPECT_EQ(entry->transcription.asrSource, NativeASRSource::eagerReused);
  EXPECT_EQ(entry->transcription.asr.leadingSilenceMs, 40);
  EXPECT_EQ(entry->transcription.reusedEagerSequence, std::nullopt);
  EXPECT_EQ(service_->chunkedPolishSession("sess0005")->chunker.committedPrefix(), std::string(360, 'a'));

  const auto logged_ = logged("eager_asr_snapshot");
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[0]["lvl"], "info");
  EXPECT_EQ(dataOf(logged_[1]), (Json{{"session", "sess0005"},
                                      {"sequence", 2},
                                      {"audio_ms", 2000},
                                      {"sample_count", 32000},
                                      {"whisper_ms", 120},
                                      {"elapsed_ms", 250},
                                      {"language", "en"},
                                      {"char_count", 500},
                                      {"no_speech_prob", 0.05},
                                      {"asr_wait_ms", 3},
                                      {"asr_budget_ms", 250},
                                      {"asr_budget_exceeded", false}}));
}

TEST_F(EagerTranscriptionTest, ARequestCarriesTheSnapshotAsABackgroundEagerRequest) {
  // The request's samples are only lent for the call: keep what the test reads.
  std::vector<SentTranscription> sent;
  // Runs synchronously inside snapshot(), so sent is filled by the time the assertions read it.
  worker_->onEager = [&](const TranscriptionRequest& r) {
    sent.push_back({r.requestId, r.sessionId, r.kind, r.sequence, r.samples.size(), r.sampleRate, r.promptContext});
  };
  snapshot("sess0006", 3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, NativeASRRequestKind::eager);
  EXPECT_EQ(sent[0].sessionId, "sess0006");
  EXPECT_EQ(sent[0].sequence, 3);
  EXPECT_EQ(sent[0].sampleRate, 16000);
  EXPECT_EQ(sent[0].requestId.size(), 8u);
  EXPECT_EQ(sent[0].sampleCount, 32000u);
  EXPECT_EQ(sent[0].promptContext.customWords, std::vector<std::string>{"Quimby"});
  EXPECT_TRUE(sent[0].promptContext.shortcuts.empty());
  EXPECT_TRUE(sent[0].promptContext.styleCorrections.empty());
}

// Neither declined answer is stored. The first logs the generic reason "not accepted", the second
// the worker's own skippedReason.
TEST_F(EagerTranscriptionTest, ADeclinedSnapshotStoresNothing) {
  NativeTranscriptionResponse declined = heard("");
  declined.accepted = false;
  worker_->eagerScript.returns(declined);
  declined.skippedReason = "whisper busy";
  worker_->eagerScript.returns(declined);
  snapshot("sess0007", 1);
  snapshot("sess0007", 2);

  EXPECT_EQ(service_->eagerCache().entry("sess0007"), std::nullopt);
  const auto skipped = logged("eager_asr_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["lvl"], "info");
  EXPECT_EQ(dataOf(skipped[0]), (Json{{"session", "sess0007"},
                                      {"sequence", 1},
                                      {"reason", "not accepted"},
                                      {"audio_ms", 2000},
                                      {"sample_count", 32000},
                                      {"elapsed_ms", 250},
                                      {"asr_wait_ms", 3},
                                      {"asr_budget_ms", 250},
                                      {"asr_budget_exceeded", false}}));
  EXPECT_EQ(skipped[1]["reason"], "whisper busy");
}

// The cache refuses a lower sequence, and that refusal logs the same reason as a closed session.
TEST_F(EagerTranscriptionTest, ALateOrOlderResultIsRefusedByTheCache) {
  worker_->eagerScript.returns(heard("newer words"));
  snapshot("sess0008", 2);
  // An older snapshot answering late does not replace the newer one ...
  worker_->eagerScript.returns(heard("older words"));
  snapshot("sess0008", 1);
  EXPECT_EQ(service_->eagerCache().entry("sess0008")->transcription.text, "newer words");

  // ... and a result that arrives after the session closed is dropped.
  auto held = worker_->eagerScript.holds();
  // The context is built while the session is still open, so its token is valid when the call
  // starts.
  const auto late = context("sess0008", 3);
  auto done = inBackground([&] { service_->performEagerTranscription({}, samples_, late); });
  held->waitUntilEntered();
  // Closing while the worker holds the call makes the answer arrive for a finalized session.
  service_->finishEagerTranscriptionSession("sess0008");
  held->release(heard(std::string(500, 'z')));
  done.get();
  EXPECT_EQ(service_->eagerCache().entry("sess0008"), std::nullopt);
  // Neither the older snapshot nor the late one reaches the chunker.
  EXPECT_EQ(service_->chunkedPolishSession("sess0008")->chunker.recentSnapshots().size(), 1u)
      << "only the stored snapshot reached the chunker";

  std::vector<Json> refused;
  for (const Json& entry : logged("eager_asr_skipped")) refused.push_back(dataOf(entry));
  EXPECT_EQ(refused, (std::vector<Json>{
                         Json{{"session", "sess0008"}, {"sequence", 1}, {"reason", "session finalized during snapshot"}},
                         Json{{"session", "sess0008"}, {"sequence", 3}, {"reason", "session finalized during snapshot"}}}));
}

// A final for sess0009 holds the worker, and an eager snapshot for another session is cancelled
// while queued behind it. The snapshot logs "cancelled" at debug, never calls
// try_transcribe_eager, and leaves the queue idle. A fresh snapshot for the same session still
// runs and stores.
TEST_F(EagerTranscriptionTest, ACancelledWaitGivesItsTurnBackWithoutSendingAnything) {
  auto held = worker_->finalScript.holds();
  auto finalResult = inBackground([this] { return process(loud(16000), "sess0009").rawText; });
  held->waitUntilEntered();

  std::stop_source stop;
  const auto waiting = context("sess0010", 1);
  auto eager = inBackground([&, token = stop.get_token()] { service_->performEagerTranscription(token, samples_, waiting); });
  ASSERT_TRUE(eventually([&] { return service_->nativeQueue().waiterCount() == 1; }));
  stop.request_stop();
  held->release(heard("final words"));
  EXPECT_EQ(finalResult.get(), "final words");
  eager.get();

  const auto skipped = logged("eager_asr_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["lvl"], "debug");
  EXPECT_EQ(dataOf(skipped[0]), (Json{{"session", "sess0010"}, {"sequence", 1}, {"reason", "cancelled"}}));
  for (const std::string& call : worker_->calls()) EXPECT_NE(call, "try_transcribe_eager");
  EXPECT_TRUE(service_->nativeQueue().isIdle());
  snapshot("sess0010", 2);
  EXPECT_TRUE(service_->eagerCache().entry("sess0010"));
}

// The time-out is caught inside performEagerTranscription. It logs a warning with the error,
// reports speech unavailable through an eager-specific lifecycle operation, and stores nothing.
TEST_F(EagerTranscriptionTest, AWorkerTimeOutIsLoggedAndReportedButNeverThrown) {
  worker_->eagerScript.throws(NativeFailure(NativeRuntimeError::requestTimedOut, "slow"));
  snapshot("sess0011", 4);
  const auto failed = logged("eager_asr_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lvl"], "warn");
  EXPECT_TRUE(failed[0].contains("err"));
  EXPECT_EQ(dataOf(failed[0]),
            (Json{{"session", "sess0011"}, {"sequence", 4}, {"audio_ms", 2000}, {"sample_count", 32000}}));
  EXPECT_EQ(lifecycle_.reports(), std::vector<Health>{Health::speechUnavailable});
  EXPECT_EQ(logged("local_model_lifecycle_updated").back()["operation"], "eager_speech_runtime_failure");
  EXPECT_EQ(service_->eagerCache().entry("sess0011"), std::nullopt);
}

// ---- Chunked polish ----

TEST_F(DictationServiceTest, AChunkedPolishSessionCountsAndLogsEachInvalidation) {
  ASSERT_TRUE(service_->beginEagerTranscriptionSession("sess0002"));
  const std::string agreed(500, 'a');
  // A default config, with no vocabulary.
  const DictationProcessingConfig config;
  service_->observeChunkedPolishSnapshot(agreed, "sess0002", 1, PowerMode::defaultMode, config);
  service_->observeChunkedPolishSnapshot(agreed, "sess0002", 2, PowerMode::defaultMode, config);
  ASSERT_EQ(service_->chunkedPolishSession("sess0002")->chunker.committedPrefix(), std::string(360, 'a'));

  service_->observeChunkedPolishSnapshot(std::string(500, 'b'), "sess0002", 3, PowerMode::defaultMode, config);
  service_->observeChunkedPolishSnapshot(std::string(500, 'b'), "sess0002", 4, PowerMode::defaultMode, config);
  service_->observeChunkedPolishSnapshot(agreed, "sess0002", 5, PowerMode::defaultMode, config);
  EXPECT_EQ(service_->chunkedPolishSession("sess0002")->invalidationCount, 2);
  const auto entries = logged("chunked_polish_invalidated");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["lvl"], "debug");
  EXPECT_EQ(dataOf(entries[0]), (Json{{"session", "sess0002"}, {"sequence", 3}, {"invalidation_count", 1}}));
  EXPECT_EQ(dataOf(entries[1]), (Json{{"session", "sess0002"}, {"sequence", 5}, {"invalidation_count", 2}}));

  // Finishing reports chunked polish as not attempted, whatever the session saw, and
  // removes it: a second finish finds nothing either.
  for (int i = 0; i < 2; ++i) {
    const auto finish = service_->finishChunkedPolishSession("sess0002", agreed, PowerMode::defaultMode, config);
    EXPECT_EQ(finish.result, std::nullopt);
    EXPECT_EQ(finish.metrics, ChunkedPolishMetrics{});
    EXPECT_EQ(service_->chunkedPolishSession("sess0002"), std::nullopt);
  }
}

// A degraded snapshot turns polish off, so no chunked session is created.
TEST_F(DictationServiceTest, WithoutPolishNoChunkedPolishSessionIsKept) {
  service_->applyLifecycleSnapshot(lifecycleSnapshot(State::degraded), "user_install");
  service_->observeChunkedPolishSnapshot(std::string(500, 'a'), "sess0003", 1, PowerMode::defaultMode, {});
  EXPECT_EQ(service_->chunkedPolishSession("sess0003"), std::nullopt);

  // A session closed already begins no chunked polish.
  service_->finishEagerTranscriptionSession("sess0004");
  EXPECT_EQ(service_->beginEagerTranscriptionSession("sess0004"), std::nullopt);
  EXPECT_EQ(service_->chunkedPolishSession("sess0004"), std::nullopt);
}

// ---- Polish and metrics ----

TEST_F(DictationServiceTest, ARecordingBecomesPolishedTextWithItsMetrics) {
  vocabulary_.setCustomWords({"Quimby"});
  const ProcessingResult result = process(loud(16000));
  // The fake worker's polish answer is "Polished.", and the raw transcript is kept beside it.
  EXPECT_EQ(result, (ProcessingResult{"Polished.", "hello world", "en", true, false}));

  const auto polish = worker_->polishRequests();
  ASSERT_EQ(polish.size(), 1u);
  EXPECT_EQ(polish[0].text, "hello world");
  EXPECT_EQ(polish[0].modeRawValue, "default");
  EXPECT_EQ(polish[0].promptContext.customWords, std::vector<std::string>{"Quimby"});

  const auto entries = logged("session_metrics");
  ASSERT_EQ(entries.size(), 1u);
  const Json metrics = dataOf(entries[0]);
  EXPECT_EQ(metrics["session"], "sess0001");
  EXPECT_EQ(metrics["language"], "en");
  EXPECT_EQ(metrics["asr_source"], "final");
  // 16000 samples are 1000 ms of capture; total_ms is the 2500 ms between recordingStart() and the
  // unmoved wall clock.
  EXPECT_EQ(metrics["capture_ms"], 1000);
  EXPECT_EQ(metrics["total_ms"], 2500);
  EXPECT_EQ(metrics["whisper_ms"], 120);
  EXPECT_EQ(metrics["leading_silence_ms"], 40);
  EXPECT_EQ(metrics["eager_reuse_rejection_reason"], "no eager result for session");
  EXPECT_EQ(metrics["eager_coverage_gap_ms"], nullptr);
  EXPECT_EQ(metrics["llm_polished"], true);
  EXPECT_EQ(metrics["llm_fallback_reason"], nullptr);
  EXPECT_EQ(metrics["whisper_char_count"], 11);
  // 9 is the length of "Polished.".
  EXPECT_EQ(metrics["polish_char_count"], 9);
  EXPECT_EQ(metrics["chunked_polish_attempted"], false);
  EXPECT_EQ(metrics["device_name"], "Test Microphone");
  EXPECT_EQ(log_.count("Processing 16000 audio samples"), 1u);
  EXPECT_EQ(log_.count("Using power mode: default"), 1u);
}

// The keys of "LLM polish fallback selected" that tell one fallback from another.
struct FallbackKeys {
  // Five of the fallback entry's fields; the others are the same in every row of the table.
  std::string failureClass;
  std::string availability;
  std::string timeoutPhase;
  std::string requestOutcome;
  bool connectionInvalidated;
};

struct PolishCase {
  std::string name;
  std::function<void(testing::WorkerScript<NativePolishResponse>&)> script;
  std::string reason;
  std::vector<Health> reports;
  FallbackKeys keys;
  // Stays 0 unless the worker answered with its own timing.
  std::int64_t llmMs = 0;
};

void PrintTo(const PolishCase& c, std::ostream* out) { *out << c.name; }

class PolishFallbackTable : public DictationServiceTest, public ::testing::WithParamInterface<PolishCase> {};

// The row's failure never reaches the user: the raw text is returned and the lifecycle is told
// what the row says. One fallback entry carries the row's classes, with length buckets for the
// 11-character transcript. The rejected answer's 300 ms falls in the 251-500ms bucket; every other
// row stays at 0-250ms.
TEST_P(PolishFallbackTable, KeepsTheRawTextAndLogsTheFallbacksClasses) {
  const PolishCase& c = GetParam();
  c.script(worker_->polishScript);
  const ProcessingResult result = process(loud(16000));
  EXPECT_EQ(result, (ProcessingResult{"hello world", "hello world", "en", false, false}));
  EXPECT_EQ(lifecycle_.reports(), c.reports);
  const Json metrics = dataOf(logged("session_metrics").at(0));
  EXPECT_EQ(metrics["llm_fallback_reason"], c.reason);
  EXPECT_EQ(metrics["llm_ms"], c.llmMs);
  if (!c.reports.empty()) {
    EXPECT_EQ(logged("local_model_lifecycle_updated").back()["operation"], "polish_failure");
  }

  const auto fallbacks = logged("LLM polish fallback selected");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0]["lvl"], "info");
  EXPECT_EQ(dataOf(fallbacks[0]), (Json{{"failure_class", c.keys.failureClass},
                                        {"fallback_reason", c.reason},
                                        {"input_length_bucket", "1-64"},
                                        {"fallback_length_bucket", "1-64"},
                                        {"fallback_punctuation_count_bucket", "0"},
                                        {"token_estimate_bucket", "1-64"},
                                        {"elapsed_bucket", c.llmMs > 250 ? "251-500ms" : "0-250ms"},
                                        {"polish_timeout_ms", 3000},
                                        {"timeout_phase", c.keys.timeoutPhase},
                                        {"request_outcome", c.keys.requestOutcome},
                                        {"connection_invalidated", c.keys.connectionInvalidated},
                                        {"attempt_count", 1},
                                        {"retry_count", 0},
                                        {"availability_outcome", c.keys.availability},
                                        {"max_tokens", 5120}}));
}

// The worker answers but flags its text with a fallback reason; the service keeps the raw
// transcript and reports the worker's reason.
NativePolishResponse rejectedPolish() {
  NativePolishResponse response = testing::polishResponse("Made up.");
  response.fallbackReason = "validation failed";
  response.llmMs = 300;
  return response;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PolishFallbackTable,
    ::testing::Values(
        // The coordinator keeps polish available after a failed generation ...
        PolishCase{"generation_failed",
                   [](auto& s) { s.throws(NativeRuntimeError::polishRequestFailed); },
                   "llm error",
                   {Health::healthy},
                   {"generation", "preserved", "none", "failure", false}},
        // ... and marks it unavailable after the worker went away.
        PolishCase{"worker_unavailable",
                   [](auto& s) { s.throws(NativeRuntimeError::workerUnavailable); },
                   "llm worker unavailable",
                   {Health::polishUnavailable},
                   {"global_unavailable", "unavailable", "none", "failure", true}},
        PolishCase{"polish_unavailable",
                   [](auto& s) { s.throws(NativeRuntimeError::polishUnavailable); },
                   "llm unavailable",
                   {Health::polishUnavailable},
                   {"global_unavailable", "unavailable", "none", "failure", true}},
        PolishCase{"other_worker_code",
                   [](auto& s) { s.throws(NativeRuntimeError::invalidPayload); },
                   "llm error",
                   {Health::polishUnavailable},
                   {"request_failure", "unavailable", "none", "failure", true}},
        PolishCase{"error_without_a_code",
                   [](auto& s) { s.throwsError(std::make_exception_ptr(std::runtime_error("odd"))); },
                   "llm error",
                   {Health::polishUnavailable},
                   {"generation", "unavailable", "none", "failure", true}},
        // A time-out is one slow request: the lifecycle is not asked.
        PolishCase{"timed_out",
                   [](auto& s) { s.throws(NativeFailure(NativeRuntimeError::requestTimedOut, "late")); },
                   "llm timeout",
                   {},
                   {"timeout", "preserved", "worker_request", "timeout", false}},
        PolishCase{"rejected_by_the_worker",
                   [](auto& s) { s.returns(rejectedPolish()); },
                   "validation failed",
                   {},
                   {"validation", "preserved", "none", "validation_rejection", false},
                   300}),
    [](const ::testing::TestParamInfo<PolishCase>& info) { return info.param.name; });

// Polish is held while the service sleeps on the deadline clock. At 2999 ms the dictation still
// waits. The last millisecond releases it with the raw text at 3000 ms, before the worker has
// answered.
TEST_F(DictationServiceTest, APolishResultAfterTheSoftDeadlineIsOnlyObserved) {
  auto held = worker_->polishScript.holds();
  auto result = inBackground([this] { return process(loud(16000)); });
  held->waitUntilEntered();
  // An advance made before the service sleeps would be missed, so the test first waits for one
  // sleeper.
  deadlineClock_.waitForSleepers(1);
  deadlineClock_.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready);
  deadlineClock_.advance(std::chrono::milliseconds(1));

  // The user gets the raw text at the deadline, while the worker still works.
  EXPECT_EQ(result.get(), (ProcessingResult{"hello world", "hello world", "en", false, false}));
  const Json metrics = dataOf(logged("session_metrics").at(0));
  EXPECT_EQ(metrics["llm_fallback_reason"], "llm soft deadline");
  EXPECT_EQ(metrics["llm_ms"], 3000);
  const Json fallback = dataOf(logged("LLM polish fallback selected").at(0));
  EXPECT_EQ(fallback["failure_class"], "timeout");
  EXPECT_EQ(fallback["timeout_phase"], "visible_deadline");
  EXPECT_EQ(fallback["request_outcome"], "soft_deadline");
  EXPECT_EQ(fallback["elapsed_bucket"], "2001-5000ms");
  EXPECT_EQ(fallback["availability_outcome"], "preserved");
  // The late observer has not logged yet, because the held call has not returned.
  EXPECT_TRUE(logged("Late LLM polish failure observed").empty());

  // The late answer is dropped: the deadline cancelled the request, and the observer
  // logs that cancellation.
  held->release(testing::polishResponse("Too late."));
  // The observer logs on another thread after the release, so the test polls for its entry.
  ASSERT_TRUE(eventually([&] { return !logged("Late LLM polish failure observed").empty(); }));
  EXPECT_EQ(dataOf(logged("Late LLM polish failure observed")[0]),
            (Json{{"failure_class", "generation"},
                  {"fallback_reason", "llm error"},
                  {"input_length_bucket", "1-64"},
                  {"fallback_length_bucket", "1-64"},
                  {"fallback_punctuation_count_bucket", "0"},
                  {"token_estimate_bucket", "1-64"},
                  {"elapsed_bucket", "2001-5000ms"},
                  {"polish_timeout_ms", 3000},
                  {"timeout_phase", "late_result"},
                  {"request_outcome", "late_failure_observed"},
                  {"connection_invalidated", true},
                  {"attempt_count", 1},
                  {"retry_count", 0},
                  {"availability_outcome", "unavailable"}}));
  // The turn went back: the next dictation is polished.
  worker_->polishScript.returns(testing::polishResponse("Next."));
  // The queue is free again after the late call, so the next dictation's polish goes through.
  EXPECT_EQ(process(loud(16000), "sess0002").text, "Next.");
}

TEST_F(DictationServiceTest, TheRequestCarriesTheDeadlineTheVariantAndTheVocabulary) {
  vocabulary_.set(DictationVocabulary{{"Quimby"},
                                      {NativeShortcut{"brb", "be right back"}},
                                      {DictationLearnedCorrection{"teh", "the", true, 0.9}}});
  worker_->finalScript.returns(heard("thirty seconds of talk"));
  // 30 s of samples less 40 ms of leading silence: 29.96 × 38.34 + 2299 → 3500.
  process(loud(480'000));

  const auto requests = worker_->polishRequests();
  ASSERT_EQ(requests.size(), 1u);
  // 480000 samples are 30000 ms, and less 40 ms of leading silence that is 29960 ms of active
  // recording. The timeout derived from it is 3500 ms, used as the requested, applied and visible
  // deadline alike.
  EXPECT_EQ(requests[0].polishTimeoutMs, 3500);
  EXPECT_EQ(requests[0].chineseVariantRawValue, "traditional");
  // The defaults file starts empty, so the variant sent is the one the service chose and stored.
  EXPECT_EQ(defaults_.string("chineseVariant"), "traditional") << "the locale's default is written back";
  EXPECT_EQ(requests[0].promptContext.customWords, std::vector<std::string>{"Quimby"});
  ASSERT_EQ(requests[0].promptContext.shortcuts.size(), 1u);
  EXPECT_EQ(requests[0].promptContext.shortcuts[0].expansion, "be right back");
  ASSERT_EQ(requests[0].promptContext.styleCorrections.size(), 1u);
  EXPECT_EQ(requests[0].promptContext.styleCorrections[0].correctForm, "the");

  const auto prepared = logged("Polish input prepared");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0]["lvl"], "debug");
  // 22 is the length of "thirty seconds of talk", which has no punctuation; 6 is its token
  // estimate.
  EXPECT_EQ(dataOf(prepared[0]), (Json{{"input_char_count", 22},
                                       {"input_length_bucket", "1-64"},
                                       {"input_punctuation_count_bucket", "0"},
                                       {"active_recording_ms", 29960},
                                       {"estimated_transcript_tokens", 6},
                                       {"requested_polish_timeout_ms", 3500},
                                       {"polish_timeout_ms", 3500},
                                       {"visible_fallback_deadline_ms", 3500}}));
}

TEST_F(DictationServiceTest, APromptOverTheBudgetIsNeverSent) {
  // "hello world": 3 + 1500 + 3 + 512 = 2018 tokens needed.
  environment_["MURMUREL_LITERT_MAX_TOKENS"] = "2017";
  EXPECT_EQ(process(loud(16000)).text, "hello world");
  EXPECT_TRUE(worker_->polishRequests().empty());
  EXPECT_EQ(dataOf(logged("session_metrics").at(0))["llm_fallback_reason"], "prompt context budget exceeded");
  const Json fallback = dataOf(logged("LLM polish fallback selected").at(0));
  EXPECT_EQ(fallback["failure_class"], "request_budget");
  EXPECT_EQ(fallback["request_outcome"], "prompt_budget_exceeded");
  EXPECT_EQ(fallback["token_estimate_bucket"], "641+") << "the tokens needed, not the transcript's";
  EXPECT_EQ(fallback["max_tokens"], 2017);

  // Exactly the tokens needed is enough, and the request is sent.
  environment_["MURMUREL_LITERT_MAX_TOKENS"] = "2018";
  EXPECT_EQ(process(loud(16000), "sess0002").text, "Polished.");
}

TEST_F(DictationServiceTest, AnInvalidUtf8TranscriptIsKeptByteForByteWhenPolishFails) {
  // Invalid UTF-8 goes to the worker and comes back unchanged, and the length bucket still counts
  // it as 1-64.
  const std::string broken = "caf\xC3 \xFF\xFE ok \xF0\x9F";
  worker_->finalScript.returns(heard(broken));
  worker_->polishScript.throws(NativeRuntimeError::polishRequestFailed);
  const ProcessingResult result = process(loud(16000));
  EXPECT_EQ(result.text, broken);
  EXPECT_EQ(result.rawText, broken);
  EXPECT_EQ(worker_->polishRequests().at(0).text, broken);
  const Json fallback = dataOf(logged("LLM polish fallback selected").at(0));
  EXPECT_EQ(fallback["fallback_reason"], "llm error");
  EXPECT_EQ(fallback["input_length_bucket"], "1-64");
}

// Stopping the dictation while its polish is held ends it with the raw text and a chunked-polish
// cancellation reason, and writes no fallback entry.
TEST_F(DictationServiceTest, CancellingTheDictationCancelsItsPolishWithoutADiagnostic) {
  auto held = worker_->polishScript.holds();
  std::stop_source stop;
  auto result = inBackground([this, token = stop.get_token()] { return process(loud(16000), "sess0001", dictationPermit(), token); });
  held->waitUntilEntered();
  stop.request_stop();
  held->release(testing::polishResponse("Dropped."));
  EXPECT_EQ(result.get().text, "hello world");
  EXPECT_EQ(dataOf(logged("session_metrics").at(0))["llm_fallback_reason"], "chunked polish cancelled");
  EXPECT_TRUE(logged("LLM polish fallback selected").empty());
}

TEST_F(DictationServiceTest, WithoutPolishTheRawTranscriptIsUsedAndNothingIsSent) {
  // A degraded lifecycle keeps dictation ready but turns polish off, so nothing is sent and the
  // reason is "llm unavailable".
  service_->applyLifecycleSnapshot(lifecycleSnapshot(State::degraded), "user_install");
  EXPECT_TRUE(service_->isReady());
  EXPECT_TRUE(service_->whisperLoaded());
  EXPECT_FALSE(service_->llmAvailable());
  const ProcessingResult result = process(loud(16000));
  EXPECT_EQ(result, (ProcessingResult{"hello world", "hello world", "en", false, false}));
  EXPECT_TRUE(worker_->polishRequests().empty());
  EXPECT_EQ(dataOf(logged("session_metrics").at(0))["llm_fallback_reason"], "llm unavailable");
}

// ---- Readiness ----

TEST_F(DictationServiceTest, InitializeAppliesTheStartSnapshot) {
  // The fixture's initialize started the lifecycle once, applied a ready snapshot and published it
  // through the main executor.
  EXPECT_EQ(lifecycle_.startCount(), 1);
  EXPECT_TRUE(service_->isReady());
  EXPECT_TRUE(service_->llmAvailable());
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].state, State::ready);
  EXPECT_EQ(dataOf(logged("local_model_lifecycle_updated").at(0)), (Json{{"operation", "startup_validation"},
                                                                         {"state", "ready"},
                                                                         {"can_dictate", true},
                                                                         {"can_polish", true},
                                                                         {"raw_fallback", false}}));

  // Flags change at once; the application state follows on the main thread, in order.
  lifecycle_.setStartSnapshot(lifecycleSnapshot(State::needsInstall, 2));
  service_->initialize({});
  service_->applyLifecycleSnapshot(lifecycleSnapshot(State::degraded, 3), "user_install");
  EXPECT_TRUE(service_->isReady());
  EXPECT_FALSE(service_->llmAvailable());
  EXPECT_EQ(published_.size(), 1u);
  // The two posted publications run in the order they were posted.
  EXPECT_EQ(main_.runPending(), 2u);
  ASSERT_EQ(published_.size(), 3u);
  EXPECT_EQ(published_[1].state, State::needsInstall);
  EXPECT_EQ(published_[2].state, State::degraded);
}

// A stop requested before initialize leaves the flags and the main executor untouched, even with a
// blocked start snapshot set.
TEST_F(DictationServiceTest, ACancelledInitializeChangesNothing) {
  std::stop_source stop;
  stop.request_stop();
  lifecycle_.setStartSnapshot(lifecycleSnapshot(State::blocked));
  service_->initialize(stop.get_token());
  EXPECT_TRUE(service_->isReady());
  EXPECT_EQ(main_.pendingCount(), 0u);
}

TEST_F(DictationServiceTest, AnUnloadThatCannotShutTheWorkerDownLogsItAndStillClearsTheFlags) {
  // The shutdown failure is logged with the error's description as err, and the flags are cleared
  // regardless.
  worker_->shutdownScript.throws(NativeRuntimeError::workerUnavailable);
  service_->unload({});
  EXPECT_FALSE(service_->isReady());
  EXPECT_FALSE(service_->whisperLoaded());
  EXPECT_FALSE(service_->llmAvailable());
  const auto failed = logged("Native runtime shutdown failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lvl"], "error");
  EXPECT_EQ(failed[0]["err"], describe(NativeRuntimeError::workerUnavailable));
  EXPECT_EQ(log_.count("Dictation service unloaded"), 1u);
}

// The quit's unload ends the worker with the run; the models are as they were. Told
// that speech is unavailable, the lifecycle would settle a failed load that needs
// repair and log it as an error on every quit.
TEST_F(DictationServiceTest, UnloadOfARunningWorkerIsCleanAndNoModelFailure) {
  service_->unload({});
  EXPECT_EQ(coordinator_->state(), NativeRuntimeState::shutdown);
  // The quit's unload also bars later starts, not just the running worker.
  EXPECT_TRUE(coordinator_->areStartsRefusedForGood()) << "nothing may start the worker again after the quit";
  EXPECT_EQ(log_.count("Native runtime shutdown failed"), 0u);
  EXPECT_FALSE(service_->isReady());
  EXPECT_TRUE(lifecycle_.reports().empty());
  EXPECT_EQ(main_.pendingCount(), 0u) << "no model state is published for the windows";
  const auto unloaded = logged("Dictation service unloaded");
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_EQ(unloaded[0]["lvl"], "info");
}

// ---- Requests a shutdown refuses ----

// Which request the shutdown refuses. Each waits behind a worker call that is under
// way when the shutdown begins: the shutdown drains that call, and the request that
// comes next is refused with shuttingDown.
enum class Refused {
  polish,              // behind its dictation's final transcription
  finalTranscription,  // waiting for its turn behind an eager snapshot
  eagerSnapshot,       // waiting for its turn behind the previous snapshot
};

struct ExpectedEntry {
  std::string message;
  std::string level;
  std::optional<Json> data;  // none: not compared
  bool withError = false;    // the refusal's text as "err"
};

struct RefusedByAShutdownCase {
  const char* name;
  Refused request;
  bool quit;  // the quit's unload; otherwise another shutdown (a repair's restart)
  // How the dictation ended: its text and why it was not polished, or its failure;
  // empty for an eager snapshot, which never ends anything.
  std::string outcome;
  // Each logged once. Those at warn or error are the run's only warnings and errors.
  std::vector<ExpectedEntry> entries;
  std::vector<Health> reports;

  // Lets gtest print the row by its name.
  friend void PrintTo(const RefusedByAShutdownCase& row, std::ostream* out) { *out << row.name; }
};

class RefusedByAShutdownTable : public EagerTranscriptionTest,
                                public ::testing::WithParamInterface<RefusedByAShutdownCase> {
 public:
  // The release for the held worker call, and the future of the request queued behind it.
  struct Waiting {
    std::function<void()> releaseHeldCall;
    std::shared_future<std::string> outcome;
  };

  // Starts the call the shutdown will drain and, behind it, the request it will refuse.
  Waiting waitBehindAHeldCall(Refused request) {
    if (request == Refused::polish) {
      auto held = worker_->finalScript.holds();
      auto outcome = inBackground([this] { return processed("sess0001"); });
      held->waitUntilEntered();
      return {[held] { held->release(heard("hello world")); }, outcome};
    }
    auto held = worker_->eagerScript.holds();
    // Its future is not kept; the fixture's teardown waits for it.
    inBackground([this] { snapshot("sess0020", 1); });
    held->waitUntilEntered();
    std::shared_future<std::string> outcome;
    if (request == Refused::finalTranscription) {
      outcome = inBackground([this] { return processed("sess0001"); });
    } else {
      outcome = inBackground([this] {
        snapshot("sess0020", 2);
        return std::string();
      });
    }
    EXPECT_TRUE(eventually([&] { return service_->nativeQueue().waiterCount() == 1; }));
    return {[held] { held->release(heard("earlier words")); }, outcome};
  }

  // Outcome text for a finished dictation: its text and its fallback reason, or "polished" when
  // the metrics carry none. It reads the first metrics entry, so it fits tests that process one
  // dictation.
  std::string processed(const std::string& sessionId) {
    try {
      const ProcessingResult result = process(loud(16000), sessionId);
      const Json reason = dataOf(logged("session_metrics").at(0))["llm_fallback_reason"];
      return result.text + " (" + (reason.is_string() ? reason.get<std::string>() : "polished") + ")";
    } catch (const DictationServiceException& error) {
      return std::string(toString(error.error())) + ": " + error.what();
    }
  }

  // Each of the row's entries logged once, as the row says; the run's only warnings and
  // errors those among them; the lifecycle told what the row says.
  void expectLoggedAndReported(const RefusedByAShutdownCase& row) {
    // Warnings and errors named by the row, compared as a multiset with every warn and error the
    // run logged.
    std::vector<std::string> expectedFaults;
    for (const ExpectedEntry& expected : row.entries) {
      SCOPED_TRACE(expected.message);
      if (expected.level == "warn" || expected.level == "error") expectedFaults.push_back(expected.message);
      const auto entries = logged(expected.message);
      EXPECT_EQ(entries.size(), 1u);
      // A missing or repeated entry has already failed above, so its field checks are skipped.
      if (entries.size() != 1u) continue;
      EXPECT_EQ(entries[0]["lvl"], expected.level);
      if (expected.data) {
        EXPECT_EQ(dataOf(entries[0]), *expected.data);
      }
      if (expected.withError) {
        EXPECT_EQ(entries[0]["err"], describe(NativeRuntimeError::shuttingDown));
      } else {
        EXPECT_FALSE(entries[0].contains("err"));
      }
    }
    std::vector<std::string> faults;
    for (const Json& entry : log_.entries()) {
      if (entry["lvl"] == "warn" || entry["lvl"] == "error") faults.push_back(entry["msg"]);
    }
    EXPECT_THAT(faults, ::testing::UnorderedElementsAreArray(expectedFaults));
    EXPECT_EQ(lifecycle_.reports(), row.reports);
  }
};

// What the quit refuses is logged at info as stopped by the quit and tells the lifecycle
// nothing, so the quit leaves no warning or error behind; the same refusal under any
// other shutdown keeps its warning or error and its report.
TEST_P(RefusedByAShutdownTable, IsStoppedByTheQuitAndAFailureUnderAnyOtherShutdown) {
  // The shutdown is held, so the coordinator stays in shuttingDown while the held call is
  // released. The queued request then meets the shutdown and is refused. Only after its outcome is
  // read does the shutdown finish with a clean answer.
  const RefusedByAShutdownCase& row = GetParam();
  auto stopping = worker_->shutdownScript.holds();
  Waiting waiting = waitBehindAHeldCall(row.request);
  auto stopped = inBackground([this, quit = row.quit] {
    if (quit) {
      service_->unload({});
    } else {
      coordinator_->shutdown({});
    }
    return true;
  });
  // Release only once the shutdown has begun; before that, the queued request would run normally.
  ASSERT_TRUE(eventually([&] { return coordinator_->state() == NativeRuntimeState::shuttingDown; }));
  waiting.releaseHeldCall();
  EXPECT_EQ(waiting.outcome.get(), row.outcome);
  stopping->release(testing::cleanShutdown());
  stopped.get();
  expectLoggedAndReported(row);
}

// The refused second snapshot's data: 32000 samples and 2000 ms from the fixture's context.
const Json kRefusedSnapshot{{"session", "sess0020"}, {"sequence", 2}, {"audio_ms", 2000}, {"sample_count", 32000}};
const Json kRefusedCode{{"error_code", "shuttingDown"}};
const std::string kShuttingDownFailure =
    "transcriptionFailed: Transcription failed: " + std::string(describe(NativeRuntimeError::shuttingDown));

// The quit rows are reused by the spawn table below, so their expectations hold for both ways of
// being refused.
const RefusedByAShutdownCase kPolishByTheQuit{
    "PolishByTheQuit",
    Refused::polish,
    true,
    "hello world (llm worker unavailable)",
    {{"LLM polish stopped by quit, returning raw transcription", "info", Json::object(), true},
     {"LLM polish fallback selected", "info", std::nullopt}},
    {}};
const RefusedByAShutdownCase kFinalTranscriptionByTheQuit{"FinalTranscriptionByTheQuit",
                                                          Refused::finalTranscription,
                                                          true,
                                                          kShuttingDownFailure,
                                                          {{"dictation_speech_runtime_stopped_by_quit", "info",
                                                            kRefusedCode}},
                                                          {}};
const RefusedByAShutdownCase kEagerSnapshotByTheQuit{"EagerSnapshotByTheQuit",
                                                     Refused::eagerSnapshot,
                                                     true,
                                                     "",
                                                     {{"eager_asr_stopped_by_quit", "info", kRefusedSnapshot, true},
                                                      {"dictation_speech_runtime_stopped_by_quit", "info",
                                                       kRefusedCode}},
                                                     {}};

// Under the quit, refusals log at info and report nothing. Under another shutdown, a refused
// polish warns and reports healthy, and a refused transcription logs an error and reports speech
// unavailable.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedByAShutdownTable,
    ::testing::Values(
        kPolishByTheQuit,
        RefusedByAShutdownCase{"PolishByAnotherShutdown",
                               Refused::polish,
                               false,
                               "hello world (llm worker unavailable)",
                               {{"LLM polish failed, returning raw transcription", "warn", Json::object(), true},
                                {"LLM polish fallback selected", "info", std::nullopt}},
                               {Health::healthy}},
        kFinalTranscriptionByTheQuit,
        RefusedByAShutdownCase{"FinalTranscriptionByAnotherShutdown",
                               Refused::finalTranscription,
                               false,
                               kShuttingDownFailure,
                               {{"dictation_speech_runtime_unavailable", "error", kRefusedCode}},
                               {Health::speechUnavailable}},
        kEagerSnapshotByTheQuit,
        RefusedByAShutdownCase{"EagerSnapshotByAnotherShutdown",
                               Refused::eagerSnapshot,
                               false,
                               "",
                               {{"eager_asr_failed", "warn", kRefusedSnapshot, true},
                                {"dictation_speech_runtime_unavailable", "error", kRefusedCode}},
                               {Health::speechUnavailable}}),
    [](const ::testing::TestParamInfo<RefusedByAShutdownCase>& info) { return std::string(info.param.name); });

// Same rows and checks, without a shutdown: starts are refused for good, and the worker answers
// shuttingDown directly.
class RefusedAtTheSpawnTable : public RefusedByAShutdownTable {};

// Once the quit was asked for, and before its shutdown, a request that needs a new worker
// (its connection dropped, its worker gone) is refused where the worker would be spawned,
// with shuttingDown: stopped by the quit as a request the quit's shutdown refuses, and
// the runtime left as it was.
TEST_P(RefusedAtTheSpawnTable, IsStoppedByTheQuitAsWell) {
  const RefusedByAShutdownCase& row = GetParam();
  // Only the quit's refusal of starts is set; the coordinator keeps running, as the last check
  // confirms.
  coordinator_->refuseStartsForGood();
  std::string outcome;
  switch (row.request) {
    case Refused::polish:
      worker_->polishScript.throws(NativeRuntimeError::shuttingDown);
      outcome = processed("sess0001");
      break;
    case Refused::finalTranscription:
      worker_->finalScript.throws(NativeRuntimeError::shuttingDown);
      outcome = processed("sess0001");
      break;
    case Refused::eagerSnapshot:
      // The first snapshot runs normally; only the second meets the scripted refusal, matching
      // sequence 2 in the expected data.
      snapshot("sess0020", 1);
      worker_->eagerScript.throws(NativeRuntimeError::shuttingDown);
      snapshot("sess0020", 2);
      break;
  }
  // Eager rows leave outcome empty, matching their empty expected outcome.
  EXPECT_EQ(outcome, row.outcome);
  expectLoggedAndReported(row);
  EXPECT_EQ(coordinator_->state(), NativeRuntimeState::ready);
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedAtTheSpawnTable,
                         ::testing::Values(kPolishByTheQuit, kFinalTranscriptionByTheQuit, kEagerSnapshotByTheQuit),
                         [](const ::testing::TestParamInfo<RefusedByAShutdownCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Bad input ----

TEST_F(DictationServiceTest, RecordingsOfNoSamplesOrHoldingNaNAndInfinityAreSentAsTheyAre) {
  // An empty recording, and one of NaN, infinity and negative zero, both reach the worker with
  // their lengths unchanged.
  process({});
  process({kNaN, std::numeric_limits<float>::infinity(), -0.0f}, "sess0002");
  const auto finals = worker_->finals();
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].sampleCount, 0u);
  EXPECT_EQ(finals[1].sampleCount, 3u);
}

}  // namespace
}  // namespace murmurel
