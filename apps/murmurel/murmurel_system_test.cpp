// Murmurel as a person starts it, on the private desktop of scripts/with-desktop (with
// its tray): the application's own composition root in its test build (a model catalog
// of generated files served over HTTPS from 127.0.0.1, the worker with deterministic
// engines, a setup window that walks its pages as a user would), in a home folder of
// its own. Launched, it installs the models, shows ready in the tray, records while the
// hotkey is held (speech fed into the desktop's pipe source), pastes into another
// application's field with the user's clipboard back and the history written, and ends
// on SIGTERM with the run marked clean and no process left.

#include <X11/keysym.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/test_support/https_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/test_support/x11_window_probe.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/testdata.h"
#include "testing/wait_until.h"
#include "ui/test_support/desktop_delivery_rig.h"
#include "worker/engines/vad_test_audio.h"

extern char** environ;

namespace murmurel::app_system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kPatience = 90s;  // only ever reached when the test fails

// The model host: the catalog's three files by their paths, 404 for anything else.
class ModelHost {
 public:
  ModelHost()
      : authority_("Murmurel Model Host CA"),
        models_(testing::SyntheticModels::make()),
        paths_(pathsOf(models_)),
        server_(authority_.issue("DNS:models.test"), [this](const testing::HttpsTestServer::Request& request) {
          for (const auto& [path, kind] : paths_) {
            if (request.target == path) return testing::HttpsTestServer::Reply::respond(200, models_.contents.at(kind));
          }
          return testing::HttpsTestServer::Reply::respond(404, "{}");
        }) {}

  // The test build's configuration: the catalog, the authority and the host's address.
  void writeConfiguration(const fs::path& folder) {
    authority_.writeCertificate(folder / "ca.pem");
    json artifacts = json::array();
    for (const auto& artifact : models_.catalog.artifacts) {
      const std::string path = pathOf(artifact);
      artifacts.push_back({{"kind", localModelArtifactKindKey(artifact.kind)},
                           {"revision", artifact.revision},
                           {"sourceURL", "https://models.test:" + std::to_string(server_.port()) + path},
                           {"byteCount", artifact.byteCount},
                           {"sha256", artifact.sha256}});
    }
    json configuration{{"artifacts", artifacts},
                       {"caFile", (folder / "ca.pem").string()},
                       {"resolve", {"models.test:" + std::to_string(server_.port()) + ":127.0.0.1"}}};
    testing::writeFile(folder / "test-build.json", configuration.dump());
  }

  std::size_t requestCount() const { return server_.requests().size(); }

 private:
  // Where the host serves a file. The table is made before the server's threads start
  // and never changes, so they read it without a lock.
  static std::string pathOf(const LocalModelPinnedArtifact& artifact) {
    return "/m/resolve/" + artifact.revision + "/" + std::string(localModelArtifactKindKey(artifact.kind)) + ".bin";
  }
  static std::map<std::string, LocalModelArtifactKind> pathsOf(const testing::SyntheticModels& models) {
    std::map<std::string, LocalModelArtifactKind> paths;
    for (const auto& artifact : models.catalog.artifacts) paths.emplace(pathOf(artifact), artifact.kind);
    return paths;
  }

  testing::TestCertificateAuthority authority_;
  testing::SyntheticModels models_;
  const std::map<std::string, LocalModelArtifactKind> paths_;
  testing::HttpsTestServer server_;
};

// One Murmurel process with a home and a runtime folder of its own.
class Murmurel {
 public:
  Murmurel(const fs::path& root, const fs::path& configuration, std::map<std::string, std::string> overrides = {})
      : home_(root / "home") {
    fs::create_directories(home_);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      variables.erase(name);
    }
    variables["HOME"] = home_.string();
    variables["XDG_RUNTIME_DIR"] = (root / "run").string();
    variables["MURMUREL_TEST_BUILD"] = configuration.string();
    for (auto& [name, value] : overrides) variables[name] = value;
    for (const auto& [name, value] : variables) environment_.push_back(name + "=" + value);
    for (auto& entry : environment_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }

  void start() { process_.emplace(std::vector<std::string>{MURMUREL_TEST_BUILD_APP}, pointers_.data()); }
  testing::ChildProcess& process() { return *process_; }
  const fs::path& home() const { return home_; }
  fs::path logFile() const { return home_ / ".local/state/MURMUREL/app.log"; }
  fs::path dataFolder() const { return home_ / ".local/share/MURMUREL"; }

