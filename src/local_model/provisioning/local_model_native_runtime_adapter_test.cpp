/*
 * Tests the adapter first against scripted fakes that record every call in one journal, then
 * against the real coordinator driving an echoing fake worker. request builds a fresh generation,
 * fence and operation handle with fully verified evidence. run and describe turn each outcome into
 * comparable text. The tables cover the path taken from each worker state, the configuration sent,
 * which healths are accepted, refusals before the worker is touched, a failed cache clear,
 * cancellation and its hold, and activations around the quit's shutdown.
 */
#include "local_model/provisioning/local_model_native_runtime_adapter.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.h"
#include "base/background_executor.h"
#include "base/cancellation.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "local_model/provisioning/test_support/runtime_adapter_fakes.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/test_support/fake_native_worker.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;
using Reason = LocalModelFailureReason;
using State = NativeRuntimeState;
using Error = LocalModelOperationError;

// Every field derives from the inode and the digit, so the three kinds differ in every field. For
// example, inode 101 with digit 'a' gives a byte count of 1010, a digest of 64 'a's, and
// change-time seconds 101 above the fixed base.
LocalModelArtifactFileIdentity identity(std::uint64_t inode, char digit) {
  return {2049, inode, static_cast<std::int64_t>(inode * 10), std::string(64, digit), 1700000000 + static_cast<std::int64_t>(inode), 123};
}

LocalModelTrustEvidence verifiedEvidence() {
  const auto location = LocalModelArtifactSetLocation::managed(Uuid::random());
  LocalModelTrustEvidence evidence;
  evidence.catalogFingerprint = std::string(64, 'f');
  evidence.artifactSetLocation = location;
  LocalModelVerifiedArtifactSet set{location, {}};
  char digit = 'a';
  std::uint64_t inode = 100;
  // The pre-increment gives inodes 101, 102 and 103 with digits 'a', 'b' and 'c' for speech, VAD
  // and polish.
  for (const Kind kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
    evidence.artifacts[kind] = LocalModelArtifactEvidence::verified;
    set.artifacts[kind] = identity(++inode, digit++);
  }
  evidence.verifiedArtifactSet = set;
  return evidence;
}

// What the worker answers for a configuration it loaded.
NativeRuntimeHealth echo(const NativeModelRuntimeConfiguration& c, State state = State::ready, bool whisper = true,
                         bool polish = true) {
  // The handshake comes from the same expectedFor the adapter compares with, so an echo matches by
  // construction unless a test alters it.
  return {state, whisper, polish, 0, NativeRuntimeHandshakePayload::expectedFor(c)};
}

NativeShutdownResponse stopped(bool clean = true, State state = State::shutdown, bool whisper = false,
                               bool polish = false) {
  // By default a clean stop in the shutdown state with nothing loaded, which passes the adapter's
  // quiescence check; it carries no handshake.
  return {clean, {state, whisper, polish, 0, std::nullopt}};
}

// An outcome: the activation's kind, an operation error, or a native runtime error.
using Outcome = std::variant<LocalModelRuntimeActivation::Kind, Error, NativeRuntimeError>;

// Text lets outcomes of different variant alternatives be compared with EXPECT_EQ and printed;
// native errors get a "native " prefix.
std::string describe(const Outcome& outcome) {
  if (auto kind = std::get_if<LocalModelRuntimeActivation::Kind>(&outcome)) {
    return *kind == LocalModelRuntimeActivation::Kind::ready ? "ready" : "degraded";
  }
  if (auto error = std::get_if<Error>(&outcome)) return toString(*error);
  return "native " + std::string(toString(std::get<NativeRuntimeError>(outcome)));
}

class LocalModelNativeRuntimeAdapterTest : public ::testing::Test {
 protected:
  LocalModelNativeRuntimeAdapterTest() {
    // By default the worker echoes its configuration, so activations end ready.
    coordinator_.start = [](const NativeModelRuntimeConfiguration& c) { return echo(c); };
  }
  // Waits for shutdowns that cancellations left in the background, which still reference the
  // fixture's members.
  ~LocalModelNativeRuntimeAdapterTest() override { background_.waitUntilIdle(); }

