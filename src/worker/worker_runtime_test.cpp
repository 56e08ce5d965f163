/*
 * Checks how WorkerRuntime loads, reconfigures, reloads and interacts with shutdown, using fake
 * speech and polish engines, and verifies the health each path reports and the log entries it
 * writes. A test builds a runtime in one of two ways: with engines handed in directly
 * (fixedPaths), or with configurable model paths whose engines come from a factory (configurable
 * with RecordingFactory). It then drives initialize, ensureWhisperLoaded, ensurePolishLoaded or
 * scheduleBackgroundPolishReload. Concurrency cases pause an engine load at a Gate so that another
 * call or a shutdown can land mid-load. WorkerRuntimeTestAccess reads and sets the runtime's
 * locked state directly.
 */
#include "worker/worker_runtime.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "testing/temp_home.h"
#include "worker/native_worker_support_logger.h"
#include "worker/standard_worker_engine_factory.h"
#include "worker/worker_test_engines.h"
#include "worker/worker_test_support.h"
#include "testing/test_files.h"

namespace murmurel {

// Stands in for the shutdown that the runtime's drain will run: it raises the same flag
// and sets the same health, so the loading paths can be tested against it.
class WorkerRuntimeTestAccess {
 public:
  // Takes the runtime's own mutex so that the flag and the health change together, as they would
  // inside the runtime's locked code. The health comes from shuttingDownHealthLocked;
  // InitializeDuringShutdownChangesNothing expects it to keep the loaded flags of the ready health
  // it replaces.
  static void beginShutdown(WorkerRuntime& runtime) {
    std::lock_guard lock(runtime.mutex_);
    runtime.isShuttingDown_ = true;
    runtime.currentHealth_ = runtime.shuttingDownHealthLocked();
  }
  // Keeps only the restart count from the current health and clears the handshake and both loaded
  // flags. The shutting-down flag stays raised, yet ShutDownRuntimeIsAdmittedAgain expects
  // initialize to load again from this state.
  static void finishShutdown(WorkerRuntime& runtime) {
    std::lock_guard lock(runtime.mutex_);
    runtime.isShuttingDown_ = true;
    runtime.currentHealth_ = NativeRuntimeHealth{NativeRuntimeState::shutdown, false, false,
                                                 runtime.currentHealth_.workerRestartCount, std::nullopt};
  }
  // A stored future is valid only while a shared initialize load is still held, so false means the
  // task slot was cleared.
  static bool hasInitializeTask(WorkerRuntime& runtime) {
    std::lock_guard lock(runtime.mutex_);
    return runtime.initializeTask_.valid();
  }
  // Valid only while a scheduled background polish reload is still stored in the runtime.
  static bool hasBackgroundReload(WorkerRuntime& runtime) {
    std::lock_guard lock(runtime.mutex_);
    return runtime.backgroundPolishReloadTask_.valid();
  }
  // True only while both the opened artifact descriptors and the active configuration are held;
  // refusals and a null configuration are expected to drop both.
  static bool holdsModelFiles(WorkerRuntime& runtime) {
    std::lock_guard lock(runtime.mutex_);
    return runtime.activeArtifactDescriptors_ != nullptr && runtime.activeConfiguration_.has_value();
  }
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using worker_testing::FakePolish;
using worker_testing::FakeWhisper;
using worker_testing::waitUntil;
using worker_testing::Gate;
using worker_testing::Journal;
using worker_testing::LoadOutcome;
using worker_testing::LogFile;
using worker_testing::ModelFiles;
using State = NativeRuntimeState;

// Only the three fields most cases compare; the restart count and handshake are checked separately
// where they matter.
struct Health {
  State state;
  bool whisperLoaded;
  bool polishAvailable;
};

void expectHealth(const NativeRuntimeHealth& health, Health expected) {
  // Streams the state name so that a mismatch shows which state actually came back.
  EXPECT_EQ(health.state, expected.state) << toString(health.state);
  EXPECT_EQ(health.whisperLoaded, expected.whisperLoaded);
  EXPECT_EQ(health.polishAvailable, expected.polishAvailable);
}

// Builds fresh test engines for every reconfiguration and remembers what it was given.
class RecordingFactory final : public WorkerEngineFactory {
 public:
  // Every fake it builds shares this journal, so events from successive builds land in one ordered
  // list; the polish binding test passes null, and then the fakes record nothing.
  explicit RecordingFactory(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // The configuration is recorded under the lock before anything else, so builds() counts calls
  // even when buildNone returns empty engines. The prepare hook runs on the fresh pair before the
  // runtime sees it, which lets a test plant a step inside their loads.
  WorkerEngines makeEngines(const WorkerEngineConfiguration& configuration) override {
    std::lock_guard lock(mutex_);
    configurations.push_back(configuration);
    if (buildNone) return {};
    auto whisper = std::make_shared<FakeWhisper>(journal_);
    auto polish = std::make_shared<FakePolish>(journal_);
    if (prepare) prepare(*whisper, *polish);
    whispers.push_back(whisper);
    polishes.push_back(polish);
    return WorkerEngines{whisper, polish};
  }

  // Counts calls to makeEngines rather than engines built, so calls made with buildNone set are
  // counted too.
  std::size_t builds() {
    std::lock_guard lock(mutex_);
    return configurations.size();
  }

  std::mutex mutex_;
  // Kept public so that tests can index what was built; index 0 is the first build, from the first
  // accepted configuration.
  std::vector<WorkerEngineConfiguration> configurations;
  std::vector<std::shared_ptr<FakeWhisper>> whispers;
  std::vector<std::shared_ptr<FakePolish>> polishes;
  // An empty function leaves the new engines as built.
  std::function<void(FakeWhisper&, FakePolish&)> prepare;
  // When true, makeEngines returns default WorkerEngines, which leaves both engine slots empty.
  bool buildNone = false;

 private:
  std::shared_ptr<Journal> journal_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  // The allowlist is a callable, so the runtime builds it on demand;
  // AllowlistThatCannotBeBuiltRefusesEverything swaps in one that throws.
  WorkerRuntimeOptions options() {
    WorkerRuntimeOptions o;
    o.allowlist = [] { return worker_testing::processAllowlist(); };
    o.initialHealth.workerRestartCount = 4;  // carried through every health unchanged
    return o;
  }

  // Engines are given directly and model paths are not configurable, so configurations passed to
  // initialize are never checked against files, as FixedPathsAnswerAHandshakeWithoutIdentities
  // shows.
  std::unique_ptr<WorkerRuntime> fixedPaths(std::shared_ptr<FakeWhisper> speech, std::shared_ptr<FakePolish> text) {
    return std::make_unique<WorkerRuntime>(
        WorkerRuntimeEngines{.whisper = std::move(speech), .polish = std::move(text)}, std::chrono::milliseconds(500),
        log.logger, worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), options());
  }

