/*
 * Test doubles for a runtime coordinator, an artifact path resolver and a derived-cache
 * invalidator. Each one writes its call names into a CallJournal given by the test. Each answers
 * from public fields that the test sets before use: `start` and `stop` for the coordinator,
 * `answer` and `failure` for the others. The coordinator also keeps every configuration it was
 * started with, under its own mutex, so a test can read back what the adapter asked for.
 */
#pragma once

// Fakes of the runtime adapter's collaborators, sharing one journal, so that a test sees
// the order in which the adapter touched the coordinator, the path resolver and the cache.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_model/provisioning/local_model_derived_cache_invalidating.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "native_runtime/native_runtime_coordinating.h"

namespace murmurel::testing {

// A call log that can be written from several threads; calls() returns a copy taken under the
// lock, so a test can read it while calls continue.
class CallJournal {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A coordinator whose answers the test scripts. initialize and restart answer through
// `start`, which is given the configuration they were called with.
class ScriptedCoordinator final : public NativeRuntimeCoordinating {
 public:
  explicit ScriptedCoordinator(CallJournal& journal) : journal_(journal) {}

  // Must be set before any initialize or restart that carries a configuration, since started calls
  // it unchecked.
  std::function<NativeRuntimeHealth(const NativeModelRuntimeConfiguration&)> start;
  // By default a shutdown succeeds and reports health in the shutdown state.
  std::function<NativeShutdownResponse()> stop = [] {
    return NativeShutdownResponse{true, NativeRuntimeHealth{NativeRuntimeState::shutdown, false, false, 0, {}}};
  };
  // Returned by lastHealth; the test sets it directly.
  NativeRuntimeHealth last;
  std::atomic<bool> startsRefusedForGood{false};

  std::vector<NativeModelRuntimeConfiguration> configurations() const {
    std::lock_guard lock(mutex_);
    return configurations_;
  }

  NativeRuntimeHealth initialize(std::stop_token, const std::optional<NativeModelRuntimeConfiguration>& c) override {
    return started("initialize", c);
  }
  // Without a configuration, started journals the call and then throws.
  NativeRuntimeHealth initialize(std::stop_token) override { return started("initialize", std::nullopt); }
  NativeRuntimeHealth restart(std::stop_token, const std::optional<NativeModelRuntimeConfiguration>& c) override {
    return started("restart", c);
  }
  NativeRuntimeHealth restart(std::stop_token) override { return started("restart", std::nullopt); }
  NativeShutdownResponse shutdown(std::stop_token) override {
    journal_.add("shutdown");
    return stop();
  }
  // Sets the flag without a journal entry, unlike shutdownForGood.
  void refuseStartsForGood() override { startsRefusedForGood = true; }
  // Scripted as a shutdown; the quit's flag is the test's to set.
  NativeShutdownResponse shutdownForGood(std::stop_token token) override {
    startsRefusedForGood = true;
    // Delegating means the journal shows a plain "shutdown", and `stop` supplies the answer.
    return shutdown(std::move(token));
  }
  bool areStartsRefusedForGood() const override { return startsRefusedForGood; }
  // These calls are outside what the fakes script, so they throw rather than return made-up
  // results.
  NativeTranscriptionResponse transcribeFinal(std::stop_token, const TranscriptionRequest&) override {
    throw std::logic_error("not used");
  }
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token, const TranscriptionRequest&) override {
    throw std::logic_error("not used");
  }
  NativePolishResponse polish(std::stop_token, const NativePolishRequest&) override {
    throw std::logic_error("not used");
  }
  NativeRuntimeHealth lastHealth() const override {
    // Journaled as well, so a test sees where the adapter read the health among its other calls.
    journal_.add("lastHealth");
    return last;
  }

 private:
  NativeRuntimeHealth started(const char* call, const std::optional<NativeModelRuntimeConfiguration>& c) {
    // The call is journaled before the configuration is checked, so a rejected start still shows
    // in the journal.
    journal_.add(call);
    if (!c) throw std::logic_error("started without a configuration");
    {
      std::lock_guard lock(mutex_);
      // Stored under the mutex before `start` runs, so a configuration is recorded even when
      // `start` throws.
      configurations_.push_back(*c);
    }
    return start(*c);
  }

  CallJournal& journal_;
  mutable std::mutex mutex_;
  std::vector<NativeModelRuntimeConfiguration> configurations_;
};

class ScriptedPathResolver final : public LocalModelArtifactPathResolving {
 public:
  explicit ScriptedPathResolver(CallJournal& journal) : journal_(journal) {}

  // Journals the call and records the subject before any scripted failure, so a failed lookup
  // still shows who asked.
  LocalModelArtifactPaths paths(std::stop_token, const LocalModelTrustSubject& subject) override {
    journal_.add("paths");
    subjects.push_back(subject);
    if (failure) std::rethrow_exception(failure);
    return answer;
  }

  // Default paths returned when no failure is scripted.
  LocalModelArtifactPaths answer{"/models/speech.bin", "/models/vad.bin", "/models/polish.litertlm"};
  std::exception_ptr failure;
  std::vector<LocalModelTrustSubject> subjects;

 private:
  CallJournal& journal_;
};

class ScriptedCacheInvalidator final : public LocalModelDerivedCacheInvalidating {
 public:
  explicit ScriptedCacheInvalidator(CallJournal& journal) : journal_(journal) {}

  // Journals "invalidate" first, then rethrows the scripted failure if there is one.
  void invalidateForRepair(std::stop_token) override {
    journal_.add("invalidate");
    if (failure) std::rethrow_exception(failure);
  }

  std::exception_ptr failure;

 private:
  CallJournal& journal_;
};

}  // namespace murmurel::testing