  LocalModelRuntimeActivationRequest request(LocalModelTrustSubject subject = LocalModelTrustSubject::selected()) {
    const LocalModelLifecycleGeneration generation{Uuid::random(), 7};
    auto fence = LocalModelGenerationFence::make(generation);
    auto operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
    // The handshake {1, "app-5", "worker-9"} is the protocol version, app build and worker build
    // that the configuration test reads back.
    return {std::move(subject), verifiedEvidence(), generation, fence, operation, {1, "app-5", "worker-9"}};
  }

  static LocalModelTrustSubject candidate() {
    // A candidate subject is what makes the adapter clear the derived cache.
    return LocalModelTrustSubject::candidate(
        {{Uuid::random(), 7}, std::string(64, 'f'), LocalModelArtifactSetLocation::managed(Uuid::random()), Uuid::random()});
  }

  // Runs one activation; what it answered or threw.
  Outcome run(const LocalModelRuntimeActivationRequest& r, std::optional<LocalModelRuntimeActivation>* result = nullptr) {
    try {
      // An empty stop token: nothing here cancels through the token.
      auto activation = adapter_.activate({}, r);
      if (result) *result = activation;
      return activation.kind;
    } catch (const LocalModelOperationException& error) {
      return error.error();
    } catch (const NativeRuntimeException& error) {
      return error.error();
    }
  }

  testing::CallJournal journal_;
  // The fakes take the journal declared above them, and the adapter, declared last, holds
  // references to all of them.
  testing::ScriptedCoordinator coordinator_{journal_};
  testing::ScriptedPathResolver paths_{journal_};
  testing::ScriptedCacheInvalidator cache_{journal_};
  testing::LogCapture log_;
  BackgroundExecutor background_{TaskPool::shared(), "test-shutdown"};
  LocalModelNativeRuntimeAdapter adapter_{coordinator_, paths_, cache_, background_, log_.logger()};
};