  // No engines are given: with configurableModelPaths set, the runtime obtains them from the
  // factory for each accepted configuration. A null factory is allowed and leaves both slots
  // empty.
  std::unique_ptr<WorkerRuntime> configurable(std::shared_ptr<WorkerEngineFactory> factory) {
    WorkerRuntimeOptions o = options();
    o.engineFactory = std::move(factory);
    return std::make_unique<WorkerRuntime>(WorkerRuntimeEngines{.configurableModelPaths = true},
                                           std::chrono::milliseconds(500), log.logger,
                                           worker_testing::kSystemClocks, TaskPool::shared(),
                                           FileSystem::standard(), std::move(o));
  }

  // The fixture's log; tests look up its entries by event name, and each entry reads like a JSON
  // object.
  LogFile log;
  // Shared by the fixture's two fakes so that their load and unload events interleave in one order
  // that tests can compare.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeWhisper> whisper = std::make_shared<FakeWhisper>(journal);
  std::shared_ptr<FakePolish> polish = std::make_shared<FakePolish>(journal);
};

// ---- Loading ----

TEST_F(RuntimeTest, LoadOutcomes) {
  // speechError is what the speech fake is scripted with; only the throwNative case sets it, and
  // its name then becomes the logged error code.
  struct Case {
    const char* name;
    std::optional<LoadOutcome> speech;  // absent: no speech engine
    NativeRuntimeError speechError;
    std::optional<LoadOutcome> text;  // absent: no polish engine
    Health health;
    const char* whisperFailureCode;  // nullptr: no whisper failure entry
    const char* polishFailureCode;   // nullptr: no polish failure entry
  };
  // Note the contrasts: any missing or failed speech engine fails the whole runtime, even with a
  // good polish engine. A polish throw degrades to degradedPolish and logs a failure, while polish
  // that merely stays cold leaves the runtime ready with polishAvailable false and logs nothing.
  const Case cases[] = {
      {"no engines", std::nullopt, {}, std::nullopt, {State::failed, false, false}, "whisperUnavailable", nullptr},
      {"no speech engine, polish engine", std::nullopt, {}, LoadOutcome::succeed, {State::failed, false, false},
       "whisperUnavailable", nullptr},
      {"speech only", LoadOutcome::succeed, {}, std::nullopt, {State::ready, true, false}, nullptr, nullptr},
      {"speech throws its own error", LoadOutcome::throwNative, NativeRuntimeError::invalidSamplePayload,
       LoadOutcome::succeed, {State::failed, false, false}, "invalidSamplePayload", nullptr},
      {"speech throws another error", LoadOutcome::throwOther, {}, LoadOutcome::succeed,
       {State::failed, false, false}, "runtime_error", nullptr},
      {"speech stays cold", LoadOutcome::stayCold, {}, LoadOutcome::succeed, {State::failed, false, false},
       "whisperUnavailable", nullptr},
      {"both load", LoadOutcome::succeed, {}, LoadOutcome::succeed, {State::ready, true, true}, nullptr, nullptr},
      {"polish throws", LoadOutcome::succeed, {}, LoadOutcome::throwNative, {State::degradedPolish, true, false},
       nullptr, "invalidPayload"},
      {"polish stays cold", LoadOutcome::succeed, {}, LoadOutcome::stayCold, {State::ready, true, false}, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case keeps the entry counts from adding up across cases.
    LogFile caseLog;
    // These fakes get no journal, because this test checks only load counts and log entries.
    auto speech = c.speech ? std::make_shared<FakeWhisper>() : nullptr;
    auto text = c.text ? std::make_shared<FakePolish>() : nullptr;
    if (speech) speech->script(*c.speech, c.speechError);
    if (text) text->script(*c.text);
    WorkerRuntime runtime(WorkerRuntimeEngines{.whisper = speech, .polish = text},
                          std::chrono::milliseconds(500), caseLog.logger,
                          worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), options());

    // Called without a configuration, so no case expects a handshake.
    const NativeRuntimeHealth health = runtime.initialize();
    expectHealth(health, c.health);
    EXPECT_EQ(health.workerRestartCount, 4);
    EXPECT_FALSE(health.handshake);
    // The returned health must equal what the runtime now stores, not just a computed value.
    EXPECT_EQ(runtime.currentHealth(), health);
    // Whatever the outcome, no native operation may stay counted after initialize returns.
    EXPECT_EQ(runtime.activeNativeOperationCount(), 0u);

    const auto whisperFailures = caseLog.entries("native_worker_whisper_initialization_failed");
    ASSERT_EQ(whisperFailures.size(), c.whisperFailureCode ? 1u : 0u);
    if (c.whisperFailureCode) {
      EXPECT_EQ(whisperFailures[0]["lvl"], "error");
      EXPECT_EQ(whisperFailures[0]["operation"], "initialize");
      EXPECT_EQ(whisperFailures[0]["error_code"], c.whisperFailureCode);
      // Whenever speech fails, polish must not have been loaded at all, which proves speech is
      // loaded first.
      if (text) {
        EXPECT_EQ(text->loadCalls, 0) << "polish loads only after speech";
      }
    }
    const auto polishFailures = caseLog.entries("native_worker_polish_initialization_failed");
    ASSERT_EQ(polishFailures.size(), c.polishFailureCode ? 1u : 0u);
    if (c.polishFailureCode) {
      EXPECT_EQ(polishFailures[0]["error_code"], c.polishFailureCode);
      EXPECT_EQ(polishFailures[0]["error_detail"], c.polishFailureCode);
      EXPECT_EQ(polishFailures[0]["fallback_reason"], "polishUnavailable");
      EXPECT_EQ(polishFailures[0]["operation"], "initialize");
    }
    // With fixed paths the polish path check is skipped, and the test expects one bypass entry
    // whenever polish was actually asked to load after speech.
    if (text && speech && text->loadCalls > 0) {
      const auto bypassed = caseLog.entries("native_worker_polish_path_validation_bypassed");
      ASSERT_EQ(bypassed.size(), 1u);
      EXPECT_EQ(bypassed[0]["fallback_reason"], "static_model_paths");
    }
  }
}

// The first caller parks inside the speech load at the gate; the second call must join that load
// rather than start its own.
TEST_F(RuntimeTest, ConcurrentInitializeCallsShareOneLoad) {
  auto gate = std::make_shared<Gate>();
  whisper->blockLoadsAt(gate);
  auto runtime = fixedPaths(whisper, polish);

  auto first = std::async(std::launch::async, [&] { return runtime->initialize(); });
  // Waiting for the first arrival ensures that the second call finds a load already in flight.
  gate->waitForArrivals(1);
  auto second = std::async(std::launch::async, [&] { return runtime->initialize(); });
  // Both calls counted as active before the gate opens shows that the second one is waiting on the
  // shared load rather than having returned early.
  ASSERT_TRUE(waitUntil([&] { return runtime->activeNativeOperationCount() == 2; }));
  gate->open();

  // Both futures resolve from the one load: each engine is loaded once and both callers get equal
  // health.
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(a, b);
  expectHealth(a, {State::ready, true, true});
  EXPECT_EQ(whisper->loadCalls, 1);
  EXPECT_EQ(polish->loadCalls, 1);
  // Once both have returned, no initialize task is left stored.
  EXPECT_FALSE(WorkerRuntimeTestAccess::hasInitializeTask(*runtime)) << "the creator clears the shared load";
  EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
}

// With both engines still loaded, a second initialize on a ready runtime returns identical health
// and touches neither engine, so the journal stays empty.
TEST_F(RuntimeTest, ReadyRuntimeAnswersWithoutTouchingTheEngines) {
  auto runtime = fixedPaths(whisper, polish);
  const auto loaded = runtime->initialize();
  journal->clear();
  EXPECT_EQ(runtime->initialize(), loaded);
  EXPECT_TRUE(journal->events().empty());

  // A polish engine that went cold behind the runtime's back takes the load path again.
  polish->loaded = false;
  // Only polish is marked cold, so the journal shows only polish.load: a warm speech engine is not
  // reloaded.
  expectHealth(runtime->initialize(), {State::ready, true, true});
  EXPECT_EQ(journal->events(), std::vector<std::string>{"polish.load"});

  // So does any state other than ready, and a failed load is tried again.
  polish->script(LoadOutcome::throwOther);
  polish->loaded = false;
  // A polish throw leaves speech loaded and the state degradedPolish; because that is not ready,
  // the next initialize retries the load and recovers to ready.
  expectHealth(runtime->initialize(), {State::degradedPolish, true, false});
  polish->script(LoadOutcome::succeed);
  expectHealth(runtime->initialize(), {State::ready, true, true});
}

// A fixed-path runtime given a configuration echoes its lifecycle and catalog fields plus the
// current worker build in the handshake, but reports no artifact identities because it opens no
// model files.
TEST_F(RuntimeTest, FixedPathsAnswerAHandshakeWithoutIdentities) {
  ModelFiles files;
  auto runtime = fixedPaths(whisper, polish);
  const auto health = runtime->initialize(files.configuration);
  expectHealth(health, {State::ready, true, true});
  ASSERT_TRUE(health.handshake);
  EXPECT_EQ(health.handshake->workerBuild, WorkerConfigurationAcceptance::currentBuild());
  EXPECT_EQ(health.handshake->lifecycleID, files.configuration.lifecycleID);
  EXPECT_EQ(health.handshake->lifecycleEpoch, files.configuration.lifecycleEpoch);
  EXPECT_EQ(health.handshake->catalogFingerprint, files.configuration.catalogFingerprint);
  EXPECT_FALSE(health.handshake->artifactIdentities);
  EXPECT_EQ(runtime->currentHealth(), health);

  // A configuration is never checked with fixed paths, and the handshake rides on
  // whatever the load left.
  auto cold = std::make_shared<FakeWhisper>();
  cold->script(LoadOutcome::throwOther);
  auto failing = fixedPaths(cold, nullptr);
  // A configurable runtime refuses a mismatched expectedWorkerBuild (see
  // RefusedOrUnverifiableConfigurationsLeaveNothingBehind); here it is ignored, and a handshake
  // comes back even though the load failed.
  NativeModelRuntimeConfiguration refusable = files.configuration;
  refusable.expectedWorkerBuild = "another build";
  const auto failed = failing->initialize(refusable);
  expectHealth(failed, {State::failed, false, false});
  ASSERT_TRUE(failed.handshake);
  EXPECT_EQ(failed.handshake->workerBuild, WorkerConfigurationAcceptance::currentBuild());
  // Both runtimes log to the fixture log, but only the first reached a polish load; the second has
  // no polish engine and its speech failed, so exactly one bypass entry is recorded.
  EXPECT_EQ(log.entries("native_worker_polish_path_validation_bypassed").size(), 1u);
}

// ---- Reconfiguration ----

TEST_F(RuntimeTest, ReconfigurationOpensTheFilesAndBuildsEnginesFromThem) {
  ModelFiles files;
  auto factory = std::make_shared<RecordingFactory>(journal);
  auto runtime = configurable(factory);
  // Counting descriptors before the first initialize lets the test measure the runtime's own:
  // three model files plus the allowed folder make four.
  const int descriptorsBefore = worker_testing::openDescriptorCount();

  const auto health = runtime->initialize(files.configuration);
  expectHealth(health, {State::ready, true, true});
  ASSERT_TRUE(health.handshake);
  EXPECT_EQ(health.handshake->artifactIdentities, files.configuration.artifactIdentities);
  EXPECT_EQ(health.handshake->appBuild, files.configuration.appBuild);
  // The three model files and the allowed folder they were opened from.
  EXPECT_EQ(worker_testing::openDescriptorCount(), descriptorsBefore + 4);

  ASSERT_EQ(factory->builds(), 1u);
  const WorkerEngineConfiguration& built = factory->configurations[0];
  // Speech and VAD reach the engines as /dev/fd/ paths that refer to the descriptors the runtime
  // opened. Polish gets its plain path instead, which is why its binding is validated both before
  // and after its load.
  EXPECT_TRUE(built.models.speechModelPath.starts_with("/dev/fd/"));
  EXPECT_TRUE(built.models.vadModelPath.starts_with("/dev/fd/"));
  EXPECT_EQ(built.models.polishModelPath, files.configuration.polishModelPath);
  EXPECT_EQ(built.models.artifactIdentities, files.configuration.artifactIdentities);

  const auto validations = log.entries("native_worker_polish_path_validation_succeeded");
  // Two successful validations, one on each side of the polish load, in that order.
  ASSERT_EQ(validations.size(), 2u);
  EXPECT_EQ(validations[0]["validation_stage"], "before_initialize");
  EXPECT_EQ(validations[1]["validation_stage"], "after_initialize");

  // The same configuration again: nothing is unloaded or rebuilt.
  journal->clear();
  const auto again = runtime->initialize(files.configuration);
  EXPECT_EQ(again, health);
  EXPECT_TRUE(journal->events().empty());
  EXPECT_EQ(factory->builds(), 1u);

  // One field changed: both engines are unloaded, polish first, before anything else.
  NativeModelRuntimeConfiguration next = files.configuration;
  // Changing only the epoch is enough for the configuration to count as new.
  next.lifecycleEpoch += 1;
  const auto changed = runtime->initialize(next);
  expectHealth(changed, {State::ready, true, true});
  EXPECT_EQ(changed.handshake->lifecycleEpoch, next.lifecycleEpoch);
  // The old pair unloads before the second build's fakes load; the two builds share the journal,
  // so all four events appear in one list.
  const std::vector<std::string> order{"polish.unload", "whisper.unload", "whisper.load", "polish.load"};
  EXPECT_EQ(journal->events(), order);
  EXPECT_EQ(factory->builds(), 2u);
  // Still four more than before: the first four descriptors were closed and four new ones opened.
  EXPECT_EQ(worker_testing::openDescriptorCount(), descriptorsBefore + 4) << "the earlier files were closed";

  // No configuration while one is active: everything is dropped and the answer is failed.
  const auto dropped = runtime->initialize(std::nullopt);
  expectHealth(dropped, {State::failed, false, false});
  EXPECT_FALSE(dropped.handshake);
  EXPECT_FALSE(WorkerRuntimeTestAccess::holdsModelFiles(*runtime));
  // All of the runtime's descriptors are closed, back to the starting count.
  EXPECT_EQ(worker_testing::openDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
}

// Each case first activates a good configuration and then tries a changed one. The test expects
// the runtime to drop the active configuration and its engines rather than keep them, and to build
// nothing new.
TEST_F(RuntimeTest, RefusedOrUnverifiableConfigurationsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(ModelFiles&, NativeModelRuntimeConfiguration&)> change;
  };
  const Case cases[] = {
      {"another worker build", [](ModelFiles&, auto& c) { c.expectedWorkerBuild = "other"; }},
      {"path outside the allowlist", [](ModelFiles&, auto& c) { c.vadModelPath = "/etc/hostname"; }},
      {"speech file replaced after measuring",
       [](ModelFiles& m, auto&) {
         // makeConfiguration has already measured the files; a new file with the same content is
         // then renamed over the speech model, so the content matches but the file is a different
         // one.
         testing::writeFile(m.blobFolder / "swap", "speech model");
         fs::rename(m.blobFolder / "swap", m.speech);
       }},
      {"polish file with a second link", [](ModelFiles& m, auto&) { fs::create_hard_link(m.polish, m.blobFolder / "twin"); }},
      {"blob folder swapped for a link",
       [](ModelFiles& m, auto&) {
         // The folder moves outside and a directory symlink takes its place, so the old paths
         // still resolve, but only through a link.
         fs::rename(m.blobFolder, m.home.path() / "outside");
         fs::create_directory_symlink(m.home.path() / "outside", m.blobFolder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFiles files;
    auto factory = std::make_shared<RecordingFactory>(journal);
    auto runtime = configurable(factory);
    // A good configuration first, so that the refusal has something to drop.
    expectHealth(runtime->initialize(files.configuration), {State::ready, true, true});
    // Includes the four descriptors held for the active configuration.
    const int descriptorsWhileActive = worker_testing::openDescriptorCount();

    // Measured from the files before the change runs; the epoch of 99 makes it differ from the
    // active configuration in every case.
    NativeModelRuntimeConfiguration next = files.makeConfiguration();
    next.lifecycleEpoch = 99;
    c.change(files, next);
    const auto health = runtime->initialize(next);
    expectHealth(health, {State::failed, false, false});
    EXPECT_EQ(health.workerRestartCount, 4);
    EXPECT_FALSE(health.handshake);
    // Refusal happens before building, so the factory still shows only its first build.
    EXPECT_EQ(factory->builds(), 1u);
    EXPECT_FALSE(WorkerRuntimeTestAccess::holdsModelFiles(*runtime));
    // The active configuration's four descriptors are closed, and the refused attempt leaves none
    // open.
    EXPECT_EQ(worker_testing::openDescriptorCount(), descriptorsWhileActive - 4);
    // The first and only pair each unloaded once, when the active configuration was dropped.
    EXPECT_EQ(factory->whispers[0]->unloadCalls, 1);
    EXPECT_EQ(factory->polishes[0]->unloadCalls, 1);
    EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
  }
}

TEST_F(RuntimeTest, AllowlistThatCannotBeBuiltRefusesEverything) {
  ModelFiles files;
  WorkerRuntimeOptions o = options();
  o.engineFactory = std::make_shared<RecordingFactory>(journal);
  // The allowlist builder throws; initialize must absorb that and report failure rather than let
  // the exception out.
  o.allowlist = []() -> WorkerModelPathAllowlist { throw std::runtime_error("no home folder"); };
  WorkerRuntime runtime(WorkerRuntimeEngines{.configurableModelPaths = true},
                        std::chrono::milliseconds(500), log.logger,
                        worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), o);
  const auto health = runtime.initialize(files.configuration);
  expectHealth(health, {State::failed, false, false});
  EXPECT_FALSE(health.handshake);
  EXPECT_FALSE(WorkerRuntimeTestAccess::holdsModelFiles(runtime));
}

TEST_F(RuntimeTest, ReconfiguredRuntimeWithoutEnginesHasFailed) {
  ModelFiles files;
  auto factory = std::make_shared<RecordingFactory>(journal);
  // With buildNone set, the configuration is accepted and its files are opened, but the runtime
  // receives no engines to load.
  factory->buildNone = true;
  auto runtime = configurable(factory);
  const auto health = runtime->initialize(files.configuration);
  expectHealth(health, {State::failed, false, false});
  // The handshake carries the artifact identities because the files were accepted, while the
  // health still fails with a whisperUnavailable entry.
  ASSERT_TRUE(health.handshake) << "the configuration was accepted; the handshake says what is open";
  EXPECT_EQ(health.handshake->artifactIdentities, files.configuration.artifactIdentities);
  const auto failures = log.entries("native_worker_whisper_initialization_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["error_code"], "whisperUnavailable");

  // Without a factory at all the slots stay empty too.
  auto bare = configurable(nullptr);
  expectHealth(bare->initialize(files.configuration), {State::failed, false, false});
}

// ---- Guarded polish start ----

TEST_F(RuntimeTest, PolishPathBindingIsCheckedAroundThePolishLoad) {
  struct Case {
    const char* name;
    // False runs the change while speech loads, before the first polish check; true runs it at the
    // start of the polish load, between the two checks.
    bool duringPolishLoad;  // otherwise before it (while speech loads)
    std::function<void(const ModelFiles&)> change;
    const char* stage;
    const char* detail;
  };
  const Case cases[] = {
      {"replaced before the load", false,
       [](const ModelFiles& m) {
         testing::writeFile(m.blobFolder / "swap", "polish model");
         fs::rename(m.blobFolder / "swap", m.polish);
       },
       "before_initialize", "path_identity_changed"},
      {"deleted during the load", true, [](const ModelFiles& m) { fs::remove(m.polish); }, "after_initialize",
       "path_unavailable"},
      {"replaced by a link during the load", true,
       [](const ModelFiles& m) {
         fs::rename(m.polish, m.blobFolder / "moved");
         fs::create_symlink(m.blobFolder / "moved", m.polish);
       },
       "after_initialize", "path_not_regular_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile caseLog;
    ModelFiles files;
    // Null journal: only load and unload counts and the log matter here.
    auto factory = std::make_shared<RecordingFactory>(nullptr);
    // Runs once per build; this test makes a single initialize call, so the change runs once.
    factory->prepare = [&](FakeWhisper& speech, FakePolish& text) {
      // runBeforeLoad hands over a stop_token, which this change ignores; files and c outlive the
      // runtime inside each iteration.
      auto change = [&files, &c](std::stop_token) { c.change(files); };
      if (c.duringPolishLoad) {
        text.runBeforeLoad(change);
      } else {
        speech.runBeforeLoad(change);
      }
    };
    WorkerRuntimeOptions o = options();
    o.engineFactory = factory;
    WorkerRuntime runtime(WorkerRuntimeEngines{.configurableModelPaths = true},
                          std::chrono::milliseconds(500), caseLog.logger,
                          worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), o);

    // Speech stays loaded, so a lost polish file only degrades the runtime.
    expectHealth(runtime.initialize(files.configuration), {State::degradedPolish, true, false});
    const auto& text = *factory->polishes[0];
    // A file replaced before the load stops polish from loading at all; losing it during the load
    // means the load happens and is then unloaded.
    EXPECT_EQ(text.loadCalls, c.duringPolishLoad ? 1 : 0);
    EXPECT_EQ(text.unloadCalls, c.duringPolishLoad ? 1 : 0) << "a load that lost its file is undone";
    const auto failed = caseLog.entries("native_worker_polish_path_validation_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["lvl"], "error");
    EXPECT_EQ(failed[0]["operation"], "initialize");
    EXPECT_EQ(failed[0]["validation_stage"], c.stage);
    EXPECT_EQ(failed[0]["error_detail"], c.detail);
    const auto initFailed = caseLog.entries("native_worker_polish_initialization_failed");
    ASSERT_EQ(initFailed.size(), 1u);
    // Every binding failure is reported as an invalidPayload polish initialization failure,
    // whichever detail the validation gave.
    EXPECT_EQ(initFailed[0]["error_code"], "invalidPayload");
  }
}

// ---- Shutdown interplay ----

TEST_F(RuntimeTest, InitializeDuringShutdownChangesNothing) {
  // Once shutdown has begun, initialize ignores the configuration it is given. It returns the
  // shutting-down health with the loaded flags of the ready state and no handshake, touches no
  // engine, and leaves the stored health unchanged.
  ModelFiles files;
  auto runtime = fixedPaths(whisper, polish);
  runtime->initialize();
  WorkerRuntimeTestAccess::beginShutdown(*runtime);
  journal->clear();
  const auto before = runtime->currentHealth();
  const auto health = runtime->initialize(files.configuration);
  expectHealth(health, {State::shuttingDown, true, true});
  EXPECT_FALSE(health.handshake);
  EXPECT_EQ(runtime->currentHealth(), before);
  EXPECT_TRUE(journal->events().empty());
  // New native operations are refused during shutdown and are not counted.
  EXPECT_FALSE(runtime->beginNativeOperation());
  EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
}

TEST_F(RuntimeTest, LoadFinishingAfterShutdownBeganLeavesTheShutdownHealth) {
  struct Case {
    const char* name;
    LoadOutcome speech;
  };
  // Whether the paused speech load then succeeds or throws, the result must be the shutting-down
  // health.
  for (const Case& c : {Case{"load succeeds", LoadOutcome::succeed}, Case{"load throws", LoadOutcome::throwOther}}) {
    SCOPED_TRACE(c.name);
    LogFile caseLog;
    auto speech = std::make_shared<FakeWhisper>();
    auto text = std::make_shared<FakePolish>();
    speech->script(c.speech);
    auto gate = std::make_shared<Gate>();
    speech->blockLoadsAt(gate);
    WorkerRuntime runtime(WorkerRuntimeEngines{.whisper = speech, .polish = text},
                          std::chrono::milliseconds(500), caseLog.logger,
                          worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), options());

    ModelFiles files;
    // Runs on another thread and parks inside the speech load at the gate.
    auto pending = std::async(std::launch::async, [&] { return runtime.initialize(files.configuration); });
    gate->waitForArrivals(1);
    WorkerRuntimeTestAccess::beginShutdown(runtime);
    // Captured right after shutdown begins, so the test can check that the finishing load does not
    // overwrite it.
    const auto shuttingDown = runtime.currentHealth();
    gate->open();
    const auto health = pending.get();
    EXPECT_EQ(health.state, State::shuttingDown);
    EXPECT_FALSE(health.handshake);
    EXPECT_EQ(runtime.currentHealth(), shuttingDown);
    EXPECT_EQ(text->loadCalls, 0);
    // A speech failure that ends after shutdown began is not logged as an initialization failure,
    // and polish is never started.
    EXPECT_TRUE(caseLog.entries("native_worker_whisper_initialization_failed").empty());
    EXPECT_EQ(runtime.activeNativeOperationCount(), 0u);
  }
}

TEST_F(RuntimeTest, ShutDownRuntimeIsAdmittedAgain) {
  auto runtime = fixedPaths(whisper, polish);
  runtime->initialize();
  WorkerRuntimeTestAccess::finishShutdown(*runtime);
  // Marking both engines cold forces the load path; loadCalls of 2 counts the first initialize
  // plus this one.
  whisper->loaded = false;
  polish->loaded = false;
  expectHealth(runtime->initialize(), {State::ready, true, true});
  EXPECT_EQ(whisper->loadCalls, 2);
  // After reloading, the runtime admits native operations again, even though finishShutdown left
  // the shutting-down flag raised.
  EXPECT_TRUE(runtime->beginNativeOperation());
}

// ---- Reloads ----

TEST_F(RuntimeTest, SpeechReload) {
  struct Case {
    const char* name;
    bool hasSpeech;
    LoadOutcome speech;
    std::optional<bool> polishWarm;  // absent: no polish engine
    Health health;
    std::optional<NativeRuntimeError> thrown;
    const char* failureCode;
  };
  // Runs on a runtime that was never initialized. Unlike initialize, a cold polish engine here
  // gives degradedPolish. Every failure surfaces as whisperUnavailable, while the log keeps the
  // engine's own code: throwNative with no error scripted logs invalidPayload. With no speech
  // engine the call throws without writing any reload or failure entry.
  const Case cases[] = {
      {"loads, polish warm", true, LoadOutcome::succeed, true, {State::ready, true, true}, std::nullopt, nullptr},
      {"loads, polish cold", true, LoadOutcome::succeed, false, {State::degradedPolish, true, false}, std::nullopt,
       nullptr},
      {"loads, no polish engine", true, LoadOutcome::succeed, std::nullopt, {State::ready, true, false}, std::nullopt,
       nullptr},
      {"throws another error", true, LoadOutcome::throwOther, true, {State::failed, false, false},
       NativeRuntimeError::whisperUnavailable, "runtime_error"},
      {"throws its own error", true, LoadOutcome::throwNative, true, {State::failed, false, false},
       NativeRuntimeError::whisperUnavailable, "invalidPayload"},
      {"stays cold", true, LoadOutcome::stayCold, true, {State::failed, false, false},
       NativeRuntimeError::whisperUnavailable, "whisperUnavailable"},
      {"no speech engine", false, LoadOutcome::succeed, true, {State::failed, false, false},
       NativeRuntimeError::whisperUnavailable, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile caseLog;
    auto speech = c.hasSpeech ? std::make_shared<FakeWhisper>() : nullptr;
    auto text = c.polishWarm ? std::make_shared<FakePolish>() : nullptr;
    if (speech) speech->script(c.speech);
    if (text) text->loaded = *c.polishWarm;
    WorkerRuntime runtime(WorkerRuntimeEngines{.whisper = speech, .polish = text},
                          std::chrono::milliseconds(500), caseLog.logger,
                          worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), options());

    std::optional<NativeRuntimeError> thrown;
    // Only NativeRuntimeException is caught; any other exception escapes and fails the test.
    try {
      runtime.ensureWhisperLoaded({}, "transcribe_final");
    } catch (const NativeRuntimeException& error) {
      thrown = error.error();
    }
    EXPECT_EQ(thrown, c.thrown);
    expectHealth(runtime.currentHealth(), c.health);
    EXPECT_EQ(runtime.currentHealth().workerRestartCount, 4);
    // A reload entry naming the operation and the cold_worker reason is expected only when a
    // speech engine exists to reload.
    const auto reloading = caseLog.entries("native_worker_whisper_reloading");
    ASSERT_EQ(reloading.size(), c.hasSpeech ? 1u : 0u);
    if (c.hasSpeech) {
      EXPECT_EQ(reloading[0]["operation"], "transcribe_final");
      EXPECT_EQ(reloading[0]["fallback_reason"], "cold_worker");
    }
    const auto failures = caseLog.entries("native_worker_whisper_initialization_failed");
    ASSERT_EQ(failures.size(), c.failureCode ? 1u : 0u);
    if (c.failureCode) {
      EXPECT_EQ(failures[0]["operation"], "transcribe_final");
      EXPECT_EQ(failures[0]["error_code"], c.failureCode);
    }
  }
}

TEST_F(RuntimeTest, WarmSpeechEngineIsNotReloaded) {
  auto runtime = fixedPaths(whisper, polish);
  // Initialized with a configuration, so the stored health holds a handshake that a warm
  // ensureWhisperLoaded must leave untouched.
  const auto loaded = runtime->initialize(ModelFiles().configuration);
  journal->clear();
  runtime->ensureWhisperLoaded({}, "transcribe_final");
  EXPECT_TRUE(journal->events().empty());
  EXPECT_EQ(runtime->currentHealth(), loaded) << "the handshake stays too";
  EXPECT_TRUE(log.entries("native_worker_whisper_reloading").empty());
}

TEST_F(RuntimeTest, ReloadInterruptedByShutdownThrowsShuttingDown) {
  // true pauses a speech reload, false a polish reload; either way, a shutdown begun mid-load
  // turns the result into a shuttingDown error and leaves the shutting-down health in place.
  for (const bool speechReload : {true, false}) {
    SCOPED_TRACE(speechReload ? "speech" : "polish");
    auto speech = std::make_shared<FakeWhisper>();
    auto text = std::make_shared<FakePolish>();
    // In the polish case speech is already warm, so only polish reloads.
    speech->loaded = !speechReload;
    auto gate = std::make_shared<Gate>();
    if (speechReload) {
      speech->script(LoadOutcome::throwOther);  // the engine's error is dropped
      speech->blockLoadsAt(gate);
    } else {
      // The polish load here succeeds once released, yet the test still expects shuttingDown to be
      // thrown.
      text->blockLoadsAt(gate);
    }
    auto runtime = fixedPaths(speech, text);
    auto pending = std::async(std::launch::async, [&] {
      if (speechReload) {
        runtime->ensureWhisperLoaded({}, "transcribe_final");
      } else {
        runtime->ensurePolishLoaded({}, "polish_background_reload");
      }
    });
    gate->waitForArrivals(1);
    WorkerRuntimeTestAccess::beginShutdown(*runtime);
    const auto shuttingDown = runtime->currentHealth();
    gate->open();
    try {
      pending.get();
      ADD_FAILURE() << "returned";
    } catch (const NativeRuntimeException& error) {
      EXPECT_EQ(error.error(), NativeRuntimeError::shuttingDown);
    }
    EXPECT_EQ(runtime->currentHealth(), shuttingDown);
  }
}

TEST_F(RuntimeTest, PolishReload) {
  struct Case {
    const char* name;
    bool hasPolish;
    bool polishWarm;
    LoadOutcome text;
    bool speechWarm;
    Health health;
    bool throws;
    const char* failureCode;
  };
  // With no polish engine the call throws polishUnavailable and the health is recomputed from
  // speech alone, ready or idle. A polish engine that is already warm is left alone. Failures here
  // log no error_detail, unlike the initialize path.
  const Case cases[] = {
      {"no polish engine, speech warm", false, false, LoadOutcome::succeed, true, {State::ready, true, false}, true,
       nullptr},
      {"no polish engine, speech cold", false, false, LoadOutcome::succeed, false, {State::idle, false, false}, true,
       nullptr},
      {"already warm", true, true, LoadOutcome::succeed, true, {State::ready, true, true}, false, nullptr},
      {"loads", true, false, LoadOutcome::succeed, true, {State::ready, true, true}, false, nullptr},
      {"throws", true, false, LoadOutcome::throwOther, true, {State::degradedPolish, true, false}, true,
       "runtime_error"},
      {"stays cold", true, false, LoadOutcome::stayCold, true, {State::degradedPolish, true, false}, true,
       "polishUnavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile caseLog;
    auto speech = std::make_shared<FakeWhisper>();
    speech->loaded = c.speechWarm;
    auto text = c.hasPolish ? std::make_shared<FakePolish>() : nullptr;
    if (text) {
      text->loaded = c.polishWarm;
      text->script(c.text);
    }
    WorkerRuntime runtime(WorkerRuntimeEngines{.whisper = speech, .polish = text},
                          std::chrono::milliseconds(500), caseLog.logger,
                          worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), options());

    bool threw = false;
    try {
      runtime.ensurePolishLoaded({}, "polish_background_reload");
    } catch (const NativeRuntimeException& error) {
      threw = true;
      EXPECT_EQ(error.error(), NativeRuntimeError::polishUnavailable);
    }
    EXPECT_EQ(threw, c.throws);
    expectHealth(runtime.currentHealth(), c.health);
    // A reload entry appears only when a polish engine exists and was cold.
    EXPECT_EQ(caseLog.entries("native_worker_polish_reloading").size(), c.hasPolish && !c.polishWarm ? 1u : 0u);
    const auto failures = caseLog.entries("native_worker_polish_initialization_failed");
    ASSERT_EQ(failures.size(), c.failureCode ? 1u : 0u);
    if (c.failureCode) {
      EXPECT_EQ(failures[0]["operation"], "polish_background_reload");
      EXPECT_EQ(failures[0]["error_code"], c.failureCode);
      EXPECT_EQ(failures[0]["fallback_reason"], "polishUnavailable");
      EXPECT_FALSE(failures[0].contains("error_detail"));
    }
  }
}

TEST_F(RuntimeTest, OneBackgroundPolishReloadAtATime) {
  ModelFiles files;
  // Polish stays cold at initialize, leaving ready with polishAvailable false and a handshake from
  // the configuration.
  polish->script(LoadOutcome::stayCold);
  auto runtime = fixedPaths(whisper, polish);
  const auto initialized = runtime->initialize(files.configuration);
  expectHealth(initialized, {State::ready, true, false});
  ASSERT_TRUE(initialized.handshake);

  auto gate = std::make_shared<Gate>();
  polish->blockLoadsAt(gate);
  polish->script(LoadOutcome::succeed);
  // The reload is paused at the gate and meanwhile counted as a native operation; a second request
  // made while it is pending starts no further load.
  runtime->scheduleBackgroundPolishReload("polish_background_reload");
  gate->waitForArrivals(1);
  EXPECT_EQ(runtime->activeNativeOperationCount(), 1u) << "shutdown would wait for the reload";
  runtime->scheduleBackgroundPolishReload("polish_background_reload");
  gate->open();
  // Both conditions together show that the reload finished, its task was cleared and its operation
  // released.
  ASSERT_TRUE(waitUntil([&] {
    return !WorkerRuntimeTestAccess::hasBackgroundReload(*runtime) && runtime->activeNativeOperationCount() == 0;
  }));
  // Two calls: one from initialize, plus a single reload for the two requests.
  EXPECT_EQ(polish->loadCalls, 2) << "one at initialize, one reload for two requests";
  const auto reloaded = runtime->currentHealth();
  expectHealth(reloaded, {State::ready, true, true});
  // The health written by the reload carries no handshake, although the one from initialize did.
  EXPECT_FALSE(reloaded.handshake);

  // A failed reload leaves its failure in the health and nothing running.
  polish->loaded = false;
  // A throwing load on the next reload leaves degradedPolish; the fixture log then holds just this
  // one failure entry.
  polish->script(LoadOutcome::throwOther);
  runtime->scheduleBackgroundPolishReload("polish_background_reload");
  ASSERT_TRUE(waitUntil([&] {
    return !WorkerRuntimeTestAccess::hasBackgroundReload(*runtime) && runtime->activeNativeOperationCount() == 0;
  }));
  expectHealth(runtime->currentHealth(), {State::degradedPolish, true, false});
  const auto failures = log.entries("native_worker_polish_initialization_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["operation"], "polish_background_reload");

  // None once shutdown has begun.
  WorkerRuntimeTestAccess::beginShutdown(*runtime);
  // Once shutdown has begun, scheduling does nothing: the count stays at three, from initialize,
  // the first reload and the failed one.
  runtime->scheduleBackgroundPolishReload("polish_background_reload");
  EXPECT_FALSE(WorkerRuntimeTestAccess::hasBackgroundReload(*runtime));
  EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
  EXPECT_EQ(polish->loadCalls, 3);
}

// ---- The engine factory ----

TEST_F(RuntimeTest, StandardFactoryBuildsOnlyTheEnginesThatExist) {
  WorkerEngineConfiguration configuration;
  configuration.models.polishModelPath = "/p";

  // With both builders null, neither engine is built and each absence is logged with an
  // unavailable reason.
  StandardWorkerEngineFactory none(log.logger, nullptr, nullptr);
  const WorkerEngines nothing = none.makeEngines(configuration);
  EXPECT_FALSE(nothing.whisper);
  EXPECT_FALSE(nothing.polish);
  const auto speechMissing = log.entries("native_worker_speech_engine_unavailable");
  ASSERT_EQ(speechMissing.size(), 1u);
  EXPECT_EQ(speechMissing[0]["fallback_reason"], "speech_engine_unavailable");
  const auto polishMissing = log.entries("native_worker_polish_runtime_unavailable");
  ASSERT_EQ(polishMissing.size(), 1u);
  EXPECT_EQ(polishMissing[0]["fallback_reason"], "polish_engine_unavailable");

  // Collects the configuration the speech builder receives, to show that it arrives unchanged.
  std::vector<WorkerEngineConfiguration> seen;
  StandardWorkerEngineFactory both(
      log.logger,
      [&](const WorkerEngineConfiguration& c) {
        seen.push_back(c);
        return std::make_shared<FakeWhisper>();
      },
      [](const WorkerEngineConfiguration&) { return std::make_shared<FakePolish>(); });
  const WorkerEngines built = both.makeEngines(configuration);
  EXPECT_TRUE(built.whisper);
  EXPECT_TRUE(built.polish);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].models.polishModelPath, "/p");

  // A builder that throws or builds nothing leaves its engine out and says why.
  StandardWorkerEngineFactory broken(
      log.logger, [](const WorkerEngineConfiguration&) { return std::shared_ptr<WorkerWhisperTranscribing>(); },
      [](const WorkerEngineConfiguration&) -> std::shared_ptr<WorkerPolishProcessing> {
        throw std::runtime_error("no such engine");
      });
  const WorkerEngines neither = broken.makeEngines(configuration);
  EXPECT_FALSE(neither.whisper);
  EXPECT_FALSE(neither.polish);
  const auto speechBroken = log.entries("native_worker_speech_engine_unavailable");
  // Two entries, because the first factory's entry is in the same shared log; only a thrown
  // exception adds an error_code.
  ASSERT_EQ(speechBroken.size(), 2u);
  EXPECT_EQ(speechBroken[1]["fallback_reason"], "speech_engine_not_built");
  EXPECT_FALSE(speechBroken[1].contains("error_code"));
  const auto polishBroken = log.entries("native_worker_polish_runtime_unavailable");
  ASSERT_EQ(polishBroken.size(), 2u);
  EXPECT_EQ(polishBroken[1]["fallback_reason"], "polish_engine_not_built");
  EXPECT_EQ(polishBroken[1]["error_code"], "runtime_error");
}

TEST_F(RuntimeTest, FactoryWithoutAPolishEngineLeavesPolishUnavailable) {
  ModelFiles files;
  // The factory has a speech builder but no polish builder.
  auto factory = std::make_shared<StandardWorkerEngineFactory>(
      log.logger, [](const WorkerEngineConfiguration&) { return std::make_shared<FakeWhisper>(); }, nullptr);
  WorkerRuntimeOptions o = options();
  o.engineFactory = factory;
  WorkerRuntime runtime(WorkerRuntimeEngines{.configurableModelPaths = true},
                        std::chrono::milliseconds(500), log.logger,
                        worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), o);
  const auto health = runtime.initialize(files.configuration);
  // Having no polish engine gives ready with polishAvailable false rather than degradedPolish,
  // with one runtime-unavailable entry.
  expectHealth(health, {State::ready, true, false});
  ASSERT_EQ(log.entries("native_worker_polish_runtime_unavailable").size(), 1u);
  EXPECT_EQ(log.entries("native_worker_polish_runtime_unavailable")[0]["fallback_reason"], "polish_engine_unavailable");
}

}  // namespace
}  // namespace murmurel
