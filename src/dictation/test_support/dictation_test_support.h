#pragma once

// Test doubles shared by the dictation service's unit and system tests: a lifecycle
// that records what the service asked of it and hands out leases whose releases it
// counts, a vocabulary the test sets, and the records the tests build over and over.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "base/cancellation.h"
#include "base/uuid.h"
#include "dictation/dictation_vocabulary.h"
#include "dictation/recording_metrics.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel::testing {

inline constexpr std::chrono::seconds kDictationTestWaitLimit{20};

// A sample or probability that is not a number.
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline LocalModelLifecycleSnapshot lifecycleSnapshot(LocalModelLifecycleState state, std::uint64_t epoch = 1) {
  LocalModelLifecycleSnapshot snapshot;
  snapshot.state = state;
  snapshot.capabilities = LocalModelCapabilities::forState(state);
  snapshot.epoch = epoch;
  return snapshot;
}

inline LocalModelDictationPermit dictationPermit() {
  return LocalModelDictationPermit{LocalModelLifecycleGeneration{Uuid::random(), 1}, "catalog",
                                   LocalModelRuntimeHandshake{1, "42", "42"}, Uuid::random()};
}

inline RecordingMetrics recordingOf(std::vector<float> samples) {
  RecordingMetrics recording;
  recording.samples = std::move(samples);
  recording.pressTimestamp = 800'000'000.0;
  recording.startCallTimestamp = 800'000'000.010;
  recording.startReturnTimestamp = 800'000'000.030;
  recording.firstSampleTimestamp = 800'000'000.050;
  recording.deviceTransport = "usb";
  recording.deviceName = "Test Microphone";
  return recording;
}

// Speech-like samples: a constant level well above the silence threshold.
inline std::vector<float> loud(std::size_t count, float level = 0.5f) { return std::vector<float>(count, level); }

inline std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lifecycle as the dictation service sees it. Snapshots follow what a consistent
// engine answers: a report of healthy gives ready, polishUnavailable degraded and
// speechUnavailable needsRepair.
class RecordingLifecycle final : public LocalModelLifecycleServicing {
 public:
  LocalModelLifecycleSnapshot start(std::stop_token token) override {
    std::lock_guard lock(s_->mutex);
    ++s_->startCount;
    throwIfCancelled(token);
    return s_->startSnapshot;
  }

  LocalModelLifecycleSnapshot performPrimaryAction(std::stop_token) override {
    std::lock_guard lock(s_->mutex);
    return s_->startSnapshot;
  }

  std::shared_ptr<LocalModelDictationLease> acquireDictationLease(std::stop_token) override {
    std::lock_guard lock(s_->mutex);
    ++s_->leaseRequests;
    if (!s_->grantsLeases) return nullptr;
    ++s_->leasesGranted;
    // The handler holds the counters, not the fake: a release may come late.
    return std::make_shared<LocalModelDictationLease>(TaskPool::shared(), dictationPermit(), Uuid::random(),
                                                      [state = s_](const Uuid&, const LocalModelLifecycleGeneration&) {
                                                        {
                                                          std::lock_guard lock(state->mutex);
                                                          ++state->releases;
                                                        }
                                                        state->changed.notify_all();
                                                      });
  }

  LocalModelLifecycleSnapshot reportRuntimeHealth(std::stop_token, LocalModelObservedRuntimeHealth health) override {
    std::lock_guard lock(s_->mutex);
    s_->reports.push_back(health);
    switch (health) {
      case LocalModelObservedRuntimeHealth::healthy: return lifecycleSnapshot(LocalModelLifecycleState::ready, 7);
      case LocalModelObservedRuntimeHealth::polishUnavailable:
        return lifecycleSnapshot(LocalModelLifecycleState::degraded, 7);
      case LocalModelObservedRuntimeHealth::speechUnavailable:
        return lifecycleSnapshot(LocalModelLifecycleState::needsRepair, 7);
    }
    return s_->startSnapshot;
  }

  void setStartSnapshot(LocalModelLifecycleSnapshot snapshot) {
    std::lock_guard lock(s_->mutex);
    s_->startSnapshot = snapshot;
  }
  void setGrantsLeases(bool grants) {
    std::lock_guard lock(s_->mutex);
    s_->grantsLeases = grants;
  }

  int startCount() const { return read(&State::startCount); }
  int leaseRequests() const { return read(&State::leaseRequests); }
  int leasesGranted() const { return read(&State::leasesGranted); }
  int releases() const { return read(&State::releases); }
  std::vector<LocalModelObservedRuntimeHealth> reports() const {
    std::lock_guard lock(s_->mutex);
    return s_->reports;
  }

  // Waits until every granted lease went back; false when one is still out after the
  // wait limit. Releases come on a task of their own, after process() returned.
  bool waitUntilAllLeasesReleased() const {
    std::unique_lock lock(s_->mutex);
    return s_->changed.wait_for(lock, kDictationTestWaitLimit, [&] { return s_->releases >= s_->leasesGranted; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    LocalModelLifecycleSnapshot startSnapshot = lifecycleSnapshot(LocalModelLifecycleState::ready);
    bool grantsLeases = true;
    int startCount = 0;
    int leaseRequests = 0;
    int leasesGranted = 0;
    int releases = 0;
    std::vector<LocalModelObservedRuntimeHealth> reports;
  };

  int read(int State::*field) const {
    std::lock_guard lock(s_->mutex);
    return (*s_).*field;
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class FakeVocabulary final : public DictationVocabularyProviding {
 public:
  DictationVocabulary currentVocabulary() const override {
    std::lock_guard lock(mutex_);
    return vocabulary_;
  }
  void set(DictationVocabulary vocabulary) {
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(vocabulary);
  }
  void setCustomWords(std::vector<std::string> words) {
    std::lock_guard lock(mutex_);
    vocabulary_.customWords = std::move(words);
  }

 private:
  mutable std::mutex mutex_;
  DictationVocabulary vocabulary_;
};

}  // namespace murmurel::testing
