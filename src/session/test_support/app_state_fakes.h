/*
 * Each fake appends a short text line for every call into the shared Journal. It also exposes
 * public fields: a test sets some before acting (errors to throw, results, flags such as
 * grantsLeases) and reads the others afterwards (counts and recorded arguments). AppStateFakes
 * owns one of each fake and hands out raw pointers through collaborators(), so it must outlive
 * anything holding them. The scheduler's queue and timer map have no lock and change only through
 * the calls the test makes.
 */
#pragma once

// Test doubles for the dictation session: every collaborator writes what happened to
// it into one shared journal, so that a test can check the order of the exits across
// them; the scheduler runs background work and timers only when the test says so.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "dictation/dictation_service_error.h"
#include "dictation/test_support/dictation_test_support.h"
#include "session/app_state.h"

namespace murmurel::testing {

// The mutex lets fakes called from other threads append. take() returns and empties the list, so a
// test can check only what happened since its last take; events() copies without clearing.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Background work waits in a queue; timers fire when the manual clock passes them.
class ManualSessionScheduler final : public SessionScheduler {
 public:
  explicit ManualSessionScheduler(ManualClock& clock) : clock_(clock) {}

  // The work is only queued here. It receives a token from stop_, and since nothing in this class
  // requests a stop, no token ever reports one.
  void runInBackground(std::function<void(std::stop_token)> work) override { background_.push_back(std::move(work)); }

  // The deadline is fixed on the manual clock at the moment of scheduling. The canceller erases by
  // id, so calling it after the timer fired or was already cancelled does nothing. It captures
  // this, so the scheduler must outlive it.
  std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) override {
    const std::uint64_t id = nextId_++;
    timers_.emplace(id, Timer{clock_.now() + delay, std::move(work)});
    return [this, id] { timers_.erase(id); };
  }

  // Runs the queued background work in order, including work queued meanwhile.
  std::size_t runBackground() {
    std::size_t count = 0;
    // Work queued by running work extends this loop, and counts in the result.
    while (!background_.empty()) {
      auto work = std::move(background_.front());
      background_.pop_front();
      work(stop_.get_token());
      ++count;
    }
    return count;
  }
  std::size_t backgroundCount() const { return background_.size(); }

  // Moves the clock and fires every timer that became due, in deadline order.
  void advance(Clock::Duration by) {
    clock_.advance(by);
    for (;;) {
      auto due = timers_.end();
      // Strict < keeps the earliest entry in map order, that is, the lowest id, so timers with
      // equal deadlines fire in the order they were scheduled: two timers both set 1 s ahead fire
      // first-scheduled first after advance(1 s).
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.deadline <= clock_.now() && (due == timers_.end() || it->second.deadline < due->second.deadline))
          due = it;
      }
      if (due == timers_.end()) return;
      // The timer is taken out before it runs, so work that schedules or cancels timers cannot
      // invalidate an iterator. A timer scheduled with zero delay during the firing fires in this
      // same advance.
      auto work = std::move(due->second.work);
      timers_.erase(due);
      work();
    }
  }
  std::size_t timerCount() const { return timers_.size(); }

 private:
  struct Timer {
    Clock::Instant deadline;
    std::function<void()> work;
  };
  ManualClock& clock_;
  std::deque<std::function<void(std::stop_token)>> background_;
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t nextId_ = 1;
  std::stop_source stop_;
};

class FakeSessionAudio final : public SessionAudioInput {
 public:
  explicit FakeSessionAudio(Journal& journal) : journal_(journal) {}

