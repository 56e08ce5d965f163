/*
 * Test doubles for the local-model lifecycle engine. Each collaborator fake (trust inspector,
 * runtime, candidate manager, proof store) routes its calls through LifecycleScriptedCalls, which
 * records every request and then runs the next queued behaviour, or a fallback once the queue is
 * empty. LifecycleTestClock makes the engine's sleeps block until the test moves time forward, and
 * it reports which deadlines are currently armed. A test typically builds a LifecycleRig, queues
 * behaviours, and starts the engine inline or on the shared pool. It synchronises with the engine
 * thread through waitForArmed or waitForCount, then calls advance and reads or changes engine
 * state through LocalModelLifecycleTestPeer. The peer's reads, writes and internal steps all run
 * under the engine's own mutex, while the clock and each fake guard their records with their own
 * mutexes.
 */
#pragma once

// Fakes of the engine's collaborators, a clock that shows which deadlines are armed,
// and a peer that reaches the engine's internal steps.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "local_model/lifecycle/local_model_lifecycle.h"

namespace murmurel {

// A lifecycle clock that moves only when the test advances it and lists the deadlines
// (sleeps) that are armed right now, by duration. A deadline is fixed when its sleep
// begins, so advancing after waitForArmed always reaches it.
class LifecycleTestClock final : public LocalModelLifecycleClock {
 public:
  Duration now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Blocks until the test moves now_ to the deadline or the token stops. The deadline is fixed
  // here, so a later advance is measured against the time at which this sleep began.
  void sleep(std::stop_token token, Duration duration) const override {
    std::unique_lock lock(mutex_);
    const Duration deadline = now_ + duration;
    // A zero or negative duration returns at once, without checking the token and without being
    // armed or recorded in history.
    if (now_ >= deadline) return;
    // A token that is already stopped throws before arming, so a sleep cancelled this way appears
    // neither in armed_ nor in history_.
    if (token.stop_requested()) throw CancellationError{};
    // armed_ is a multiset, so two concurrent sleeps of the same duration count as two. Erasing
    // through this iterator later removes only this sleep's entry.
    auto armed = armed_.insert(duration);
    history_.push_back(duration);
    // Wakes any waitForArmed caller, which shares this condition variable with sleeping threads.
    changed_.notify_all();
    // The predicate is re-checked on every wake. Example: now_ is 0 and a 5 s sleep is armed;
    // advance(3s) leaves it waiting, and advance(2s) makes now_ 5 ≥ 5, so the wait returns true. A
    // stop request ends the wait, and it reports false unless the deadline is also met.
    const bool reached = changed_.wait(lock, token, [&] { return now_ >= deadline; });
    armed_.erase(armed);
    // A second notification lets waiters see armedCount fall once a sleep has ended.
    changed_.notify_all();
    // Only a stop that ends the wait before the deadline throws. If the deadline and the stop are
    // both met, the sleep counts as reached.
    if (!reached) throw CancellationError{};
  }

  // Every sleeper wakes and compares now_ with its own deadline, so a single advance can release
  // several sleeps at once.
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

  // Waits (at most 20 s of real time) until `count` sleeps of `duration` are armed.
  [[nodiscard]] bool waitForArmed(Duration duration, std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    // Counts sleeps that are armed now, not history_, so a sleep that has already ended does not
    // satisfy the wait. It returns false after the real-time limit, so the test fails instead of
    // hanging.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return armed_.count(duration) >= count; });
  }

  std::size_t armedCount(Duration duration) const {
    std::lock_guard lock(mutex_);
    // Only a snapshot; the count may change as soon as the lock is released.
    return armed_.count(duration);
  }

  // Every deadline armed so far, in order.
  std::vector<Duration> history() const {
    std::lock_guard lock(mutex_);
    // Holds a copy of each duration at the moment its sleep armed, including sleeps that were
    // later cancelled.
    return history_;
  }

 private:
  // The members are mutable because sleep, waitForArmed and history are const.
  mutable std::mutex mutex_;
  // condition_variable_any is needed for the overload of wait that takes a stop_token.
  mutable std::condition_variable_any changed_;
  Duration now_{0};
  mutable std::multiset<Duration> armed_;
  mutable std::vector<Duration> history_;
};

// The calls one collaborator operation received, and what each of them does: the next
// scripted behaviour, or the fallback once the script is used up.
template <typename Request, typename Result>
class LifecycleScriptedCalls {
 public:
  using Behaviour = std::function<Result(std::stop_token, const Request&)>;