// How the worker is brought into a known stopped state before it is started with the
// request's set: never reused, and the polish cache cleared only for a candidate while
// the coordinator reports no running worker.
TEST_F(LocalModelNativeRuntimeAdapterTest, StartsTheWorkerAfreshFromEveryState) {
  using Calls = std::vector<std::string>;
  const auto ready = Outcome{LocalModelRuntimeActivation::Kind::ready};
  const auto notQuiescent = Outcome{Error::needsRelaunch(Reason::workerNotQuiescent)};
  struct Case {
    const char* name;
    bool candidate;
    State last;
    std::function<NativeShutdownResponse()> stop;  // empty: a clean stop
    std::function<NativeRuntimeHealth(const NativeModelRuntimeConfiguration&)> start;  // empty: echo, ready
    Calls calls;
    Outcome outcome;
  };
  const auto throwing = [](NativeRuntimeError error) {
    return [error](const auto&...) -> NativeRuntimeHealth { throw NativeRuntimeException(error); };
  };
  // Each case gives the last reported state, optional stop and start scripts, and the expected
  // call order and outcome. The expectations show that the cache is cleared only after a clean
  // stop or when no worker ran, and that a failed stop or an unclean restart ends the activation
  // before any start.
  const Case cases[] = {
      {"idle, selected set", false, State::idle, {}, {}, Calls{"paths", "lastHealth", "initialize"}, ready},
      {"idle, candidate", true, State::idle, {}, {}, Calls{"paths", "lastHealth", "invalidate", "initialize"}, ready},
      {"shut down, selected set", false, State::shutdown, {}, {}, Calls{"paths", "lastHealth", "restart"}, ready},
      {"shut down, candidate", true, State::shutdown, {}, {}, Calls{"paths", "lastHealth", "invalidate", "restart"},
       ready},
      {"ready, selected set", false, State::ready, {}, {}, Calls{"paths", "lastHealth", "shutdown", "restart"}, ready},
      {"ready, candidate", true, State::ready, {}, {},
       Calls{"paths", "lastHealth", "shutdown", "invalidate", "restart"}, ready},
      {"a stop that still has the speech model loaded", true, State::ready, [] { return stopped(true, State::shutdown, true); },
       {}, Calls{"paths", "lastHealth", "shutdown"}, notQuiescent},
      {"a stop with polish still available", true, State::degradedPolish,
       [] { return stopped(true, State::shutdown, false, true); }, {}, Calls{"paths", "lastHealth", "shutdown"},
       notQuiescent},
      {"an unclean stop", false, State::ready, [] { return stopped(false); }, {}, Calls{"paths", "lastHealth", "shutdown"},
       notQuiescent},
      {"a stop that ends in another state", false, State::failed, [] { return stopped(true, State::failed); }, {},
       Calls{"paths", "lastHealth", "shutdown"}, notQuiescent},
      {"the coordinator finds the stop unclean", true, State::initializing,
       [] () -> NativeShutdownResponse { throw NativeRuntimeException(NativeRuntimeError::uncleanShutdown); }, {},
       Calls{"paths", "lastHealth", "shutdown"}, notQuiescent},
      {"the coordinator refuses the stop", false, State::failed,
       [] () -> NativeShutdownResponse { throw NativeRuntimeException(NativeRuntimeError::runtimeNotReady); }, {},
       Calls{"paths", "lastHealth", "shutdown"}, Outcome{NativeRuntimeError::runtimeNotReady}},
      {"the restart's own stop is unclean", false, State::shutdown, {}, throwing(NativeRuntimeError::uncleanShutdown),
       Calls{"paths", "lastHealth", "restart"}, notQuiescent},
      {"the worker cannot be started", false, State::idle, {}, throwing(NativeRuntimeError::workerUnavailable),
       Calls{"paths", "lastHealth", "initialize"}, Outcome{NativeRuntimeError::workerUnavailable}},
  };
  for (const Case& c : cases) {
    // Each case gets its own journal and fakes, so calls from one case never show up in another.
    testing::CallJournal journal;
    testing::ScriptedCoordinator coordinator(journal);
    testing::ScriptedPathResolver paths(journal);
    testing::ScriptedCacheInvalidator cache(journal);
    LocalModelNativeRuntimeAdapter adapter(coordinator, paths, cache, background_, log_.logger());
    // Both model flags are set only for ready; the adapter chooses its path from the state alone.
    coordinator.last = {c.last, c.last == State::ready, c.last == State::ready, 0, std::nullopt};
    if (c.stop) coordinator.stop = c.stop;
    // The start script is set for every case, so each case runs with its own script or the default
    // echo.
    coordinator.start = c.start ? c.start : [](const NativeModelRuntimeConfiguration& config) { return echo(config); };

    // Placeholder only; every path below overwrites it.
    Outcome outcome = LocalModelRuntimeActivation::Kind::degraded;
    try {
      outcome = adapter.activate({}, request(c.candidate ? candidate() : LocalModelTrustSubject::selected())).kind;
    } catch (const LocalModelOperationException& error) {
      outcome = error.error();
    } catch (const NativeRuntimeException& error) {
      outcome = error.error();
    }
    EXPECT_EQ(describe(outcome), describe(c.outcome)) << c.name;
    EXPECT_EQ(journal.calls(), c.calls) << c.name;
  }

  // Every state in which a worker may run is stopped first.
  for (const State running : {State::launchingWorker, State::initializing, State::ready, State::degradedPolish,
                              State::restarting, State::failed, State::shuttingDown}) {
    testing::CallJournal journal;
    testing::ScriptedCoordinator coordinator(journal);
    testing::ScriptedPathResolver paths(journal);
    testing::ScriptedCacheInvalidator cache(journal);
    LocalModelNativeRuntimeAdapter adapter(coordinator, paths, cache, background_, log_.logger());
    coordinator.last.state = running;
    coordinator.start = [](const NativeModelRuntimeConfiguration& config) { return echo(config); };
    // For a candidate, the cache clear falls between the shutdown and the restart in every one of
    // these states.
    EXPECT_EQ(adapter.activate({}, request(candidate())).kind, LocalModelRuntimeActivation::Kind::ready);
    EXPECT_EQ(journal.calls(), (Calls{"paths", "lastHealth", "shutdown", "invalidate", "restart"}))
        << static_cast<int>(running);
  }
}

