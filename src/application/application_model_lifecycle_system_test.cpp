// The local models as the application installs and uses them: its own model lifecycle
// over an empty model store in a private home, the three model files fetched over HTTPS
// from a host on 127.0.0.1 (a certificate made for the run), verified, activated in the
// worker process with its deterministic engines, committed and proven; then a dictation
// along the whole road, the next launch, a worker that dies while idle, a quit during
// the downloads, and a damaged store set aside and installed again.

#include <X11/keysym.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/app_delegate.h"
#include "application/clean_exit_mark.h"
#include "application/setup_window_controller.h"
#include "application/test_support/dictation_road_rig.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "dictation/dictation_service.h"
#include "local_model/lifecycle/local_model_lifecycle_system.h"
#include "local_model/provisioning/local_model_uuid_text.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "platform/linux/linux_diagnostics.h"
#include "platform/linux/test_support/https_test_server.h"
#include "platform/linux/test_support/process_inspection.h"
#include "platform/linux/test_support/waitable_main_executor.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "session/app_state.h"
#include "session/history_manager.h"
#include "session/hotkey_manager.h"
#include "testing/forwarding_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace murmurel::application_model_lifecycle_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitableMainExecutor;
using State = LocalModelLifecycleState;

constexpr auto kPatience = 60s;  // only ever reached when the test fails

std::string peakText(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", peak);
  return text;
}

// The model host: the catalog's three files by their paths, 404 for anything else.
// Once told to hold its answers, each request waits for them to be let go.
class ModelHost {
 public:
  ModelHost()
      : authority_("Murmurel Model Host CA"),
        models_(testing::SyntheticModels::make()),
        server_(authority_.issue("DNS:models.test"), [this](const testing::HttpsTestServer::Request& request) {
          {
            std::unique_lock lock(mutex_);
            if (holding_) {
              ++held_;
              changed_.notify_all();
              changed_.wait(lock, [&] { return !holding_; });
            }
          }
          for (const auto& artifact : catalog_.artifacts) {
            if (artifact.sourceURL.ends_with(request.target)) {
              return testing::HttpsTestServer::Reply::respond(200, models_.contents.at(artifact.kind));
            }
          }
          return testing::HttpsTestServer::Reply::respond(404, "{}");
        }) {
    authority_.writeCertificate(folder_.path() / "ca.pem");
    catalog_ = models_.catalog;
    for (auto& artifact : catalog_.artifacts) {
      artifact.sourceURL = "https://models.test:" + std::to_string(server_.port()) + "/m/resolve/" + artifact.revision +
                           "/" + std::string(localModelArtifactKindKey(artifact.kind)) + ".bin";
    }
  }

  // The server's threads end only once their answers are let go.
  ~ModelHost() { letAnswersGo(); }

  const LocalModelPinnedCatalog& catalog() const { return catalog_; }

  void holdAnswers() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Waits until a request's answer is held; false after the patience.
  bool waitUntilAnAnswerIsHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return held_ > 0; });
  }
  void letAnswersGo() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }

  CurlModelFileDownloadProvider::Options downloads() const {
    CurlModelFileDownloadProvider::Options options;
    options.idleTimeout = 20s;
    options.caFile = folder_.path() / "ca.pem";
    options.resolve = {"models.test:" + std::to_string(server_.port()) + ":127.0.0.1"};
    options.useSystemResolver = false;
    return options;
  }

  // The paths asked for so far, in order.
  std::vector<std::string> requested() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.target);
    return targets;
  }

 private:
  testing::TempDir folder_;
  testing::TestCertificateAuthority authority_;
  testing::SyntheticModels models_;
  LocalModelPinnedCatalog catalog_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_ = 0;
  testing::HttpsTestServer server_;
};

// The real file system, except that once armed it holds the next replacement of the run
// record ("last_run.json") until the test lets it go, as a slow disk would.
class HeldRunRecordWrite final : public testing::ForwardingFileSystem {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Waits until a replacement of the run record is held; false after the patience.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    if (std::string_view(to) == CrashDiagnosticsService::kStateFileName) {
      std::unique_lock lock(mutex_);
      if (armed_ && !held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [&] { return released_; });
      }
    }
    return ForwardingFileSystem::renameAt2(fromDirFd, from, toDirFd, to, flags);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Entries below `root` with their type, mode, inode and size.