  // The fallback serves every call made while the script is empty, and it can be replaced later
  // with setFallback.
  explicit LifecycleScriptedCalls(Behaviour fallback) : fallback_(std::move(fallback)) {}

  // Queues a behaviour that exactly one future call will consume, in FIFO order.
  void then(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(behaviour));
  }
  // Affects only calls that start after this point; a call already running keeps the copy it took.
  void setFallback(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(behaviour);
  }

  Result operator()(std::stop_token token, const Request& request) {
    Behaviour behaviour;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before its behaviour runs, so waitForCount also sees a call that
      // is still blocked inside its behaviour.
      requests_.push_back(request);
      if (script_.empty()) {
        // The fallback is copied so it stays available, while a scripted behaviour is moved out
        // because it is used once.
        behaviour = fallback_;
      } else {
        behaviour = std::move(script_.front());
        script_.pop_front();
      }
      changed_.notify_all();
    }
    // Runs outside the lock, so a blocking behaviour does not stop other threads from recording or
    // reading requests. Its result or exception goes straight back to the engine.
    return behaviour(std::move(token), request);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  [[nodiscard]] bool waitForCount(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Returns false after 20 s of real time if fewer than `count` calls have arrived.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  // A plain condition_variable is enough here because no stop token takes part in this wait.
  mutable std::condition_variable changed_;
  Behaviour fallback_;
  std::deque<Behaviour> script_;
  std::vector<Request> requests_;
};

// A collaborator call that does not answer: it waits until its token stops (a
// cooperative component) and then gives up with the cancellation error.
template <typename Result, typename Request>
Result lifecycleWaitForStop(std::stop_token token, const Request&) {
  // The mutex and condition variable are local and exist only to drive the stop-token wait.
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only a stop request ends this wait. A token that can never be
  // stopped therefore blocks forever.
  stopped.wait(lock, token, [] { return false; });
  throw CancellationError{};
}

// A call that ignores cancellation, as a hung component does, until the test lets it
// go; it then ends with the cancellation error.
struct LifecycleHungCall {
  // Both one-shots are held through shared_ptr, so every copy of the behaviour and the test share
  // the same pair.
  std::shared_ptr<OneShot<bool>> release = std::make_shared<OneShot<bool>>();
  std::shared_ptr<OneShot<bool>> sawStop = std::make_shared<OneShot<bool>>();

  template <typename Result, typename Request>
  std::function<Result(std::stop_token, const Request&)> behaviour() const {
    return [release = release, sawStop = sawStop](std::stop_token token, const Request&) -> Result {
      // sawStop resolves when the engine requests stop, or at once if stop was already requested.
      // The test can thus confirm that cancellation reached the call while the call stays blocked.
      std::stop_callback onStop(token, [sawStop] { sawStop->resolve(true); });
      // The empty token can never report stop, so only resolving `release` lets the call finish.
      release->wait({});
      throw CancellationError{};
    };
  }
};

// Result and Request come first in the template parameters so callers name them explicitly, and
// Error is deduced. Each call throws a copy of the captured error.
template <typename Result, typename Request, typename Error>
std::function<Result(std::stop_token, const Request&)> lifecycleThrows(Error error) {
  return [error](std::stop_token, const Request&) -> Result { throw error; };
}

class FakeLifecycleTrustInspector final : public LocalModelTrustInspecting {
 public:
  using Calls = LifecycleScriptedCalls<LocalModelTrustInspectionRequest, LocalModelTrustEvidence>;
  // By default every inspection answers with the same evidence; behaviours queued with then()
  // override single calls.
  explicit FakeLifecycleTrustInspector(LocalModelTrustEvidence evidence)
      : calls([evidence](std::stop_token, const LocalModelTrustInspectionRequest&) { return evidence; }) {}
  LocalModelTrustEvidence inspect(std::stop_token token, const LocalModelTrustInspectionRequest& request) override {
    return calls(std::move(token), request);
  }
  Calls calls;
};

// Answers like a worker that loaded exactly what it was asked to: a validation of the
// request's subject, set, generation and handshake.
inline LocalModelRuntimeValidation lifecycleValidationFor(const LocalModelRuntimeActivationRequest& request,
                                                         bool polishAvailable) {
  // Echoes the request's subject, fingerprint, generation and required handshake, so the proof
  // matches what was asked for. Evidence without a verified set falls back to the legacy location
  // with no artifacts.
  return {request.subject, request.evidence.verifiedArtifactSet.value_or(LocalModelVerifiedArtifactSet{
                               LocalModelArtifactSetLocation::legacy(), {}}),
          LocalModelActivationProof{request.evidence.catalogFingerprint, request.generation, request.requiredHandshake},
          polishAvailable};
}

class FakeLifecycleRuntime final : public LocalModelRuntimeActivating {
 public:
  using Calls = LifecycleScriptedCalls<LocalModelRuntimeActivationRequest, LocalModelRuntimeActivation>;
  FakeLifecycleRuntime()
      : calls([](std::stop_token, const LocalModelRuntimeActivationRequest& request) {
          // By default the runtime reports ready with polish available; degraded() instead reports
          // degraded with polish unavailable.
          return LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true));
        }) {}
  LocalModelRuntimeActivation activate(std::stop_token token,
                                       const LocalModelRuntimeActivationRequest& request) override {
    return calls(std::move(token), request);
  }
  static Calls::Behaviour degraded() {
    return [](std::stop_token, const LocalModelRuntimeActivationRequest& request) {
      return LocalModelRuntimeActivation::degraded(lifecycleValidationFor(request, false));
    };
  }
  Calls calls;
};