TEST_F(LocalModelNativeRuntimeAdapterTest, TellsTheWorkerTheRequestsFilesIdentitiesAndBuilds) {
  const auto r = request(candidate());
  std::optional<LocalModelRuntimeActivation> result;
  ASSERT_EQ(describe(run(r, &result)), "ready");
  ASSERT_EQ(coordinator_.configurations().size(), 1u);
  const NativeModelRuntimeConfiguration c = coordinator_.configurations()[0];
  // The request's handshake values are copied into the configuration unchanged.
  EXPECT_EQ(c.protocolVersion, 1u);
  EXPECT_EQ(c.appBuild, "app-5");
  EXPECT_EQ(c.expectedWorkerBuild, "worker-9");
  EXPECT_EQ(c.catalogFingerprint, r.evidence.catalogFingerprint);
  EXPECT_EQ(c.lifecycleID, r.generation.lifecycleID);
  EXPECT_EQ(c.lifecycleEpoch, 7u);
  // These paths are the fixed answers of the scripted resolver.
  EXPECT_EQ(c.speechModelPath, "/models/speech.bin");
  EXPECT_EQ(c.vadModelPath, "/models/vad.bin");
  EXPECT_EQ(c.polishModelPath, "/models/polish.litertlm");
  ASSERT_TRUE(c.artifactIdentities);
  const auto& verified = r.evidence.verifiedArtifactSet->artifacts;
  const std::pair<Kind, const NativeModelArtifactIdentity*> kinds[] = {
      {Kind::speechRecognition, &c.artifactIdentities->speechRecognition},
      {Kind::voiceActivityDetection, &c.artifactIdentities->voiceActivityDetection},
      {Kind::textPolish, &c.artifactIdentities->textPolish}};
  // Each kind's native identity equals its verified local identity in all six fields.
  for (const auto& [kind, native] : kinds) {
    const auto& local = verified.at(kind);
    EXPECT_EQ(*native, (NativeModelArtifactIdentity{local.device, local.inode, local.byteCount, local.sha256,
                                                    local.changeTimeSeconds, local.changeTimeNanoseconds}));
  }
  // The resolver is asked exactly once, for the request's own subject.
  ASSERT_EQ(paths_.subjects.size(), 1u);
  EXPECT_EQ(paths_.subjects[0], r.subject);

  // The validation the lifecycle records its proof from.
  ASSERT_TRUE(result);
  // The validation carries the subject, the verified set, and a proof built from the fingerprint,
  // generation and handshake, with polish available.
  EXPECT_EQ(result->validation,
            (LocalModelRuntimeValidation{r.subject, *r.evidence.verifiedArtifactSet,
                                         {r.evidence.catalogFingerprint, r.generation, r.requiredHandshake}, true}));

  // A verified set that lacks one kind: no identities at all, and none expected back.
  auto partial = request();
  // Without the VAD entry nativeIdentities yields none, and the echo then expects none back, so
  // the activation is still ready.
  partial.evidence.verifiedArtifactSet->artifacts.erase(Kind::voiceActivityDetection);
  EXPECT_EQ(describe(run(partial)), "ready");
  EXPECT_FALSE(coordinator_.configurations().back().artifactIdentities);
}

// Only a health whose handshake echoes the request in every field, with state and model
// flags that agree, is accepted.
TEST_F(LocalModelNativeRuntimeAdapterTest, AcceptsOnlyAHealthThatEchoesTheExpectedHandshake) {
  using Health = std::function<NativeRuntimeHealth(const NativeModelRuntimeConfiguration&)>;
  // Wraps a plain echo and changes one handshake field, so that each case differs from an
  // acceptable answer in just that field.
  const auto changed = [](std::function<void(NativeRuntimeHandshakePayload&)> change) -> Health {
    return [change](const NativeModelRuntimeConfiguration& c) {
      auto health = echo(c);
      change(*health.handshake);
      return health;
    };
  };
  const auto mismatch = describe(Error::retryable(Reason::runtimeLoadFailed));
  // Every accepted case needs the speech model and a state that agrees with the polish flag; every
  // other case is a runtimeLoadFailed, except a missing handshake.
  const std::tuple<const char*, Health, std::string> cases[] = {
      {"ready with polish", [](const auto& c) { return echo(c); }, "ready"},
      {"degraded without polish", [](const auto& c) { return echo(c, State::degradedPolish, true, false); },
       "degraded"},
      {"ready without polish", [](const auto& c) { return echo(c, State::ready, true, false); }, mismatch},
      {"degraded yet polish available", [](const auto& c) { return echo(c, State::degradedPolish, true, true); },
       mismatch},
      {"ready without the speech model", [](const auto& c) { return echo(c, State::ready, false, true); }, mismatch},
      {"failed with the expected handshake", [](const auto& c) { return echo(c, State::failed, false, false); },
       mismatch},
      {"no handshake at all",
       [](const auto& c) {
         auto health = echo(c);
         health.handshake.reset();
         return health;
       },
       describe(Error::retryable(Reason::protocolMismatch))},
      {"another lifecycle epoch", changed([](auto& h) { ++h.lifecycleEpoch; }), mismatch},
      {"another lifecycle", changed([](auto& h) { h.lifecycleID = Uuid::random(); }), mismatch},
      {"another catalog fingerprint", changed([](auto& h) { h.catalogFingerprint = std::string(64, 'e'); }), mismatch},
      {"another worker build", changed([](auto& h) { h.workerBuild = "worker-8"; }), mismatch},
      {"another app build", changed([](auto& h) { h.appBuild = "app-4"; }), mismatch},
      {"another protocol version", changed([](auto& h) { h.protocolVersion = 2; }), mismatch},
      {"one file's change time off by a nanosecond",
       changed([](auto& h) { ++h.artifactIdentities->textPolish.changeTimeNanoseconds; }), mismatch},
      {"no identities although the files were named", changed([](auto& h) { h.artifactIdentities.reset(); }),
       mismatch},
  };
  for (const auto& [name, health, expected] : cases) {
    coordinator_.start = health;
    std::optional<LocalModelRuntimeActivation> result;
    EXPECT_EQ(describe(run(request(), &result)), expected) << name;
    // Only cases that returned an activation have a validation; its polish flag holds only for
    // ready.
    if (result) {
      EXPECT_EQ(result->validation.polishAvailable, expected == "ready") << name;
    }
  }
}