  // The journal entry and the timestamp come before the error check, so a failed start still shows
  // "capture started", and recording stays false.
  void startRecording(double pressTimestamp) override {
    journal_.add("capture started");
    lastPressTimestamp = pressTimestamp;
    if (startError) throw std::runtime_error(*startError);
    recording = true;
  }
  // Returns whatever stopResult holds at the time of the call, so a test may replace it
  // beforehand.
  AudioCaptureResult stopRecording() override {
    journal_.add("capture stopped");
    recording = false;
    return stopResult;
  }
  void cancelRecording() override {
    journal_.add("capture cancelled");
    recording = false;
  }
  std::int64_t recordedSampleCount() override { return sampleCount; }
  double deviceSampleRate() const override { return sampleRate; }
  bool isRecording() const override { return recording; }
  // Sample i holds the value i, so a test can tell which samples a snapshot copied.
  std::vector<float> copyRecordedSamples() override {
    // The length follows sampleCount at the moment of the copy.
    ++copies;
    std::vector<float> samples(static_cast<std::size_t>(sampleCount.load()));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    return samples;
  }

  std::optional<std::string> startError;
  AudioCaptureResult stopResult = recordingOf(loud(16000));
  std::atomic<std::int64_t> sampleCount{0};
  double sampleRate = 48000.0;
  double lastPressTimestamp = 0;
  std::atomic<bool> recording{false};
  std::atomic<int> copies{0};

 private:
  Journal& journal_;
};

class FakeSessionBackend final : public SessionDictationBackend {
 public:
  explicit FakeSessionBackend(Journal& journal) : journal_(journal) {}

  // Every request is counted, including refused ones, which return nullptr. The lease's number is
  // its 1-based position in grantedPermits. The release callback captures this, so the backend
  // must outlive every lease.
  std::shared_ptr<LocalModelDictationLease> acquireDictationLease(std::stop_token) override {
    ++leaseRequests;
    if (!grantsLeases) return nullptr;
    auto permit = dictationPermit();
    grantedPermits.push_back(permit);
    const int number = static_cast<int>(grantedPermits.size());
    return std::make_shared<LocalModelDictationLease>(
        TaskPool::shared(), permit, Uuid::random(), [this, number](const Uuid&, const LocalModelLifecycleGeneration&) {
          journal_.add("lease " + std::to_string(number) + " released");
          ++releases;
        });
  }

  ProcessingResult process(std::stop_token, const RecordingMetrics& recording, PowerMode powerMode,
                           const std::string& sessionId, SystemTime,
                           const std::optional<LocalModelDictationPermit>& permit) override {
    // Arguments are recorded before processError is rethrown, so a failed call still shows in the
    // journal and in the recorded lists.
    journal_.add("process " + sessionId);
    processedRecordings.push_back(recording);
    processedPermits.push_back(permit);
    processedPowerModes.push_back(powerMode);
    if (processError) std::rethrow_exception(processError);
    return result;
  }
  void cancelChunkedPolishSession(const std::string& sessionId) override {
    journal_.add("chunked polish cancelled " + sessionId);
  }
  void finishEagerTranscriptionSession(const std::string& sessionId) override {
    journal_.add("eager session finished " + sessionId);
  }
  bool beginEagerTranscriptionSession(const std::string& sessionId) override {
    journal_.add("eager session begun " + sessionId);
    // Returning eagerSessionOpen lets a test make the session refuse eager transcription.
    return eagerSessionOpen;
  }
  struct Snapshot {
    std::string sessionId;
    std::int64_t sequence;
    std::int64_t audioMs;
    std::size_t sampleCount;
    std::optional<LocalModelDictationPermit> permit;
  };
  void transcribeEagerSnapshot(std::stop_token, std::vector<float> samples, const std::string& sessionId,
                               std::int64_t sequence, std::int64_t audioMs, PowerMode,
                               const std::optional<LocalModelDictationPermit>& permit) override {
    // Only the number of samples is kept, not their values. snapshots() takes the same lock and
    // returns a copy.
    std::lock_guard lock(snapshotMutex_);
    snapshots_.push_back({sessionId, sequence, audioMs, samples.size(), permit});
  }
  std::vector<Snapshot> snapshots() const {
    std::lock_guard lock(snapshotMutex_);
    return snapshots_;
  }
  bool eagerSessionOpen = true;

  bool grantsLeases = true;
  ProcessingResult result{"Hello there.", "hello there", "en", true, false};
  std::exception_ptr processError;
  int leaseRequests = 0;
  std::atomic<int> releases{0};
  std::vector<LocalModelDictationPermit> grantedPermits;
  std::vector<RecordingMetrics> processedRecordings;
  std::vector<std::optional<LocalModelDictationPermit>> processedPermits;
  std::vector<PowerMode> processedPowerModes;