class FakeLifecycleProofStore final : public LocalModelActivationProofPersisting {
 public:
  using AdvanceCalls = LifecycleScriptedCalls<LocalModelProofGenerationAdvanceRequest, bool>;
  using CommitCalls = LifecycleScriptedCalls<LocalModelProofCommitRequest, bool>;
  bool advance(std::stop_token token, const LocalModelProofGenerationAdvanceRequest& request) override {
    return advances(std::move(token), request);
  }
  bool compareAndCommit(std::stop_token token, const LocalModelProofCommitRequest& request) override {
    return commits(std::move(token), request);
  }
  // By default both advancing and committing the proof generation succeed.
  AdvanceCalls advances{[](std::stop_token, const LocalModelProofGenerationAdvanceRequest&) { return true; }};
  CommitCalls commits{[](std::stop_token, const LocalModelProofCommitRequest&) { return true; }};
};

class FakeLifecycleCandidateManager final : public LocalModelCandidateManaging {
 public:
  struct Abandon {
    LocalModelCandidateAbandonRequest request;
    // Records whether the fence was valid at the moment of the call, before the behaviour runs and
    // before anything can invalidate the fence.
    bool fenceValidAtCall;
  };
  LocalModelPreparedCandidate prepare(std::stop_token token,
                                      const LocalModelCandidatePreparationRequest& request) override {
    return prepareCalls(std::move(token), request);
  }
  // The scripted bool is discarded, so a behaviour can affect commit only by throwing or blocking.
  void commit(std::stop_token token, const LocalModelCandidateCommitRequest& request) override {
    commitCalls(std::move(token), request);
  }
  void abandon(std::stop_token token, const LocalModelCandidateAbandonRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      // The abandon is recorded under this class's own mutex before the behaviour runs, so the
      // record exists even if the behaviour throws or blocks.
      abandons_.push_back({request, request.generationFence->isValid()});
    }
    abandonCalls(std::move(token), request);
  }
  std::vector<Abandon> abandons() const {
    std::lock_guard lock(mutex_);
    return abandons_;
  }
  // By default the requested candidate is staged and committed as asked.
  LifecycleScriptedCalls<LocalModelCandidatePreparationRequest, LocalModelPreparedCandidate> prepareCalls{
      [](std::stop_token, const LocalModelCandidatePreparationRequest& request) { return request.candidate; }};
  // abandonCalls, declared below, also counts abandons that abandons() records.
  LifecycleScriptedCalls<LocalModelCandidateCommitRequest, bool> commitCalls{
      [](std::stop_token, const LocalModelCandidateCommitRequest&) { return true; }};
  LifecycleScriptedCalls<LocalModelCandidateAbandonRequest, bool> abandonCalls{
      [](std::stop_token, const LocalModelCandidateAbandonRequest&) { return true; }};

 private:
  mutable std::mutex mutex_;
  std::vector<Abandon> abandons_;
};

inline const LocalModelArtifactSetLocation& lifecycleTestLocation() {
  // Built once on first use, so every helper that asks for a location gets the same object.
  static const LocalModelArtifactSetLocation location =
      LocalModelArtifactSetLocation::managed(*Uuid::parse("6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f"));
  return location;
}