  std::vector<json> log() const {
    std::vector<json> entries;
    std::ifstream in(logFile());
    std::string line;
    while (std::getline(in, line)) {
      try {
        entries.push_back(json::parse(line));
      } catch (const json::exception&) {
        // a line still being written
      }
    }
    return entries;
  }
  std::vector<json> entries(const std::string& message) const {
    std::vector<json> matching;
    for (auto& entry : log()) {
      if (entry.value("msg", "") == message) matching.push_back(std::move(entry));
    }
    return matching;
  }
  std::string logText() const { return fs::exists(logFile()) ? testing::readFile(logFile()) : ""; }

  // The processes this one started (the worker).
  std::vector<pid_t> children() const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == process_->pid()) pids.push_back(std::stoi(name));
    }
    return pids;
  }

 private:
  fs::path home_;
  std::vector<std::string> environment_;
  std::vector<char*> pointers_;
  std::optional<testing::ChildProcess> process_;
};

bool processExists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

// Windows the tray holds: children of trayer's panel.
std::size_t trayIconCount() {
  testing::ChildProcess tree({"xwininfo", "-root", "-tree"});
  const std::string output = tree.readUntil();
  tree.wait();
  const auto panel = output.find("(\"panel\" \"trayer\")");
  if (panel == std::string::npos) return 0;
  const auto children = output.find("child", panel);
  const auto nextLine = output.find('\n', panel);
  if (children == std::string::npos || children > output.find('\n', nextLine + 1)) return 0;
  return static_cast<std::size_t>(std::atoi(output.c_str() + output.rfind('\n', children) + 1));
}

// The speech sample at the pipe source's rate, as float32 bytes.
std::string speechAt(int rate, const std::vector<float>& samples16k) {
  const int factor = rate / 16000;
  std::string bytes;
  bytes.reserve(samples16k.size() * factor * sizeof(float));
  for (float sample : samples16k) {
    for (int i = 0; i < factor; ++i) bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
  return bytes;
}

using Rect = testing::X11WindowProbe::Rect;

std::string text(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// The mapped window of another process named `name`, once it has kept its place for
// half a second (its content loads and lays itself out after it maps): its place with
// the window manager's frame. None when it never shows.
std::optional<Rect> settledWindow(testing::X11WindowProbe& probe, const std::string& name) {
  std::optional<Rect> last;
  auto since = std::chrono::steady_clock::now();
  const bool settled = testing::waitUntil(
      [&] {
        std::optional<Rect> now;
        for (unsigned long window : probe.findClients(name)) {
          if (probe.isViewable(window)) now = probe.frameGeometry(window);
        }
        if (!now || now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since >= 500ms;
      },
      kPatience);
  return settled ? last : std::nullopt;
}

void saveScreenshot(const std::string& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  fs::create_directories(MURMUREL_SCREENSHOT_DIR);
  screen->grabWindow(0).save(QString::fromStdString(std::string(MURMUREL_SCREENSHOT_DIR) + "/" + name));
}

class MurmurelSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::DesktopDeliveryRig::unavailableReason()) GTEST_SKIP() << *reason;
    if (std::getenv("MURMUREL_TEST_PIPE_SOURCE") == nullptr) GTEST_SKIP() << "needs scripts/with-desktop's pipe source";
    if (!testing::testdataFile("jfk.wav")) GTEST_SKIP() << "jfk.wav not found under MURMUREL_TESTDATA_DIR";
    desktop_ = std::make_unique<testing::DesktopDeliveryRig>(testing::DesktopDeliveryRig::Options{&log_.logger(), &main_});
    host_.writeConfiguration(root_.path());
  }
  void TearDown() override {
    if (desktop_) desktop_->stop();
  }

  fs::path configuration() const { return root_.path() / "test-build.json"; }
  bool waitFor(const std::function<bool()>& condition) { return main_.runUntil(condition); }

  testing::TempDir root_;
  testing::TestLog log_;
  testing::QtMainExecutor main_;
  ModelHost host_;
  std::unique_ptr<testing::DesktopDeliveryRig> desktop_;
};