std::vector<std::string> treeListing(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    lines.push_back(fs::relative(entry.path(), root).string() + " " + std::to_string(status.st_mode) + " " +
                    std::to_string(status.st_ino) + " " + std::to_string(status.st_size));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ApplicationModelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << x_.failure();
    if (auto reason = testing::DictationRoadRig::unavailableReason()) GTEST_SKIP() << *reason;
    testing::DictationRoadRig::Options options;
    options.display = x_.display();
    options.main = &main_;
    options.modelCatalog = host_.catalog();
    options.modelDownloads = host_.downloads();
    options.afterModelFullHash = [hashes = hashes_] { ++*hashes; };
    options.fileSystem = &files_;
    rig_ = std::make_unique<testing::DictationRoadRig>(std::move(options));
  }

  LocalModelLifecycleSystem& lifecycle() { return *rig_->assembly().modelLifecycleSystem(); }
  fs::path appSupport() const { return rig_->environment().paths.appSupportFolder; }

  // Waits, running the main thread, until the application state shows `state`.
  bool showsState(State state) {
    return main_.runUntil([&] { return rig_->app().localModelLifecycleState() == state; });
  }

  // The user's install from the setup window, until the application can dictate.
  void install() {
    ASSERT_TRUE(showsState(State::needsInstall)) << rig_->logText();
    EXPECT_FALSE(rig_->app().isServiceReady());
    rig_->assembly().takeModelPrimaryAction();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().isServiceReady(); })) << rig_->logText();
    rig_->assembly().waitForModelActions();
    EXPECT_EQ(lifecycle().cachedSnapshot().state, State::ready);
  }

  // Holds the hotkey while the speech is fed in and lets it go; waits for the text.
  void dictate() {
    const std::size_t before = rig_->assembly().history().getEntries().size();
    rig_->typist().press(XK_Super_L);
    rig_->typist().sync();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().isHoldPending(); })) << rig_->logText();
    rig_->letHoldCount();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::recording(); })) << rig_->logText();
    testing::PulseTestServer::feed(rig_->source(), rig_->speech());
    const auto fed = static_cast<std::int64_t>(rig_->speech().size());
    ASSERT_TRUE(main_.runUntil([&] { return rig_->capture().recordedSampleCount() >= fed; }));
    rig_->typist().release(XK_Super_L);
    rig_->typist().sync();
    ASSERT_TRUE(main_.runUntil([&] {
      return rig_->ownClipboard().plainText().value_or("").find(polished()) != std::string::npos;
    })) << describe(rig_->app().state())
        << "\n"
        << rig_->logText();
    rig_->letRestoreDelayPass();
    ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::idle(); })) << rig_->logText();
    rig_->assembly().waitForHistoryWrites();
    const auto entries = rig_->assembly().history().getEntries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.text == polished(); }));
  }

  std::string polished() const {
    const std::string heard =
        "heard " + std::to_string(rig_->speech().size()) + " samples peaking at " + peakText(rig_->speech());
    return "H" + heard.substr(1) + ".";
  }

  // The worker processes this test started.
  static std::vector<pid_t> workers() {
    std::vector<pid_t> found;
    for (const pid_t pid : testing::childProcesses()) {
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && fs::equivalent(exe, MURMUREL_DETERMINISTIC_WORKER, error)) found.push_back(pid);
    }
    return found;
  }

  static std::string processList() {
    std::string text;
    for (const pid_t pid : testing::childProcesses()) {
      std::error_code error;
      text += std::to_string(pid) + " " + fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() + "\n";
    }
    return text;
  }

  HeldRunRecordWrite files_;
  testing::PrivateXServer x_;
  WaitableMainExecutor main_{kPatience};
  ModelHost host_;
  std::shared_ptr<std::atomic<int>> hashes_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<testing::DictationRoadRig> rig_;
};