// Evidence of a complete catalog whose three files were verified; no stored proof.
inline LocalModelTrustEvidence lifecycleCompleteEvidence(const std::string& fingerprint = "catalog-1") {
  // Fills the catalog fingerprint, the location and a verified set in which each artifact kind is
  // marked verified.
  LocalModelTrustEvidence evidence;
  evidence.catalogFingerprint = fingerprint;
  evidence.artifactSetLocation = lifecycleTestLocation();
  LocalModelVerifiedArtifactSet set{lifecycleTestLocation(), {}};
  const char digits[] = {'a', 'b', 'c'};
  int index = 0;
  for (LocalModelArtifactKind kind : {LocalModelArtifactKind::speechRecognition,
                                      LocalModelArtifactKind::voiceActivityDetection,
                                      LocalModelArtifactKind::textPolish}) {
    evidence.artifacts[kind] = LocalModelArtifactEvidence::verified;
    // index makes each kind's record distinct. For example, the third kind (textPolish, index 2)
    // gets 102, 1002 and a string of 64 'c' characters.
    set.artifacts[kind] = {7, static_cast<std::uint64_t>(100 + index), 1000 + index, std::string(64, digits[index]),
                           1700000000, 5};
    ++index;
  }
  evidence.verifiedArtifactSet = set;
  return evidence;
}

inline LocalModelTrustEvidence lifecycleEvidenceOf(
    std::initializer_list<std::pair<const LocalModelArtifactKind, LocalModelArtifactEvidence>> verdicts) {
  // Sets only the fingerprint and the given verdicts, with no location and no verified set.
  // lifecycleValidationFor therefore falls back to the legacy location for such evidence.
  LocalModelTrustEvidence evidence;
  evidence.catalogFingerprint = "catalog-1";
  evidence.artifacts = verdicts;
  return evidence;
}

inline LocalModelLifecycleFailure lifecycleFailureOf(LocalModelFailureComponent component,
                                                     LocalModelFailureDisposition disposition,
                                                     LocalModelFailureReason reason) {
  // The three trailing optional details are left empty.
  return {component, disposition, reason, std::nullopt, std::nullopt, std::nullopt};
}

// Reaches the engine's internal steps and fields, each under the engine's lock.
class LocalModelLifecycleTestPeer {
 public:
  using Lock = LocalModelLifecycle::Lock;
  using HandlePtr = LocalModelLifecycle::HandlePtr;
  using FencePtr = LocalModelLifecycle::FencePtr;

  // Holds only a reference, so the engine must outlive the peer.
  explicit LocalModelLifecycleTestPeer(LocalModelLifecycle& engine) : engine_(engine) {}

  template <typename F>
  auto locked(F&& f) {
    // Holds the engine's mutex for the whole callable and passes the lock to internal steps that
    // take it as a parameter.
    Lock lock(engine_.mutex_);
    return f(engine_, lock);
  }

  // Fields.
  std::uint64_t epoch() { return read(&LocalModelLifecycle::epoch_); }
  std::optional<LocalModelLifecycleGeneration> currentGeneration() {
    return read(&LocalModelLifecycle::currentGeneration_);
  }
  FencePtr fence() { return read(&LocalModelLifecycle::currentGenerationFence_); }
  std::optional<LocalModelTrustEvidence> currentEvidence() { return read(&LocalModelLifecycle::currentEvidence_); }
  std::optional<LocalModelLifecycleActionToken> activeAction() { return read(&LocalModelLifecycle::activeAction_); }
  std::optional<LocalModelActiveOperation> activeOperation() { return read(&LocalModelLifecycle::activeOperation_); }
  std::optional<LocalModelPreparedCandidate> activeCandidate() { return read(&LocalModelLifecycle::activeCandidate_); }
  // Copies only the number of admitted dictation leases, not the leases themselves.
  std::size_t admittedCount() { return read(&LocalModelLifecycle::activeDictationLeaseIDs_).size(); }
  HandlePtr drainHandle() { return read(&LocalModelLifecycle::activeDictationDrain_); }
  std::optional<LocalModelActiveWorkBudget> workBudget() { return read(&LocalModelLifecycle::activeWorkBudget_); }
  std::optional<LocalModelAttemptBudget> attemptBudget() { return read(&LocalModelLifecycle::activeAttemptBudget_); }
  LocalModelLifecycleStartMode startMode() { return read(&LocalModelLifecycle::startMode_); }

