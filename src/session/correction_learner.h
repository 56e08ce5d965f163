#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/serial_queue.h"
#include "base/timer_queue.h"

namespace murmurel {

class AccessibleTextField;
class ConfigManager;
class Logger;
class TextChangeSubscription;
class TextFieldAccessibility;

// Watches the field one paste went into, and once the user has stopped editing it for
// a moment, learns the words they changed. Lives until it is torn down: after the first
// detection, at the time-out, or when the field cannot be read.
class CorrectionLearner : public std::enable_shared_from_this<CorrectionLearner> {
 public:
  static constexpr Clock::Duration kDebounce = std::chrono::milliseconds(2500);
  static constexpr Clock::Duration kObservationTimeout = std::chrono::seconds(15);
  // Text typed after the pasted text that still counts, in UTF-16 code units.
  static constexpr std::int64_t kRegionSlack = 50;

  // What the learner has seen of its field: the changes it has handled, and when its
  // quiet period began after the last of them (none before the first).
  struct Observation {
    std::size_t changes = 0;
    std::optional<Clock::Instant> quietSince;
  };

  struct Environment {
    TextFieldAccessibility* accessibility = nullptr;
    ConfigManager* store = nullptr;
    SerialQueue* queue = nullptr;  // every step of the learner runs on it
    TimerQueue* timers = nullptr;  // the debounce and the time-out
    Logger* logger = nullptr;
    const Clock* wallClock = nullptr;  // the dates of learned corrections
    // Every part is required and outlives the learner.
  };

  // `insertionOffset` is the cursor's offset in characters before the paste.
  static std::shared_ptr<CorrectionLearner> create(Environment environment, std::string originalText,
                                                   std::shared_ptr<AccessibleTextField> focusedElement,
                                                   std::int64_t insertionOffset);
  ~CorrectionLearner();

  // Returns at once; the learning switch is checked and the observation set up on the
  // queue.
  void startObserving();
  // Ends the observation now; returns once it is torn down. Not from the queue's thread.
  void stop();
  // Whether the learner has ended (torn down, or never set up).
  bool finished() const { return finished_.load(); }
  // On the queue only.
  Observation observation() const { return observation_; }

  // The part of the field's text that stands where the pasted text went: from the
  // insertion offset (in characters) on, as many UTF-16 code units as the pasted text
  // has plus the slack. A cut inside a surrogate pair leaves that character out.
  static std::string comparedRegion(const std::string& fieldText, std::int64_t originalUtf16Length);
  static std::int64_t utf16Length(const std::string& text);

 private:
  CorrectionLearner(Environment environment, std::string originalText,
                    std::shared_ptr<AccessibleTextField> focusedElement, std::int64_t insertionOffset);

  void beginObservation();
  void handleValueChanged();
  void detectAndStoreCorrections();
  void teardown();
  void end();

  Environment env_;
  Logger& logger_;
  const std::string originalText_;
  const std::shared_ptr<AccessibleTextField> focusedElement_;
  const std::int64_t insertionOffset_;

  // Queue only.
  std::unique_ptr<TextChangeSubscription> observer_;
  std::optional<TimerQueue::Handle> debounceWork_;
  std::optional<TimerQueue::Handle> timeoutWork_;
  bool tornDown_ = false;
  Observation observation_;
  std::shared_ptr<CorrectionLearner> retainedSelf_;

  std::atomic<bool> finished_{false};
};

// Starts one learner per paste and keeps them from outliving the application: the
// destructor tears down every learner still observing.
class CorrectionLearning {
 public:
  struct Options {
    TextFieldAccessibility* accessibility = nullptr;
    ConfigManager* store = nullptr;
  };

  // Times the debounce and the time-out on `monotonicClock`, dates learned corrections
  // by `wallClock` and logs to `logger`; all three must outlive it.
  CorrectionLearning(Logger& logger, TaskPool& pool, const Clock& monotonicClock, const Clock& wallClock,
                     Options options);
  ~CorrectionLearning();
  CorrectionLearning(const CorrectionLearning&) = delete;
  CorrectionLearning& operator=(const CorrectionLearning&) = delete;

  void start(std::string originalText, std::shared_ptr<AccessibleTextField> focusedElement,
             std::int64_t insertionOffset);

  // Waits until the learners' queue has run everything posted so far (tests).
  void drain();
  // Learners still observing.
  std::size_t activeCount();
  // Pending debounce and time-out entries (tests).
  std::size_t pendingTimerCount() const { return timers_.pendingCount(); }
  // What each learner still observing has seen, in the order they started, read on
  // their queue after everything posted so far (tests).
  std::vector<CorrectionLearner::Observation> observations();

 private:
  Logger& logger_;
  const Clock& wallClock_;
  Options options_;
  SerialQueue queue_;
  TimerQueue timers_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<CorrectionLearner>> learners_;
};

}  // namespace murmurel