TEST_F(ApplicationModelLifecycleTest, TheModelsAreDownloadedVerifiedAndProvenAndTheNextLaunchTrustsTheProof) {
  ASSERT_TRUE(rig_->start());
  install();
  const auto requested = host_.requested();
  EXPECT_EQ(requested.size(), 3u) << "one request per model file";
  for (const char* key : {"/speech.bin", "/vad.bin", "/polish.bin"}) {
    EXPECT_EQ(std::count_if(requested.begin(), requested.end(), [&](const std::string& t) { return t.ends_with(key); }),
              1)
        << key;
  }
  EXPECT_EQ(lifecycle().cachedComponentsMode(), LocalModelLifecycleBootstrapMode::writable);
  EXPECT_TRUE(fs::is_directory(appSupport() / "LocalModelsV1" / "blobs"));
  EXPECT_GT(rig_->logCount("local_model_download_progress_started"), 0u);
  dictate();

  // The next launch checks the installed set read-only and trusts the recorded proof:
  // nothing is hashed, downloaded or written in the store.
  EXPECT_GT(hashes_->load(), 0) << "the install verifies the files it fetched";
  const auto before = treeListing(appSupport() / "LocalModelsV1");
  hashes_->store(0);
  // A download killed in this run left its file; the next launch removes it.
  const fs::path leftover = appSupport() / "ModelDownloads" / ("murmurel-model-download-" + lowercaseUuidText(Uuid::random()));
  testing::writeFile(leftover, "the first half of a model", 0600);
  ASSERT_TRUE(rig_->relaunch());
  EXPECT_FALSE(fs::exists(leftover));
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().isServiceReady(); })) << rig_->logText();
  EXPECT_EQ(lifecycle().cachedSnapshot().state, State::ready);
  EXPECT_EQ(lifecycle().cachedComponentsMode(), LocalModelLifecycleBootstrapMode::readOnly);
  EXPECT_EQ(hashes_->load(), 0) << "the launch hashed a model file";
  EXPECT_EQ(host_.requested().size(), 3u);
  EXPECT_EQ(treeListing(appSupport() / "LocalModelsV1"), before);
  dictate();
}

TEST_F(ApplicationModelLifecycleTest, AWorkerThatDiedWhileIdleIsReplacedAndTheModelsStayReady) {
  ASSERT_TRUE(rig_->start());
  install();
  dictate();
  const auto running = workers();
  ASSERT_EQ(running.size(), 1u) << processList();
  ASSERT_EQ(::kill(running[0], SIGKILL), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return workers().empty(); }));

  dictate();
  EXPECT_EQ(lifecycle().cachedSnapshot().state, State::ready);
  EXPECT_TRUE(rig_->app().isServiceReady());
  EXPECT_EQ(workers().size(), 1u) << "a fresh worker with the same models";
}

// The next launch is still to activate the installed models when the quit begins, and
// the quit's first steps take long (its write of the run record is held, as on a slow
// disk): the launch's activation then comes after the quit's first step and is refused
// at once, so no runtime is initialized, no worker process starts, and the quit's
// shutdown has none to wait for or stop. Nothing of it is logged as a fault.
TEST_F(ApplicationModelLifecycleTest, AnActivationThatComesOnceTheQuitHasBegunStartsNoWorker) {
  ASSERT_TRUE(rig_->start());
  install();
  rig_->reassemble();
  ASSERT_TRUE(testing::waitUntil([&] { return workers().empty(); })) << processList();
  ApplicationAssembly& assembly = rig_->assembly();
  Logger& logger = rig_->environment().logger;
  LoggingSetupWindowController setupWindow(logger);
  CleanExitMark cleanExit(assembly.diagnostics().heartbeat(), logger);
  std::unique_ptr<AppDelegate> delegate = assembly.makeAppDelegate({&setupWindow, nullptr, {}, &cleanExit});
  assembly.diagnostics().heartbeat().startRun();
  const std::size_t initializedBefore = rig_->logCount("native_runtime_initializing");
  const std::size_t startedBefore = rig_->logCount("native_worker_process_started");
  const std::size_t linesBefore = testing::readLines(rig_->environment().paths.supportLogFolder / "app.log").size();

  files_.arm();
  std::thread quitting([&] { delegate->applicationWillTerminate(); });
  const bool held = files_.waitUntilHeld();
  std::atomic<bool> validated = false;
  std::thread launching;
  if (held) {
    // The launch's start-up validation, as the delegate runs it on its background. A
    // start it began would wait for the heartbeat, whose queue the held write holds up:
    // the runtime's state shows it.
    launching = std::thread([&] {
      assembly.dictation().initialize({});
      validated = true;
    });
    EXPECT_TRUE(testing::waitUntil(
        [&] { return validated || assembly.nativeRuntime().state() != NativeRuntimeState::idle; }, kPatience));
    EXPECT_TRUE(validated) << "the activation began a start once the quit had begun: "
                           << toString(assembly.nativeRuntime().state());
    EXPECT_TRUE(workers().empty()) << processList();
  }
  files_.release();
  if (launching.joinable()) launching.join();
  quitting.join();
  ASSERT_TRUE(held) << "the quit never wrote the run record";

  EXPECT_EQ(rig_->logCount("native_runtime_initializing"), initializedBefore) << rig_->logText();
  EXPECT_EQ(rig_->logCount("native_worker_process_started"), startedBefore) << rig_->logText();
  EXPECT_EQ(rig_->logCount("local_model_lifecycle_stopped_by_quit"), 1u) << rig_->logText();
  EXPECT_TRUE(workers().empty()) << processList();
  EXPECT_FALSE(assembly.dictation().isReady());
  const std::vector<std::string> lines = testing::readLines(rig_->environment().paths.supportLogFolder / "app.log");
  bool shutDown = false;
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    const auto entry = nlohmann::json::parse(lines[i]);
    const std::string level = entry.value("lvl", "");
    EXPECT_TRUE(level != "warn" && level != "error") << lines[i];
    if (entry.value("msg", "") == "native_runtime_shutdown_complete") {
      shutDown = true;
      EXPECT_EQ(entry.value("worker_running", true), false) << lines[i];
    }
  }
  EXPECT_TRUE(shutDown) << rig_->logText();
  delegate.reset();
}