  // Setters overwrite an engine field directly under its mutex, with none of the engine's own
  // transitions around the change.
  void setActiveAction(std::optional<LocalModelLifecycleActionToken> value) {
    write(&LocalModelLifecycle::activeAction_, std::move(value));
  }
  void setActiveCandidate(std::optional<LocalModelPreparedCandidate> value) {
    write(&LocalModelLifecycle::activeCandidate_, std::move(value));
  }
  void setWorkBudget(std::optional<LocalModelActiveWorkBudget> value) {
    write(&LocalModelLifecycle::activeWorkBudget_, std::move(value));
  }
  void setAttemptBudget(std::optional<LocalModelAttemptBudget> value) {
    write(&LocalModelLifecycle::activeAttemptBudget_, std::move(value));
  }
  void setStartMode(LocalModelLifecycleStartMode value) { write(&LocalModelLifecycle::startMode_, value); }
  void setCurrentEvidence(std::optional<LocalModelTrustEvidence> value) {
    write(&LocalModelLifecycle::currentEvidence_, std::move(value));
  }
  void setSnapshot(LocalModelLifecycleSnapshot value) { write(&LocalModelLifecycle::currentSnapshot_, std::move(value)); }
  void installOperation(LocalModelOperationBoundary boundary, HandlePtr handle) {
    // Installs the boundary and handle as the engine's active operation, replacing any previous
    // one.
    write(&LocalModelLifecycle::activeOperation_, LocalModelActiveOperation{boundary, std::move(handle)});
  }

  // Steps.
  LocalModelLifecycleGeneration beginGeneration() {
    return locked([](LocalModelLifecycle& e, Lock& lock) { return e.beginGeneration(lock); });
  }
  bool isCurrent(const LocalModelLifecycleActionToken& token) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) { return e.isCurrent(lock, token); });
  }
  bool isCurrent(const LocalModelActivationContext& context) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) { return e.isCurrent(lock, context); });
  }
  void finishActiveOperation(const HandlePtr& handle) {
    locked([&](LocalModelLifecycle& e, Lock& lock) { e.finishActiveOperation(lock, handle); });
  }
  bool resumeOrBeginOperationAttempt() {
    return locked([](LocalModelLifecycle& e, Lock& lock) { return e.resumeOrBeginOperationAttempt(lock); });
  }
  void pauseActiveWorkBudget() {
    locked([](LocalModelLifecycle& e, Lock& lock) { e.pauseActiveWorkBudget(lock); });
  }
  bool drainAdmittedDictation(std::stop_token token = {}) {
    // A default token can never be stopped.
    return locked([&](LocalModelLifecycle& e, Lock& lock) { return e.drainAdmittedDictation(token, lock); });
  }
  bool cancelAndAwaitQuiescence(const HandlePtr& handle) {
    // Passes an empty first argument; the steps below that take one do the same.
    return locked([&](LocalModelLifecycle& e, Lock& lock) { return e.cancelAndAwaitQuiescence({}, lock, handle); });
  }
  LocalModelTrustEvidence inspectTrustEvidence(std::stop_token token, const LocalModelTrustSubject& subject) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) { return e.inspectTrustEvidence(token, lock, subject); });
  }
  std::optional<LocalModelRuntimeValidation> activate(std::stop_token token, const LocalModelTrustEvidence& evidence,
                                                      const LocalModelTrustSubject& subject,
                                                      const LocalModelActivationContext& context) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) {
      return e.activateVerifiedEvidenceRuntime(token, lock, evidence, subject, context);
    });
  }
  LocalModelLifecycleSnapshot validateAndPersist(std::stop_token token, const LocalModelActivationProof& proof,
                                                 const LocalModelTrustEvidence& evidence, bool polishAvailable,
                                                 const LocalModelActivationContext& context) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) {
      return e.validateAndPersist(token, lock, proof, evidence, polishAvailable, context);
    });
  }
  LocalModelLifecycleSnapshot finishReadOnlyActivation(const LocalModelActivationProof& proof,
                                                       const LocalModelTrustEvidence& evidence,
                                                       const LocalModelActivationContext& context) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) {
      return e.finishReadOnlyActivation(lock, proof, evidence, context);
    });
  }
  bool advanceProofGeneration(std::stop_token token, const LocalModelLifecycleGeneration& generation) {
    return locked(
        [&](LocalModelLifecycle& e, Lock& lock) { return e.advanceProofGeneration(token, lock, generation); });
  }
  void handleCandidateMutationFailure(const std::exception_ptr& error, const FencePtr& fence,
                                      const HandlePtr& handle) {
    locked([&](LocalModelLifecycle& e, Lock& lock) { e.handleCandidateMutationFailure({}, lock, error, fence, handle); });
  }
  void handleCandidatePreparationFailure(const std::exception_ptr& error,
                                         const LocalModelCandidatePreparationRequest& request) {
    locked([&](LocalModelLifecycle& e, Lock& lock) { e.handleCandidatePreparationFailure({}, lock, error, request); });
  }
  bool abandonCandidateIfSafe(const LocalModelPreparedCandidate& candidate,
                              const std::optional<LocalModelActiveWorkBudget>& fallbackBudget) {
    return locked([&](LocalModelLifecycle& e, Lock& lock) {
      return e.abandonCandidateIfSafe({}, lock, candidate, fallbackBudget);
    });
  }
  bool quiesceActiveOperationForSupersession() {
    return locked(
        [](LocalModelLifecycle& e, Lock& lock) { return e.quiesceActiveOperationForSupersession({}, lock); });
  }

 private:
  template <typename T>
  T read(T LocalModelLifecycle::*field) {
    // The field is copied while the lock is held, so the returned value is consistent but may be
    // out of date as soon as it is returned.
    Lock lock(engine_.mutex_);
    return engine_.*field;
  }
  template <typename T, typename V>
  void write(T LocalModelLifecycle::*field, V&& value) {
    Lock lock(engine_.mutex_);
    // Forwards the value, so an rvalue argument is moved into the field.
    engine_.*field = std::forward<V>(value);
  }

  LocalModelLifecycle& engine_;
};