 private:
  Journal& journal_;
  mutable std::mutex snapshotMutex_;
  std::vector<Snapshot> snapshots_;
};

class FakeSessionDiagnostics final : public SessionDiagnostics {
 public:
  explicit FakeSessionDiagnostics(Journal& journal) : journal_(journal) {}

  std::string startSession() override {
    // Ids run "session-1", "session-2" and so on, counted per fake.
    std::string id = "session-" + std::to_string(++sessions_);
    journal_.add("log session started " + id);
    return id;
  }
  void endSession() override { journal_.add("log session ended"); }
  void updatePhase(CrashRunPhase phase, std::optional<std::string> sessionId,
                   std::optional<std::int64_t> count) override {
    // A missing id or count is written as "-"; for example, a call with no session and a count of
    // 3 adds "phase <phase> - 3".
    journal_.add("phase " + std::string(toString(phase)) + " " + sessionId.value_or("-") + " " +
                 (count ? std::to_string(*count) : "-"));
  }
  void clearActiveSession() override { journal_.add("crash session cleared"); }
  void recordEagerSnapshot(std::int64_t sequence) override { eagerSnapshots.push_back(sequence); }
  std::vector<std::int64_t> eagerSnapshots;  // written on the test's thread only (manual scheduler)

 private:
  Journal& journal_;
  int sessions_ = 0;
};

class FakeCueSounds final : public CueSoundPlayer {
 public:
  explicit FakeCueSounds(Journal& journal) : journal_(journal) {}
  void play(HandsFreeSound sound) override { journal_.add("sound " + std::string(rawValue(sound))); }
  void playAlert() override { journal_.add("alert"); }

 private:
  Journal& journal_;
};

class FakeUserNotifier final : public UserNotifier {
 public:
  explicit FakeUserNotifier(Journal& journal) : journal_(journal) {}
  void notify(const std::string& identifier, const std::string& title, const std::string& body) override {
    journal_.add("notification " + identifier + ": " + title + " / " + body);
  }

 private:
  Journal& journal_;
};

// Holds at most one observer, like the session uses it; willSleep() calls it.
class FakeSleepMonitor final : public SystemSleepMonitor {
 public:
  // A new handler replaces the previous one, and observers counts every call. The returned remover
  // clears whatever handler is current at that time, even one registered later.
  std::function<void()> observeWillSleep(std::function<void()> handler) override {
    handler_ = std::move(handler);
    ++observers;
    return [this] { handler_ = nullptr; };
  }
  bool observing() const { return handler_ != nullptr; }
  void willSleep() {
    if (handler_) handler_();
  }
  int observers = 0;

 private:
  std::function<void()> handler_;
};

// Every collaborator an AppState needs, faked, over one journal and the given clock,
// for tests that watch something other than the session itself.
struct AppStateFakes {
  // Members are built in declaration order, and journal is declared first, so it exists before
  // each fake binds a reference to it.
  explicit AppStateFakes(ManualClock& clock)
      : scheduler(clock), audio(journal), backend(journal), diagnostics(journal), sounds(journal), notifier(journal) {}

  // Wired to these fakes; the test adds the callbacks it watches.
  AppState::Collaborators collaborators() {
    // The callbacks are left unset, to be filled in by each test.
    AppState::Collaborators c;
    c.scheduler = &scheduler;
    c.audio = &audio;
    c.backend = &backend;
    c.diagnostics = &diagnostics;
    c.sounds = &sounds;
    c.notifier = &notifier;
    c.sleepMonitor = &sleep;
    return c;
  }

  Journal journal;
  ManualSessionScheduler scheduler;
  FakeSessionAudio audio;
  FakeSessionBackend backend;
  FakeSessionDiagnostics diagnostics;
  FakeCueSounds sounds;
  FakeUserNotifier notifier;
  FakeSleepMonitor sleep;
};

}  // namespace murmurel::testing