TEST_F(MurmurelSystemTest, LaunchInstallDictateIntoAnotherApplicationAndQuitOnSigterm) {
  // The user's clipboard, and the field they dictate into.
  auto userCopy = desktop_->xclipCopy("the user's clipboard");
  ASSERT_TRUE(waitFor([&] { return desktop_->xclipRead("UTF8_STRING") == "the user's clipboard"; }));
  auto field = desktop_->startTextField({"--text", "Notes:"});
  ASSERT_TRUE(field->said("ready")) << field->output();
  const std::size_t traysBefore = trayIconCount();

  Murmurel app(root_.path(), configuration());
  app.start();
  // Installed, started, listening.
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("HotkeyManager started successfully").empty(); }, kPatience))
      << app.logText();
  EXPECT_GE(host_.requestCount(), 3u);
  std::vector<std::string> pages;
  for (const auto& entry : app.entries("Setup window page requested")) pages.push_back(entry["page"]);
  EXPECT_EQ(pages, std::vector<std::string>{"modelDownload"});
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience));
  const json ready = app.entries("Native runtime ready").front();
  EXPECT_EQ(ready["whisper_loaded"], true) << ready.dump();
  const auto icons = app.entries("Tray icon changed");
  ASSERT_FALSE(icons.empty());
  EXPECT_EQ(icons.back()["icon"], "audio-input-microphone-symbolic");
  EXPECT_TRUE(waitFor([&] { return trayIconCount() > traysBefore; }));
  saveScreenshot("murmurel_tray_ready.png");

  // The hotkey the first launch chose for this keyboard.
  const json defaults = json::parse(testing::readFile(app.home() / ".config/MURMUREL/defaults.json"));
  const std::string modifier = defaults.value("hotkeyModifier", "fn");
  const unsigned long key = modifier == "fn" ? XK_Super_L : modifier == "option" ? XK_Alt_L : XK_Control_L;
  ASSERT_TRUE(waitFor([&] {
    const auto focused = desktop_->accessibility().focusedTextField();
    return focused && focused->processId() == field->pid();
  }));
  testing::XTestTypist& typist = desktop_->typist();
  typist.press(key);
  typist.sync();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Recording started").empty(); }, kPatience))
      << app.logText();
  {
    const std::vector<float> speech = testing::readPcm16MonoWav(*testing::testdataFile("jfk.wav"));
    std::ofstream pipe(std::getenv("MURMUREL_TEST_PIPE_SOURCE"), std::ios::binary);
    const int rate = std::atoi(std::getenv("MURMUREL_TEST_PIPE_SOURCE_RATE"));
    const std::string bytes = speechAt(rate, speech);
    pipe.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Silence behind it pushes the speech through the pipe's buffer.
    const std::string silence(static_cast<std::size_t>(rate) * sizeof(float), '\0');
    pipe.write(silence.data(), static_cast<std::streamsize>(silence.size()));
  }
  typist.release(key);
  typist.sync();

  ASSERT_TRUE(waitFor([&] { return field->lastText().value_or("").starts_with("Notes: Heard "); }))
      << field->output() << app.logText();
  ASSERT_TRUE(waitFor([&] { return desktop_->xclipRead("UTF8_STRING") == "the user's clipboard"; }))
      << app.logText();
  const fs::path historyFile = app.dataFolder() / "history.json";
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(historyFile); }, kPatience));
  const json history = json::parse(testing::readFile(historyFile));
  ASSERT_EQ(history["entries"].size(), 1u) << history.dump();
  EXPECT_EQ(field->lastText(), "Notes: " + history["entries"][0]["text"].get<std::string>());
  saveScreenshot("murmurel_after_dictation.png");

  // SIGTERM: the ordinary quit, bounded, the run marked clean, nothing left behind.
  const std::vector<pid_t> workers = app.children();
  EXPECT_FALSE(workers.empty());
  const auto quitStarted = std::chrono::steady_clock::now();
  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  const auto quitTook = std::chrono::steady_clock::now() - quitStarted;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(quitTook, 5s);
  const auto marked = app.entries("run_marked_clean_exit");
  ASSERT_EQ(marked.size(), 1u) << app.logText();
  EXPECT_EQ(marked[0]["shutdown_completed"], true);
  EXPECT_TRUE(app.entries("native_runtime_shutdown_timeout").empty());
  const json lastRun = json::parse(testing::readFile(app.dataFolder() / "last_run.json"));
  EXPECT_EQ(lastRun["cleanExit"], true);
  for (pid_t worker : workers) EXPECT_FALSE(processExists(worker)) << worker;
  EXPECT_TRUE(waitFor([&] { return trayIconCount() == traysBefore; }));
}