// The quit while the install downloads the models (the host has not answered yet): each
// download is logged as stopped and the install as stopped by the quit, both at info, and
// nothing from the quit on at warn or error.
TEST_F(ApplicationModelLifecycleTest, DownloadsTheQuitStopsAreLoggedAsStoppedNotAsFailures) {
  ASSERT_TRUE(rig_->start());
  ASSERT_TRUE(showsState(State::needsInstall)) << rig_->logText();
  host_.holdAnswers();
  rig_->assembly().takeModelPrimaryAction();
  ASSERT_TRUE(host_.waitUntilAnAnswerIsHeld()) << rig_->logText();
  ApplicationAssembly& assembly = rig_->assembly();
  Logger& logger = rig_->environment().logger;
  LoggingSetupWindowController setupWindow(logger);
  CleanExitMark cleanExit(assembly.diagnostics().heartbeat(), logger);
  std::unique_ptr<AppDelegate> delegate = assembly.makeAppDelegate({&setupWindow, nullptr, {}, &cleanExit});
  const fs::path logFile = rig_->environment().paths.supportLogFolder / "app.log";
  logger.flush();
  const std::size_t linesBefore = testing::readLines(logFile).size();

  // The quit as the application runs it: its steps, then the assembly's end, which ends
  // the install.
  delegate->applicationWillTerminate();
  delegate.reset();
  rig_->stop();

  const std::size_t started = rig_->logCount("model_file_download_started");
  EXPECT_GE(started, 1u);
  EXPECT_EQ(rig_->logCount("model_file_download_stopped"), started) << rig_->logText();
  EXPECT_EQ(rig_->logCount("local_model_lifecycle_stopped_by_quit"), 1u) << rig_->logText();
  const std::vector<std::string> lines = testing::readLines(logFile);
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    const auto entry = nlohmann::json::parse(lines[i]);
    const std::string level = entry.value("lvl", "");
    EXPECT_TRUE(level != "warn" && level != "error") << lines[i];
    if (entry.value("msg", "") == "model_file_download_stopped") {
      EXPECT_EQ(level, "info") << lines[i];
    }
  }
}

TEST_F(ApplicationModelLifecycleTest, ADamagedStoreIsSetAsideAndTheModelsAreInstalledAgain) {
  ASSERT_TRUE(rig_->start());
  install();
  // Someone made the store writable by the group: it can no longer be trusted.
  fs::permissions(appSupport() / "LocalModelsV1", fs::perms::group_write, fs::perm_options::add);
  ASSERT_TRUE(rig_->relaunch());
  ASSERT_TRUE(showsState(State::blocked)) << rig_->logText();
  ASSERT_EQ(rig_->app().localModelPrimaryAction(), LocalModelLifecycleActionKind::recoverStorage);

  rig_->assembly().takeModelPrimaryAction();
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().isServiceReady(); })) << rig_->logText();
  rig_->assembly().waitForModelActions();

  std::vector<fs::path> quarantined;
  for (const auto& entry : fs::directory_iterator(appSupport())) {
    if (entry.path().filename().string().starts_with("LocalModelsV1.quarantine-")) quarantined.push_back(entry.path());
  }
  ASSERT_EQ(quarantined.size(), 1u) << "the damaged store is kept aside, not deleted";
  EXPECT_TRUE(fs::is_directory(quarantined[0] / "blobs"));
  EXPECT_TRUE(fs::is_directory(appSupport() / "LocalModelsV1" / "blobs"));
  EXPECT_EQ(host_.requested().size(), 6u) << "installed again from the host";
  for (const char* event : {"local_model_storage_recovery_started", "local_model_storage_recovery_quarantined",
                            "local_model_storage_recovery_finished"}) {
    EXPECT_EQ(rig_->logCount(event), 1u) << event;
  }
  EXPECT_NE(rig_->logText().find("\"result_state\":\"ready\""), std::string::npos);
  dictate();
}

}  // namespace
}  // namespace murmurel::application_model_lifecycle_test