// An engine over fakes, the test clock and the production deadlines and retry policy,
// on the process's task pool unless the test hands its own.
struct LifecycleRig {
  // The inspector is built here from the evidence; the other fakes use their member initialisers.
  // Members are initialised in declaration order, so every fake already exists when make receives
  // it, and peer is built only after engine is set.
  explicit LifecycleRig(LocalModelTrustEvidence evidence = lifecycleCompleteEvidence(),
                        LocalModelLifecycleDeadlines deadlines = LocalModelLifecycleDeadlines::production(),
                        TaskPool& pool = TaskPool::shared())
      : inspector(std::make_shared<FakeLifecycleTrustInspector>(std::move(evidence))),
        engine(LocalModelLifecycle::make({.trustInspector = inspector,
                                          .runtime = runtime,
                                          .candidateManager = candidates,
                                          .activationProofStore = proofs,
                                          .runtimeHandshake = handshake,
                                          .clock = clock,
                                          .deadlines = deadlines,
                                          .pool = pool,
                                          .logger = log.logger()})),
        peer(*engine) {}

  LocalModelLifecycleSnapshot start(LocalModelLifecycleStartMode mode, std::stop_token token = {}) {
    // Runs on the calling thread and returns only when start returns.
    return engine->start(std::move(token), mode);
  }
  // A start on a thread of its own, for a test that steps it.
  Task<LocalModelLifecycleSnapshot> startInBackground(LocalModelLifecycleStartMode mode) {
    // The copied shared_ptr keeps the engine alive while the task runs. The task always uses
    // TaskPool::shared(), whatever pool the constructor received, and the token it receives is
    // passed on to start.
    auto target = engine;
    return Task<LocalModelLifecycleSnapshot>(
        TaskPool::shared(), [target, mode](std::stop_token token) { return target->start(token, mode); });
  }

  // Before the engine, which logs into it.
  testing::TestLog log;
  // lifecycleValidationFor copies the request's required handshake into the proof it returns.
  LocalModelRuntimeHandshake handshake{7, "app-7", "worker-7"};
  std::shared_ptr<LifecycleTestClock> clock = std::make_shared<LifecycleTestClock>();
  std::shared_ptr<FakeLifecycleTrustInspector> inspector;
  std::shared_ptr<FakeLifecycleRuntime> runtime = std::make_shared<FakeLifecycleRuntime>();
  std::shared_ptr<FakeLifecycleCandidateManager> candidates = std::make_shared<FakeLifecycleCandidateManager>();
  std::shared_ptr<FakeLifecycleProofStore> proofs = std::make_shared<FakeLifecycleProofStore>();
  // Declared after every fake it is made from, and before peer, which dereferences it.
  std::shared_ptr<LocalModelLifecycle> engine;
  LocalModelLifecycleTestPeer peer;
};

}  // namespace murmurel