TEST_F(LocalModelNativeRuntimeAdapterTest, RefusesBeforeTouchingTheWorker) {
  // Evidence without a verified set can never be accepted; the worker keeps running.
  coordinator_.last.state = State::ready;
  auto unverified = request(candidate());
  unverified.evidence.verifiedArtifactSet.reset();
  EXPECT_EQ(describe(run(unverified)), describe(Error::blocked(Reason::trustVerificationFailed)));
  EXPECT_TRUE(journal_.calls().empty());

  // A path that cannot be resolved ends the activation with the resolver's error.
  paths_.failure = std::make_exception_ptr(std::runtime_error("no serving path"));
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the resolver's own
  // exception type.
  EXPECT_THROW(
      {
        try {
          adapter_.activate({}, request(candidate()));
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "no serving path");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(journal_.calls(), std::vector<std::string>{"paths"});
}

TEST_F(LocalModelNativeRuntimeAdapterTest, AFailedCacheClearIsLoggedAndTheActivationGoesOn) {
  // The failure is logged and the activation continues to initialize with the old cache.
  cache_.failure = std::make_exception_ptr(std::runtime_error("cache folder is busy"));
  EXPECT_EQ(describe(run(request(candidate()))), "ready");
  EXPECT_EQ(journal_.calls(), (std::vector<std::string>{"paths", "lastHealth", "invalidate", "initialize"}));
  // The logged text is the exception's message, carried in the "err" field together with the three
  // fixed fields.
  const auto entries = log_.withMessage("local_model_derived_cache_invalidation_failed");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["lvl"], "warn");
  EXPECT_EQ(entries[0]["cmp"], "service");
  EXPECT_EQ(entries[0]["err"], "cache folder is busy");
  EXPECT_EQ(entries[0]["component"], "runtimeActivation");
  EXPECT_EQ(entries[0]["disposition"], "continued_without_clearing");
  EXPECT_EQ(entries[0]["consequence"], "stale_polish_cache_retained");

  // Cancellation is no cache failure: it ends the activation.
  cache_.failure = std::make_exception_ptr(CancellationError{});
  // A cancelled cache clear ends the activation; the count staying at 1 shows it was not logged as
  // a failure.
  EXPECT_THROW(adapter_.activate({}, request(candidate())), CancellationError);
  EXPECT_EQ(log_.count("local_model_derived_cache_invalidation_failed"), 1u);
}

// A cancelled operation leaves a shutdown request behind, made in the background: the
// cancellation never waits for the worker.
TEST_F(LocalModelNativeRuntimeAdapterTest, CancellingTheOperationShutsTheWorkerDownInTheBackground) {
  const auto r = request();
  coordinator_.start = [&r](const NativeModelRuntimeConfiguration& c) {
    // The handler was registered before the start, so the cancel fires it while activation is
    // still in progress; the start still answers ready.
    r.operation->cancel();  // arrives while the worker is being initialised
    return echo(c);
  };
  EXPECT_EQ(describe(run(r)), "ready");
  // The shutdown runs on the background executor, so the test polls for it before waiting for the
  // executor to go idle.
  ASSERT_TRUE(testing::waitUntil([&] { return journal_.calls().back() == "shutdown"; }));
  background_.waitUntilIdle();
  EXPECT_EQ(journal_.calls(), (std::vector<std::string>{"paths", "lastHealth", "initialize", "shutdown"}));

  // A failing shutdown is nobody's business.
  coordinator_.stop = []() -> NativeShutdownResponse { throw NativeRuntimeException(NativeRuntimeError::uncleanShutdown); };
  const auto again = request();
  // Cancelled before activate registers its handler; the expected second shutdown shows the
  // handler still runs.
  again.operation->cancel();
  coordinator_.start = [](const NativeModelRuntimeConfiguration& c) { return echo(c); };
  EXPECT_EQ(describe(run(again)), "ready");
  const auto shutdowns = [&] {
    const auto calls = journal_.calls();
    return std::count(calls.begin(), calls.end(), "shutdown");
  };
  ASSERT_TRUE(testing::waitUntil([&] { return shutdowns() == 2; }));
  background_.waitUntilIdle();
}

// The application quits during an activation: the quit cancels it and destroys the
// adapter, and the owner of the coordinator waits for the last hold before destroying
// it. The shutdown left behind keeps the hold until it has returned.
TEST_F(LocalModelNativeRuntimeAdapterTest, TheShutdownACancellationLeavesBehindKeepsTheHoldUntilItReturns) {
  auto released = std::make_shared<OneShot<bool>>();
  // A null pointer with a deleter: the deleter still runs when the last copy goes, which resolves
  // released.
  std::shared_ptr<void> ownersHold(nullptr, [released](void*) { released->resolve(true); });
  auto adapter = std::make_unique<LocalModelNativeRuntimeAdapter>(coordinator_, paths_, cache_, background_,
                                                                   log_.logger(), ownersHold);
  auto stopping = std::make_shared<OneShot<bool>>();
  auto stopMayReturn = std::make_shared<OneShot<bool>>();
  // The stop signals that it has been entered, then blocks until the test lets it return.
  coordinator_.stop = [stopping, stopMayReturn] {
    stopping->resolve(true);
    stopMayReturn->wait({});
    return stopped();
  };
  {
    const auto r = request();
    coordinator_.start = [&r](const NativeModelRuntimeConfiguration& c) {
      r.operation->cancel();
      return echo(c);
    };
    ASSERT_EQ(adapter->activate({}, r).kind, LocalModelRuntimeActivation::Kind::ready);
  }
  // Once the stop has been entered, the background task holds its copy of the hold.
  stopping->wait({});
  adapter.reset();
  ownersHold.reset();
  // With the adapter and the owner's copy gone, only the running shutdown keeps the hold alive.
  EXPECT_FALSE(released->isResolved()) << "the coordinator could go while its shutdown still runs";
  stopMayReturn->resolve(true);
  // The hold is released only after the blocked stop has been allowed to return.
  EXPECT_TRUE(released->wait({}));
}

// ---- Over the application's coordinator ----

// The worker as the coordinator sees it, loading whatever it is told to: its handshake
// echoes the configuration. The script still decides when an initialize answers.
class EchoingWorker final : public testing::FakeNativeWorker {
 public:
  NativeRuntimeHealth initialize(std::stop_token token,
                                 const std::optional<NativeModelRuntimeConfiguration>& configuration) override {
    // The base call keeps the recording and the scripted holds; the configuration is assumed
    // present, as the coordinator passes it here.
    FakeNativeWorker::initialize(std::move(token), configuration);
    return echo(*configuration);
  }
};

// Whatever a test leaves held in the worker ends before the calls waiting on it are
// joined.
struct ReleasedAtTheEnd {
  testing::FakeNativeWorker& worker;
  // In the test below it is declared after the activating task, so its destructor releases any
  // held initialize before that task is destroyed.
  ~ReleasedAtTheEnd() { worker.releaseAll(); }
};

// After the quit's shutdown an activation (the launch's, or an install's) ends as
// cancelled, whatever ran before, and no worker is asked to start. An ordinary
// shutdown of a running worker (a repair's) is followed by a fresh start as ever.
TEST_F(LocalModelNativeRuntimeAdapterTest, AfterTheQuitsShutdownAnActivationIsCancelledAndStartsNoWorker) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    bool runningBefore;
    bool quit;
    const char* outcome;
    Calls workerCalls;  // during the activation
  };
  const Case cases[] = {
      {"the quit before the first activation", false, true, "cancelled", {}},
      {"the quit after an activation", true, true, "cancelled", {}},
      {"a repair of a running worker", true, false, "ready", {"shutdown", "initialize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = std::make_shared<EchoingWorker>();
    testing::RecordingHeartbeat heartbeat;
    // The real coordinator, so that its own refusal after the quit is exercised.
    NativeRuntimeCoordinator coordinator(worker, heartbeat, log_.logger(), TaskPool::shared());
    LocalModelNativeRuntimeAdapter adapter(coordinator, paths_, cache_, background_, log_.logger());
    if (c.runningBefore) {
      // Leaves a ready worker running, so the quit or repair meets a running worker.
      ASSERT_EQ(adapter.activate({}, request()).kind, LocalModelRuntimeActivation::Kind::ready);
    }
    // shutdownForGood is the quit: from then on the coordinator refuses starts for good.
    if (c.quit) coordinator.shutdownForGood({});
    // Only calls made during the second activation are compared.
    const std::size_t before = worker->calls().size();

    std::string outcome;
    try {
      // In the quit cases the coordinator refuses with shuttingDown and the adapter turns this
      // into CancellationError; a repair shuts down and initializes again.
      adapter.activate({}, request(candidate()));
      outcome = "ready";
    } catch (const CancellationError&) {
      outcome = "cancelled";
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(worker->callsSince(before), c.workerCalls);
  }
}

// An initialize already under way when a shutdown comes is dropped. When the shutdown
// is the quit's, the activation was cancelled by it; any other shutdown's refusal stays
// what it is, for the lifecycle to judge.
TEST_F(LocalModelNativeRuntimeAdapterTest, AnInitializeOvertakenByTheQuitsShutdownIsCancelledAndByAnotherOneRefused) {
  struct Case {
    const char* name;
    bool forGood;
    const char* outcome;
  };
  for (const Case& c : {Case{"the quit's shutdown", true, "cancelled"},
                        Case{"another shutdown", false, "native shuttingDown"}}) {
    SCOPED_TRACE(c.name);
    auto worker = std::make_shared<EchoingWorker>();
    testing::RecordingHeartbeat heartbeat;
    auto draining = std::make_shared<OneShot<bool>>();
    NativeRuntimeCoordinator::Observers observers;
    // Resolves once the shutdown waits for the initialize in progress to drain.
    observers.onDrainWaitStarted = [draining] { draining->resolve(true); };
    NativeRuntimeCoordinator coordinator(worker, heartbeat, log_.logger(), TaskPool::shared(), observers);
    LocalModelNativeRuntimeAdapter adapter(coordinator, paths_, cache_, background_, log_.logger());
    // The worker's initialize blocks until the test releases it.
    auto held = worker->initializeScript.holds();
    const auto r = request();
    Task<std::string> activating(TaskPool::shared(), [&](std::stop_token) {
      try {
        adapter.activate({}, r);
        return std::string("ready");
      } catch (const CancellationError&) {
        return std::string("cancelled");
      } catch (const NativeRuntimeException& error) {
        return "native " + std::string(toString(error.error()));
      }
    });
    const ReleasedAtTheEnd release{*worker};
    // The shutdown below must arrive while the initialize is under way.
    held->waitUntilEntered();
    Task<void> stopping(TaskPool::shared(), [&](std::stop_token) {
      c.forGood ? coordinator.shutdownForGood({}) : coordinator.shutdown({});
    });
    draining->wait({});
    // Released only once the shutdown is waiting, so the ready health answers an initialize that
    // has already been overtaken.
    held->release(testing::readyHealth());
    // Only the quit's shutdown turns the refusal into a cancellation; any other shutdown leaves it
    // as a native shuttingDown.
    EXPECT_EQ(activating.get(), c.outcome);
    stopping.get();
    // The worker saw just the overtaken initialize and the shutdown; nothing was started after
    // them.
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"initialize", "shutdown"}));
  }
}

}  // namespace
}  // namespace murmurel