TEST_F(MurmurelSystemTest, ASecondStartTellsTheUserAndLeavesTheFirstAlone) {
  Murmurel first(root_.path(), configuration());
  first.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !first.entries("Application launched").empty(); }, kPatience));

  // Ready, in the tray: the window the second start opens is the tray's.
  ASSERT_TRUE(testing::waitUntil([&] { return !first.entries("HotkeyManager started successfully").empty(); },
                                 kPatience))
      << first.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return trayIconCount() > 0; }, kPatience));

  Murmurel second(root_.path(), configuration());
  second.start();
  const int status = second.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !first.entries("Another start asked to show the running application").empty(); }, kPatience));
  EXPECT_EQ(first.entries("Application launched").size(), 1u);  // the second never launched
  EXPECT_TRUE(processExists(first.process().pid()));

  // The tray window, beside the tray at the bottom of the screen and all of it on it.
  testing::X11WindowProbe probe(std::getenv("DISPLAY"));
  const std::optional<Rect> window = settledWindow(probe, "Murmurel");
  ASSERT_TRUE(window) << "the tray window never showed";
  const Rect area = probe.workArea();
  EXPECT_TRUE(testing::X11WindowProbe::contains(area, *window)) << text(*window) << " outside " << text(area);
  EXPECT_EQ(window->width, 260);
  saveScreenshot("murmurel_tray_window_second_start.png");

  first.process().signal(SIGTERM);
  const int firstStatus = first.process().wait();
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
}

TEST_F(MurmurelSystemTest, WithoutATrayTheStatusWindowIsNotBehindTheSetupWindowAtLaunch) {
  // A first launch on a desktop without a tray: the status window shows at once, and
  // the setup window opens at its model page and waits for the user.
  Murmurel app(root_.path(), configuration(),
               {{"MURMUREL_TEST_TRAY", "absent"}, {"MURMUREL_TEST_SETUP_WINDOW", "application"}});
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("No system tray: showing the status window").empty(); },
                                 kPatience))
      << app.logText();
  testing::X11WindowProbe probe(std::getenv("DISPLAY"));
  const std::optional<Rect> status = settledWindow(probe, "Murmurel");
  const std::optional<Rect> setup = settledWindow(probe, "Setup");
  ASSERT_TRUE(status && setup) << app.logText();
  const Rect area = probe.workArea();
  EXPECT_TRUE(testing::X11WindowProbe::contains(area, *status)) << text(*status) << " outside " << text(area);
  EXPECT_TRUE(testing::X11WindowProbe::contains(area, *setup)) << text(*setup) << " outside " << text(area);
  EXPECT_FALSE(testing::X11WindowProbe::intersects(*status, *setup))
      << "the status window " << text(*status) << " is behind the setup window " << text(*setup);
  saveScreenshot("murmurel_no_tray_with_setup.png");

  app.process().signal(SIGTERM);
  const int exit = app.process().wait();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
}

TEST_F(MurmurelSystemTest, RestartAppStartsAgainOnlyAfterThisInstanceHasShutDown) {
  Murmurel app(root_.path(), configuration(), {{"MURMUREL_TEST_RESTART_MARKER", (root_.path() / "restarted").string()}});
  app.start();
  // The same process starts again: two launches, the first one's clean exit in between.
  ASSERT_TRUE(testing::waitUntil([&] { return app.entries("Application launched").size() == 2; }, kPatience))
      << app.logText();
  std::vector<std::string> order;
  for (const auto& entry : app.log()) {
    const std::string message = entry.value("msg", "");
    if (message == "Application launched" || message == "run_marked_clean_exit" ||
        message == "previous_run_unclean_exit" || message == "Restarting after the quit") {
      order.push_back(message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Application launched", "Restarting after the quit",
                                             "run_marked_clean_exit", "Application launched"}));
  EXPECT_TRUE(processExists(app.process().pid()));

  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MurmurelSystemTest, ADisplayThatGoesAwayEndsTheRunCleanlyWithALogEntry) {
  testing::PrivateXServer display;
  ASSERT_FALSE(display.display().empty()) << display.failure();
  Murmurel app(root_.path(), configuration(), {{"DISPLAY", display.display()}});
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Application launched").empty(); }, kPatience));

  display.stop();
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FAILURE) << status;
  EXPECT_EQ(app.entries("Display connection lost").size(), 1u) << app.logText();
  EXPECT_EQ(app.entries("run_marked_clean_exit").size(), 1u) << app.logText();
  const json lastRun = json::parse(testing::readFile(app.dataFolder() / "last_run.json"));
  EXPECT_EQ(lastRun["cleanExit"], true);
}

TEST_F(MurmurelSystemTest, AnUnusableDataFolderLeavesTheApplicationRunningAndQuittable) {
  // Even root cannot make a folder below a regular file.
  testing::writeFile(root_.path() / "not-a-folder", "");
  Murmurel app(root_.path(), configuration(), {{"XDG_DATA_HOME", (root_.path() / "not-a-folder/data").string()}});
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Application launched").empty(); }, kPatience))
      << app.logText();
  // The models cannot be installed there: the model page stays.
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Setup window page requested").empty(); }, kPatience));
  EXPECT_TRUE(processExists(app.process().pid()));
  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace murmurel::app_system_test
