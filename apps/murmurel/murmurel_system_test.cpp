// Murmurel as a person starts it, on the private desktop of scripts/with-desktop (with
// its tray): the application's own composition root in its test build (a model catalog
// of generated files served over HTTPS from 127.0.0.1, the worker with deterministic
// engines, a setup window that walks its pages as a user would), in a home folder of
// its own. Launched, it installs the models, shows ready in the tray, records while the
// hotkey is held (speech fed into the desktop's pipe source), pastes into another
// application's field with the user's clipboard back and the history written, and ends
// on SIGTERM with the run marked clean, no process left and the user's clipboard with
// the desktop's clipboard manager.

#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/iso8601.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/test_support/null_sink_monitor.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/test_support/x11_window_probe.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "murmurel_process.h"
#include "testing/child_process.h"
#include "testing/executables.h"
#include "testing/held_program.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/testdata.h"
#include "testing/wait_until.h"
#include "ui/test_support/desktop_delivery_rig.h"
#include "worker/engines/vad_test_audio.h"
#include "worker/test_support/deterministic_worker_hold_point.h"

extern char** environ;

namespace murmurel::app_system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kPatience = 90s;  // only ever reached when the test fails
// A quit that lets the target of a paste take the text before the user's clipboard
// comes back says so.
constexpr const char* kQuitWaitLine = "Quit waits for the paste's target to take the text";

using testing::feedPipeSource;
using testing::ModelHost;
using testing::Murmurel;
using testing::processesOfHome;
using testing::processExists;

// Entries at error level logged after the first entry named `message`.
std::vector<json> errorsAfter(const std::vector<json>& log, const std::string& message) {
  std::vector<json> errors;
  bool after = false;
  for (const auto& entry : log) {
    if (entry.value("msg", "") == message) after = true;
    if (after && entry.value("lvl", "") == "error") errors.push_back(entry);
  }
  return errors;
}

// How often each of the quit's own lines was logged at `since` (ISO 8601 with
// milliseconds, as the log writes them) or later, with its level: what asked for the
// quit, and what its teardown stopped. Each belongs once to a quit.
std::map<std::string, std::vector<std::string>> quitLinesSince(const std::vector<json>& log, const std::string& since) {
  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& entry : log) {
    if (entry.value("ts", "") < since) continue;
    const std::string message = entry.value("msg", "");
    if (message.starts_with("Termination requested") || message == "Permission polling stopped" ||
        (message == "Stopped" && entry.value("cmp", "") == "hotkey")) {
      lines[message].push_back(entry.value("lvl", ""));
    }
  }
  return lines;
}

// Windows the tray holds: children of trayer's panel, on `display` (the desktop's when
// empty).
std::size_t trayIconCount(const std::string& display = {}) {
  std::vector<std::string> command = {"xwininfo", "-root", "-tree"};
  if (!display.empty()) command.insert(command.end(), {"-display", display});
  testing::ChildProcess tree(command);
  const std::string output = tree.readUntil();
  tree.wait();
  const auto panel = output.find("(\"panel\" \"trayer\")");
  if (panel == std::string::npos) return 0;
  const auto children = output.find("child", panel);
  const auto nextLine = output.find('\n', panel);
  if (children == std::string::npos || children > output.find('\n', nextLine + 1)) return 0;
  return static_cast<std::size_t>(std::atoi(output.c_str() + output.rfind('\n', children) + 1));
}

// Whether Murmurel's status window (its tray window, one column 260 wide) is on screen
// on `display`. Every window of the application is called "Murmurel" (Qt names an
// untitled one after the application, the tray icon's among them); the column's width
// tells the status window apart.
bool statusWindowViewable(const std::string& display) {
  testing::ChildProcess tree({"xwininfo", "-display", display, "-root", "-tree"});
  const std::string output = tree.readUntil();
  tree.wait();
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"Murmurel\"") == std::string::npos || line.find(" 260x") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    testing::ChildProcess info({"xwininfo", "-display", display, "-id", id});
    const bool viewable = info.readUntil().find("Map State: IsViewable") != std::string::npos;
    info.wait();
    if (viewable) return true;
  }
  return false;
}

// The desktop's tray host, on `display`, at its bottom right as the test desktop has it.
std::unique_ptr<testing::ChildProcess> startTrayHost(const std::string& display) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("DISPLAY=")) variables.emplace_back(*entry);
  }
  variables.push_back("DISPLAY=" + display);
  std::vector<char*> pointers;
  for (std::string& variable : variables) pointers.push_back(variable.data());
  pointers.push_back(nullptr);
  return std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
                               "24", "--SetDockType", "true", "--transparent", "false"},
      pointers.data());
}

void saveDisplay(const std::string& display, const std::string& name) {
  const testing::ScreenPixels screen = testing::grabScreen(display);
  if (screen.pixels.empty()) return;
  const QImage image(reinterpret_cast<const uchar*>(screen.pixels.data()), screen.width, screen.height,
                     screen.width * 4, QImage::Format_RGB32);
  fs::create_directories(MURMUREL_SCREENSHOT_DIR);
  image.save(QString::fromStdString(std::string(MURMUREL_SCREENSHOT_DIR) + "/" + name));
}

// What the application's cue sounds play on a sink of the test's own (PULSE_SINK), heard
// 10 ms at a time as it plays: the loudest sample since asked last.
class CueListener {
 public:
  CueListener()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const float peak = monitor_.nextPeak();
            if (peak < 0) return;
            float loudest = loudest_.load();
            while (peak > loudest && !loudest_.compare_exchange_weak(loudest, peak)) {
            }
            ++chunks_;
          }
        }) {}
  ~CueListener() {
    thread_.request_stop();
    thread_.join();
  }
  std::optional<std::string> failure() const {
    if (!sink_.ok()) return "no sink of the test's own on the sound server";
    if (!monitor_.failure().empty()) return monitor_.failure();
    return std::nullopt;
  }
  const std::string& sink() const { return sink_.name(); }
  // The loudest sample heard since the last call, once `after` more has been heard.
  float takeLoudest(std::chrono::milliseconds after) {
    const std::int64_t until = chunks_.load() + after.count() / 10;
    if (!testing::waitUntil([&] { return chunks_.load() >= until; }, kPatience)) ADD_FAILURE() << "the sink went quiet";
    return loudest_.exchange(0);
  }

 private:
  testing::PrivateSink sink_;
  testing::SinkMonitor monitor_{sink_.name()};
  std::atomic<float> loudest_{0};
  std::atomic<std::int64_t> chunks_{0};
  std::jthread thread_;
};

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

// The sanitizers' options of this test, their reports going to files in `folder`, for a
// process the test starts. The undefined-behaviour checker of this compiler ignores
// log_path and writes to standard error, which the test keeps in a file of its own.
std::map<std::string, std::string> sanitizerReportsIn(const fs::path& folder) {
  fs::create_directories(folder);
  std::map<std::string, std::string> overrides;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* inherited = std::getenv(name);
    std::string options = inherited != nullptr ? inherited : "";
    if (!options.empty()) options += ":";
    overrides[name] = options + "log_path=" + (folder / "report").string();
  }
  return overrides;
}

// What the sanitizers reported into `folder`, and standard error (kept in
// `standardError`) when a checker wrote there; empty when neither reported anything.
std::string sanitizerReportsLeft(const fs::path& folder, const fs::path& standardError) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder)) {
    text += "\n" + entry.path().string() + ":\n" + testing::readFile(entry.path());
  }
  const std::string errors = fs::exists(standardError) ? testing::readFile(standardError) : "";
  if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos) {
    text += "\nstandard error:\n" + errors;
  }
  return text;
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

  // The desktop's clipboard manager, ready, and the user's clipboard and primary
  // selection, held by xclip as a user's copy and selection are.
  struct UsersCopies {
    std::unique_ptr<testing::DesktopChild> clipboardManager;
    std::unique_ptr<testing::DesktopChild> copy;
    std::unique_ptr<testing::DesktopChild> selection;
  };
  // False when one of them did not come up.
  bool startUsersCopies(UsersCopies& user) {
    user.clipboardManager = std::make_unique<testing::DesktopChild>(std::vector<std::string>{MURMUREL_CLIPBOARD_MANAGER});
    if (!waitFor([&] { return user.clipboardManager->said("ready"); })) {
      ADD_FAILURE() << user.clipboardManager->output();
      return false;
    }
    user.copy = desktop_->xclipCopy("the user's clipboard");
    user.selection = desktop_->xclipCopy("the user's selection", "primary");
    return waitFor([&] {
      return desktop_->xclipRead("UTF8_STRING") == "the user's clipboard" &&
             desktop_->xclipRead("UTF8_STRING", "primary") == "the user's selection";
    });
  }

  testing::TempDir root_;
  testing::TestLog log_;
  testing::QtMainExecutor main_;
  ModelHost host_;
  std::unique_ptr<testing::DesktopDeliveryRig> desktop_;
};

TEST_F(MurmurelSystemTest, LaunchInstallDictateIntoAnotherApplicationAndQuitOnSigterm) {
  // The desktop's clipboard manager, which keeps the clipboard of an application that quits.
  testing::DesktopChild clipboardManager({MURMUREL_CLIPBOARD_MANAGER});
  ASSERT_TRUE(waitFor([&] { return clipboardManager.said("ready"); })) << clipboardManager.output();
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
  feedPipeSource(testing::readPcm16MonoWav(*testing::testdataFile("jfk.wav")));
  // Let go once the hold counts as a dictation (its log session has begun).
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Session started").empty(); }, kPatience))
      << app.logText();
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
  // The clipboard was back before the signal: no paste waited, so the quit did not wait.
  EXPECT_TRUE(app.entries(kQuitWaitLine).empty()) << app.logText();
  EXPECT_TRUE(waitFor([&] { return trayIconCount() == traysBefore; }));
  // The user's clipboard, which Murmurel held since the paste, went to the clipboard
  // manager as it quit, and is still there.
  EXPECT_TRUE(waitFor([&] { return clipboardManager.output().find("saved ") != std::string::npos; }))
      << clipboardManager.output();
  EXPECT_FALSE(clipboardManager.said("saved 0"));
  EXPECT_EQ(desktop_->xclipRead("UTF8_STRING"), "the user's clipboard");
  // A quit is the end of the run, not a failure: the worker's unload is no failed model load.
  for (const auto& error : errorsAfter(app.log(), "Termination requested by signal")) ADD_FAILURE() << error.dump();
}

// A quit right after a paste into a terminal of the xterm kind, while the user's
// clipboard and primary selection are still to come back: both come back before the
// Qt application hands the clipboard over as it ends, so the clipboard manager keeps the
// user's copy, not the dictation. SIGTERM comes as soon as the text is in the terminal.
TEST_F(MurmurelSystemTest, AQuitRightAfterAPasteLeavesTheUsersCopyWithTheClipboardManager) {
  const std::optional<std::string> xterm = testing::executableOnPath("xterm");
  if (!xterm) GTEST_SKIP() << "xterm is not installed (scripts/bootstrap installs it)";
  UsersCopies user;
  ASSERT_TRUE(startUsersCopies(user));

  Murmurel app(root_.path(), configuration());
  testing::writeFile(app.home() / ".config/MURMUREL/defaults.json",
                     json{{"hasDetectedKeyboard", true}, {"hotkeyModifier", "control"}}.dump());
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
      << app.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("HotkeyManager started successfully").empty(); }, kPatience));

  // The terminal runs `cat` into a file, its line editing off so that the text reaches
  // the file as it arrives; it is in front once the shell has set it up.
  const fs::path ready = root_.path() / "terminal-ready";
  const fs::path received = root_.path() / "terminal-received";
  testing::DesktopChild terminal({*xterm, "-e", "sh", "-c",
                                  "stty -icanon && touch '" + ready.string() + "' && exec cat > '" +
                                      received.string() + "'"});
  ASSERT_TRUE(terminal.started());
  std::optional<FrontmostApplication> front;
  ASSERT_TRUE(waitFor([&] {
    front = desktop_->frontApplication();
    return fs::exists(ready) && fs::exists(received) && front && pasteShortcutFor(*front) == PasteShortcut::shiftInsert;
  })) << "in front: " << (front ? front->className.value_or("?") : "nothing");

  testing::XTestTypist& typist = desktop_->typist();
  typist.press(XK_Control_L);
  typist.sync();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Recording started").empty(); }, kPatience))
      << app.logText();
  const std::vector<float> speech = testing::readPcm16MonoWav(*testing::testdataFile("jfk.wav"));
  feedPipeSource(std::vector<float>(speech.begin(), speech.begin() + 16000));
  typist.release(XK_Control_L, 1000);  // a second after the speech went in
  typist.sync();
  std::string text;
  ASSERT_TRUE(waitFor([&] {
    text = testing::readFile(received);
    return text.find("Heard ") != std::string::npos;
  })) << app.logText();
  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The quit came while the restore still waited: it let the rest of the delay pass,
  // then did the restore.
  const auto waits = app.entries(kQuitWaitLine);
  ASSERT_EQ(waits.size(), 1u) << app.logText();
  EXPECT_EQ(waits[0]["lvl"], "debug");
  EXPECT_GT(waits[0]["wait_ms"].get<int>(), 0);
  EXPECT_LE(waits[0]["wait_ms"].get<int>(), 500);
  EXPECT_EQ(app.entries("Quit during a paste — restoring the clipboard now").size(), 1u) << app.logText();
  EXPECT_EQ(app.entries("Clipboard restored after paste").size(), 1u);
  EXPECT_EQ(app.entries("Primary selection restored after paste").size(), 1u);
  EXPECT_TRUE(waitFor([&] { return user.clipboardManager->output().find("saved ") != std::string::npos; }))
      << user.clipboardManager->output();
  EXPECT_EQ(desktop_->xclipRead("UTF8_STRING"), "the user's clipboard") << "the terminal received \"" << text << "\"";
  for (const auto& error : errorsAfter(app.log(), "Termination requested by signal")) ADD_FAILURE() << error.dump();
  // The terminal with the dictation, Murmurel gone.
  saveScreenshot("murmurel_quit_right_after_terminal_paste.png");
}

// A quit right after a paste into an application that fetches the pasted text only a
// while after the keys (200 ms here: a busy terminal): the quit first lets it take the
// dictation, then puts the user's clipboard back, which the clipboard manager keeps.
// Quitting at once gave the target the user's earlier clipboard (a password, as likely
// as not) or nothing. The target sends the SIGTERM itself as the keys arrive (0 ms); for
// the terminal of the xterm kind, which pastes the primary selection, a second one comes
// 100 ms later, and the quit's wait stands.
TEST_F(MurmurelSystemTest, AQuitRightAfterAPasteLetsTheTargetTakeTheDictationFirst) {
  struct Case {
    const char* windowClass;
    bool pastesPrimary;
    std::vector<std::string> signalsAtMs;
  };
  const Case cases[] = {
      {"XTerm", true, {"0", "100"}},
      {"Murmurel-slow-target", false, {"0"}},
  };
  const std::vector<float> speech = testing::readPcm16MonoWav(*testing::testdataFile("jfk.wav"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowClass);
    UsersCopies user;
    ASSERT_TRUE(startUsersCopies(user));

    Murmurel app(root_.path() / c.windowClass, configuration());
    testing::writeFile(app.home() / ".config/MURMUREL/defaults.json",
                       json{{"hasDetectedKeyboard", true}, {"hotkeyModifier", "control"}}.dump());
    app.start();
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
        << app.logText();
    ASSERT_TRUE(
        testing::waitUntil([&] { return !app.entries("HotkeyManager started successfully").empty(); }, kPatience));

    std::vector<std::string> argv = {MURMUREL_SLOW_PASTE_TARGET, "--class", c.windowClass, "--read-after", "200",
                                     "--signal", std::to_string(app.process().pid())};
    for (const std::string& at : c.signalsAtMs) argv.insert(argv.end(), {"--at", at});
    testing::DesktopChild target(argv);
    ASSERT_TRUE(target.started());
    std::optional<FrontmostApplication> front;
    const PasteShortcut shortcut = c.pastesPrimary ? PasteShortcut::shiftInsert : PasteShortcut::controlV;
    ASSERT_TRUE(waitFor([&] {
      front = desktop_->frontApplication();
      return target.said("ready") && front && pasteShortcutFor(*front) == shortcut;
    })) << "in front: " << (front ? front->className.value_or("?") : "nothing") << "\n" << target.output();

    testing::XTestTypist& typist = desktop_->typist();
    typist.press(XK_Control_L);
    typist.sync();
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Recording started").empty(); }, kPatience))
        << app.logText();
    feedPipeSource(std::vector<float>(speech.begin(), speech.begin() + 16000));
    typist.release(XK_Control_L, 1000);  // a second after the speech went in
    typist.sync();
    ASSERT_TRUE(waitFor([&] { return target.said("read"); })) << target.output() << app.logText();
    const int status = app.process().wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // What the target fetched 200 ms after the keys, the quit asked for meanwhile.
    const auto fetched = [&](const std::string& selection) -> std::optional<std::string> {
      const std::string& out = target.output();
      const auto at = out.find("\n" + selection + ":");
      if (at == std::string::npos) return std::nullopt;
      const auto begin = at + selection.size() + 2;
      return testing::DesktopChild::percentDecoded(out.substr(begin, out.find('\n', begin) - begin));
    };
    const std::optional<std::string> clipboard = fetched("clipboard");
    ASSERT_TRUE(clipboard.has_value()) << target.output();
    EXPECT_TRUE(clipboard->starts_with("Heard ")) << "the target got \"" << *clipboard << "\"";
    if (c.pastesPrimary) {
      EXPECT_EQ(fetched("primary"), clipboard) << target.output();
    } else {
      EXPECT_EQ(fetched("primary"), "the user's selection") << target.output();  // never touched
    }
    const auto waits = app.entries(kQuitWaitLine);
    EXPECT_EQ(waits.size(), 1u) << app.logText();
    if (!waits.empty()) {
      EXPECT_GT(waits[0]["wait_ms"].get<int>(), 200);
      EXPECT_LE(waits[0]["wait_ms"].get<int>(), 500);
    }
    EXPECT_EQ(app.entries("Clipboard restored after paste").size(), 1u) << app.logText();
    EXPECT_EQ(app.entries("Primary selection restored after paste").size(), c.pastesPrimary ? 1u : 0u);
    // Nothing of the session's end after the paste: the quit took the session down.
    EXPECT_TRUE(app.entries("Transcription complete").empty()) << app.logText();

    // Then the user's copy went to the clipboard manager.
    EXPECT_TRUE(waitFor([&] { return user.clipboardManager->output().find("saved ") != std::string::npos; }))
        << user.clipboardManager->output();
    EXPECT_FALSE(user.clipboardManager->said("saved 0"));
    EXPECT_EQ(desktop_->xclipRead("UTF8_STRING"), "the user's clipboard");
    for (const auto& error : errorsAfter(app.log(), "Termination requested by signal")) ADD_FAILURE() << error.dump();
  }
}

// The desktop's opener can run for as long as the application it started (an xdg-open
// waiting for its browser). One still running when the user quits must not hold up the
// quit: the end of the run does not wait for it (it used to wait 2 s and then log "Work
// still running at exit"), nothing at warning level or above is logged after the quit
// begins, and the opener runs on by itself. The opener is a stand-in first on the
// application's PATH, started through the settings window's "Open Logs Folder". How
// long the quit takes is BM_QuitWithOpenerRunning's to measure.
TEST_F(MurmurelSystemTest, AnOpenerStillRunningDoesNotHoldUpTheQuit) {
  const fs::path programs = root_.path() / "bin";
  fs::create_directories(programs);
  testing::HeldProgram opener(programs / "xdg-open");
  Murmurel app(root_.path(), configuration(),
               {{"PATH", programs.string() + ":" + std::getenv("PATH")},
                {"MURMUREL_TEST_PRESS_SETTINGS_BUTTON", "Open Logs Folder"}});
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
      << app.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return !opener.started().empty(); }, kPatience)) << app.logText();
  const pid_t openerPid = opener.started().front();
  const std::vector<pid_t> children = app.children();
  EXPECT_NE(std::find(children.begin(), children.end(), openerPid), children.end()) << "not the application's";
  saveScreenshot("murmurel_settings_opener_running.png");

  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(app.entries("Work still running at exit").empty()) << app.logText();
  bool quitting = false;
  for (const json& entry : app.log()) {
    if (entry.value("msg", "") == "Termination requested by signal") quitting = true;
    const std::string level = entry.value("lvl", "");
    if (quitting && (level == "warn" || level == "error")) ADD_FAILURE() << entry.dump();
  }
  EXPECT_TRUE(quitting) << app.logText();
  EXPECT_TRUE(processExists(openerPid)) << "the opener ended with the application";
  opener.killAll();
  EXPECT_TRUE(testing::waitUntil([&] { return !processExists(openerPid); }));
}

// The settings' "Open Accessibility Settings" opens the desktop's own panel where the
// desktop has one: a desktop file of a known panel in the user's data folder (here one
// whose program is a stand-in that runs until the test ends it).
TEST_F(MurmurelSystemTest, TheSettingsOpenTheDesktopsOwnAccessibilityPanel) {
  const fs::path programs = root_.path() / "bin";
  fs::create_directories(programs);
  testing::HeldProgram panel(programs / "universal-access-panel");
  Murmurel app(root_.path(), configuration(),
               {{"MURMUREL_TEST_PRESS_SETTINGS_BUTTON", "Open Accessibility Settings"}});
  testing::writeFile(app.home() / ".local/share/applications/gnome-universal-access-panel.desktop",
                     "[Desktop Entry]\nType=Application\nName=Accessibility\nExec=" + panel.path().string() +
                         " %u\n");
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !panel.started().empty(); }, kPatience)) << app.logText();
  // The log is written behind the program's start; the launch goes on meanwhile, and
  // the settings window is painted once it is over.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !app.entries("Opened settings panel").empty() && !app.entries("Native runtime ready").empty(); },
      kPatience))
      << app.logText();
  const auto opened = app.entries("Opened settings panel");
  ASSERT_EQ(opened.size(), 1u) << app.logText();
  EXPECT_EQ(opened[0]["panel"], "gnome-universal-access-panel");
  EXPECT_EQ(opened[0]["pane"], "Privacy_Accessibility");
  EXPECT_TRUE(app.entries("Opening permissions help").empty());
  saveScreenshot("murmurel_settings_accessibility_panel_opened.png");

  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  panel.killAll();
}

// With Control as the hold key (what the first launch picks on a keyboard that is not
// Apple's), the shortcuts a person types reach the application and dictate nothing;
// holding the key alone still dictates, right after a shortcut and right after a
// hands-free dictation; Escape cancels a hold under openbox's stock key bindings, which
// take Alt+Escape for the window manager.
TEST_F(MurmurelSystemTest, ShortcutsWithTheHoldKeyDictateNothingAndAHoldAloneStillDictates) {
  CueListener cues;
  if (auto failure = cues.failure()) GTEST_SKIP() << *failure;
  auto userCopy = desktop_->xclipCopy("the user's clipboard");
  ASSERT_TRUE(waitFor([&] { return desktop_->xclipRead("UTF8_STRING") == "the user's clipboard"; }));
  auto field = desktop_->startTextField({"--keys"});
  ASSERT_TRUE(field->said("ready")) << field->output();

  Murmurel app(root_.path(), configuration(), {{"PULSE_SINK", cues.sink()}});
  testing::writeFile(app.home() / ".config/MURMUREL/defaults.json",
                     json{{"hasDetectedKeyboard", true},
                          {"hotkeyModifier", "control"},
                          {"handsFreeModifier", "control+option"},
                          {"handsFreeKeyCode", 49}}
                         .dump());
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
      << app.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("HotkeyManager started successfully").empty(); }, kPatience));
  ASSERT_TRUE(waitFor([&] {
    const auto focused = desktop_->accessibility().focusedTextField();
    return focused && focused->processId() == field->pid();
  }));
  testing::XTestTypist& typist = desktop_->typist();
  testing::X11WindowProbe windows(std::getenv("DISPLAY"));
  ASSERT_TRUE(windows.keyHeldByAnotherClient(XK_Escape, 8)) << "the window manager binds Alt+Escape";
  windows.watchCreatedWindows();
  const fs::path historyFile = app.dataFolder() / "history.json";
  auto historyCount = [&] {
    return fs::exists(historyFile) ? json::parse(testing::readFile(historyFile))["entries"].size() : 0u;
  };
  cues.takeLoudest(0ms);

  // Shortcuts at a person's pace, the server keeping the time between the keys: Control
  // held 80 to 400 ms, the letter down 30 to 300 ms after it.
  struct Shortcut {
    unsigned long letter;
    const char* seen;
    unsigned letterDown;  // ms after Control went down
    unsigned letterUp;
    unsigned controlUp;
  };
  const Shortcut shortcuts[] = {
      {XK_a, "key:Ctrl+A", 30, 60, 80},    {XK_c, "key:Ctrl+C", 300, 340, 400},
      {XK_v, "key:Ctrl+V", 120, 200, 260}, {XK_s, "key:Ctrl+S", 210, 250, 330},
      {XK_a, "key:Ctrl+A", 60, 330, 400},  // the letter held past the delay
  };
  const std::size_t startsBefore = app.entries("Recording started").size();
  std::size_t keysSeen = 0;
  for (const Shortcut& shortcut : shortcuts) {
    SCOPED_TRACE(shortcut.seen + std::string(" at ") + std::to_string(shortcut.letterDown) + " ms");
    typist.press(XK_Control_L);
    typist.press(shortcut.letter, shortcut.letterDown);
    typist.release(shortcut.letter, shortcut.letterUp - shortcut.letterDown);
    typist.release(XK_Control_L, shortcut.controlUp - shortcut.letterUp);
    typist.sync();
    const std::size_t dropped = &shortcut - shortcuts + 1;
    ASSERT_TRUE(testing::waitUntil(
        [&] { return app.entries("Hold-to-talk dropped: shortcut").size() == dropped; }, kPatience))
        << app.logText();
    ASSERT_TRUE(waitFor([&] {
      const std::string& out = field->output();
      std::size_t count = 0;
      for (auto at = out.find("key:"); at != std::string::npos; at = out.find("key:", at + 1)) ++count;
      return count == keysSeen + 1;
    })) << field->output();
    ++keysSeen;
    EXPECT_NE(field->output().rfind(std::string(shortcut.seen) + "\n"), std::string::npos) << field->output();
  }
  // The capture ran from each press and was dropped; nothing else happened.
  EXPECT_EQ(app.entries("Recording started").size() - startsBefore, std::size(shortcuts));
  EXPECT_EQ(windows.takeCreatedWindowsOf(app.process().pid()), std::vector<unsigned long>{})
      << "a window (the capsule) appeared";
  EXPECT_LE(cues.takeLoudest(300ms), testing::kSinkSilence) << "a cue sounded";
  for (const char* never : {"eager_asr_probe_started", "dictation_discarded", "Transcription complete",
                            "Recording failed: ", "Ignored hotkey: service not ready"}) {
    EXPECT_TRUE(app.entries(never).empty()) << never;
  }
  EXPECT_EQ(historyCount(), 0u);
  // Ctrl+V reached the field as a paste of the user's clipboard.
  EXPECT_EQ(field->lastText(), "the user's clipboard");

  const std::vector<float> speech = testing::readPcm16MonoWav(*testing::testdataFile("jfk.wav"));
  const std::vector<float> oneSecond(speech.begin(), speech.begin() + 16000);
  // A dictation ends once its text is pasted and the user's clipboard is back (the tray
  // icon is idle's again); until then a press is refused.
  auto waitUntilDictated = [&](std::size_t dictation) {
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          const auto icons = app.entries("Tray icon changed");
          return historyCount() == dictation && app.entries("Session ended").size() == dictation &&
                 !icons.empty() && icons.back()["icon"] == "audio-input-microphone-symbolic";
        },
        kPatience))
        << app.logText();
  };
  // Control held alone for a second while the speech comes in; the text is pasted.
  auto holdAloneAndDictate = [&](std::size_t dictation) {
    const std::size_t starts = app.entries("Recording started").size();
    typist.press(XK_Control_L);
    typist.sync();
    ASSERT_TRUE(testing::waitUntil([&] { return app.entries("Recording started").size() > starts; }, kPatience));
    feedPipeSource(oneSecond);
    typist.release(XK_Control_L, 1000);  // a second after the speech went in
    typist.sync();
    waitUntilDictated(dictation);
    ASSERT_TRUE(waitFor([&] {
      const std::string text = field->lastText().value_or("");
      std::size_t count = 0;
      for (auto at = text.find("Heard "); at != std::string::npos; at = text.find("Heard ", at + 1)) ++count;
      return count == dictation;
    })) << field->output() << app.logText();
  };

  holdAloneAndDictate(1);
  // The capsule is made when it is first shown; seen here, so it would have been above.
  EXPECT_FALSE(windows.takeCreatedWindowsOf(app.process().pid()).empty());
  saveScreenshot("murmurel_hold_after_shortcuts.png");

  // Hands-free, started and stopped with Ctrl+Alt+Space.
  auto chord = [&] {
    typist.press(XK_Control_L);
    typist.press(XK_Alt_L, 60);
    typist.press(XK_space, 80);
    typist.release(XK_space, 60);
    typist.release(XK_Alt_L, 20);
    typist.release(XK_Control_L, 20);
    typist.sync();
  };
  chord();
  ASSERT_TRUE(testing::waitUntil([&] { return app.entries("Hands-free started").size() == 1; }, kPatience))
      << app.logText();
  feedPipeSource(oneSecond);
  chord();
  waitUntilDictated(2);
  EXPECT_GT(cues.takeLoudest(0ms), testing::kSinkSilence) << "the hands-free cues are heard where we listen";

  holdAloneAndDictate(3);

  // Escape with Control still down cancels the hold: swallowed, with the cancel's cue.
  const std::size_t probes = app.entries("eager_asr_probe_started").size();
  typist.press(XK_Control_L);
  typist.sync();
  ASSERT_TRUE(testing::waitUntil([&] { return app.entries("eager_asr_probe_started").size() > probes; }, kPatience))
      << app.logText();
  cues.takeLoudest(0ms);
  typist.press(XK_Escape, 150);  // Escape is held once the recording is on: leave it that long
  typist.release(XK_Escape, 50);
  typist.release(XK_Control_L, 100);
  typist.sync();
  ASSERT_TRUE(testing::waitUntil([&] { return app.entries("dictation_cancelled").size() == 1; }, kPatience))
      << app.logText();
  EXPECT_EQ(app.entries("dictation_cancelled")[0]["trigger"], "keyboard");
  EXPECT_GT(cues.takeLoudest(500ms), testing::kSinkSilence) << "the cancel's cue";
  EXPECT_EQ(field->output().find("Esc"), std::string::npos) << "the cancelling Escape reached the field";
  EXPECT_TRUE(app.entries("Cancel key is held by another application").empty()) << app.logText();
  EXPECT_EQ(historyCount(), 3u);

  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A suite of its own: it runs many launches, and CTest times each suite as one test.
class MurmurelLaunchSigtermTest : public MurmurelSystemTest {};

// SIGTERM at every moment of a launch, from the first milliseconds of the process to the
// models' activation: the run ends with status 0 and its clean exit recorded, or, when
// the signal came before the program could act, by the signal with nothing of the run
// recorded or logged. Nothing is left running, and under the sanitizers no process of
// the run (the worker included) reports anything: their reports go to files. The
// launches alternate between a home with the models installed (the launch's read-only
// bootstrap opens their store) and a new one (the install's writable bootstrap and
// downloads). MURMUREL_TEST_SIGTERM_LAUNCHES sets how many (default 12).
TEST_F(MurmurelLaunchSigtermTest, SigtermAtAnyMomentOfTheLaunchEndsTheRunCleanly) {
  // The sanitizers write their reports to files there; the undefined-behaviour checker
  // of this compiler ignores log_path and writes to standard error, which goes to a
  // file of the launch's own.
  const fs::path reports = root_.path() / "sanitizer-reports";
  const std::map<std::string, std::string> overrides = sanitizerReportsIn(reports);
  const fs::path standardError = root_.path() / "stderr.txt";
  const auto start = [&](Murmurel& app) {
    fs::remove(standardError);
    app.start(standardError);
  };
  const auto reportsLeft = [&] { return sanitizerReportsLeft(reports, standardError); };
  const fs::path installed = root_.path() / "installed";
  const auto untilReady = [](const Murmurel& app) {
    return testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience);
  };
  const auto quitCleanly = [](Murmurel& app) -> ::testing::AssertionResult {
    app.process().signal(SIGTERM);
    const int status = app.process().wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wait status " << status;
  };

  // The models installed once, then a launch on them to learn how long one takes here:
  // the sanitizers and a loaded machine make it slower, and the signals then spread
  // over all of it.
  {
    Murmurel app(installed, configuration(), overrides);
    start(app);
    ASSERT_TRUE(untilReady(app)) << app.logText();
    ASSERT_TRUE(quitCleanly(app)) << app.logText();
    ASSERT_EQ(reportsLeft(), "");
  }
  // Each launch on the installed models starts without the last one's run record and
  // log, so that what is found afterwards is its own.
  const auto forgetTheLastRun = [](const Murmurel& app) {
    fs::remove(app.dataFolder() / "last_run.json");
    fs::remove(app.logFile());
  };
  std::chrono::milliseconds launchTook{0};
  {
    Murmurel app(installed, configuration(), overrides);
    forgetTheLastRun(app);
    const auto started = std::chrono::steady_clock::now();
    start(app);
    ASSERT_TRUE(untilReady(app)) << app.logText();
    launchTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto quitStarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(quitCleanly(app)) << app.logText();
    std::cout << "launch to ready " << launchTook.count() << " ms, quit at ready "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitStarted).count()
              << " ms\n";
    for (const auto& error : errorsAfter(app.log(), "Termination requested by signal")) ADD_FAILURE() << error.dump();
    // The quit waited for everything it started: nothing was left on the pool for the
    // end of the run to wait out and abandon.
    EXPECT_TRUE(app.entries("Work still running at exit").empty()) << app.logText();
  }
  ASSERT_EQ(reportsLeft(), "");

  // The first 500 ms in even steps; when a launch takes longer here, half of the
  // launches go to the first 500 ms and the other half to the rest of the launch.
  const char* requested = std::getenv("MURMUREL_TEST_SIGTERM_LAUNCHES");
  const int launches = std::max(4, requested != nullptr ? std::atoi(requested) : 12);
  constexpr std::chrono::milliseconds kFirstMoments{500};
  const bool longerLaunch = launchTook > kFirstMoments;
  const int early = longerLaunch ? (launches + 1) / 2 : launches;
  const auto delayOf = [&](int i) -> std::chrono::milliseconds {
    if (i < early) return kFirstMoments * i / (early - 1);
    return kFirstMoments + (launchTook - kFirstMoments) * (i - early + 1) / (launches - early);
  };
  int endedBySignal = 0;
  for (int i = 0; i < launches; ++i) {
    const auto delay = delayOf(i);
    const bool onInstalledModels = i % 2 == 0;
    const fs::path root = onInstalledModels ? installed : root_.path() / ("new-" + std::to_string(i));
    Murmurel app(root, configuration(), overrides);
    forgetTheLastRun(app);
    const std::string launch = "launch " + std::to_string(i) + (onInstalledModels ? " (installed)" : " (new)") +
                               ", SIGTERM after " + std::to_string(delay.count()) + " ms";

    const auto started = std::chrono::steady_clock::now();
    start(app);
    // Only the moment varies with the clock; what is checked does not depend on it.
    std::this_thread::sleep_until(started + delay);
    app.process().signal(SIGTERM);
    const int status = app.process().wait();

    const fs::path lastRun = app.dataFolder() / "last_run.json";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
      ++endedBySignal;
      EXPECT_FALSE(fs::exists(lastRun)) << launch << ": ended by the signal after the run was recorded\n"
                                        << app.logText();
      EXPECT_FALSE(fs::exists(app.logFile())) << launch << ": ended by the signal after it logged\n" << app.logText();
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launch << ": status " << status << "\n"
                                                                 << app.logText() << reportsLeft();
      ASSERT_TRUE(fs::exists(lastRun)) << launch << "\n" << app.logText();
      EXPECT_EQ(json::parse(testing::readFile(lastRun))["cleanExit"], true) << launch;
      EXPECT_EQ(app.entries("run_marked_clean_exit").size(), 1u) << launch << "\n" << app.logText();
      EXPECT_TRUE(app.entries("Work still running at exit").empty()) << launch << "\n" << app.logText();
    }
    EXPECT_TRUE(testing::waitUntil([&] { return processesOfHome(app.home()).empty(); })) << launch << ": left running";
    ASSERT_EQ(reportsLeft(), "") << launch;
  }
  std::cout << launches << " launches, " << early << " of them in the first " << kFirstMoments.count()
            << " ms, the last at " << delayOf(launches - 1).count() << " ms; " << endedBySignal
            << " ended by the signal before they could act\n";
}

// What a run's log says about its quit, read in the order the lines were written.
struct QuitInLog {
  // The shell logged that it took the signal: the quit began there.
  bool quitLogged = false;
  // Entries at warning or error level from the quit's first line on.
  std::vector<json> faults;
  // Entries that start a runtime after the quit began, or its worker after the runtime's
  // shutdown completed.
  std::vector<json> startsAfterTheQuitBegan;
};

QuitInLog readQuit(const std::vector<json>& log) {
  QuitInLog quit;
  for (const auto& entry : log) {
    const std::string level = entry.value("lvl", "");
    if (entry.value("msg", "").starts_with("Termination requested")) quit.quitLogged = true;
    if (quit.quitLogged && (level == "warn" || level == "error")) quit.faults.push_back(entry);
  }
  quit.startsAfterTheQuitBegan = testing::startsAfterTheQuitBegan(log);
  return quit;
}

// A suite of its own: it runs many launches, and CTest times each suite as one test.
class MurmurelInstalledLaunchQuitTest : public MurmurelSystemTest {};

// The models installed, SIGTERM at moments spread evenly from 100 to 3000 ms after the
// start: wherever the launch is (bootstrap, inspection, the worker's start, ready), the
// runtime refuses every start from the quit's first step on. No runtime is initialized
// once the signal was taken, no worker started after the runtime's shutdown, nothing
// the quit stopped is logged as a warning or an error, the run ends with status 0 and
// its run record says it exited cleanly. A run the signal ended before it recorded
// anything is sound too. Only the moment of each signal
// depends on the clock; what is checked does not. MURMUREL_TEST_LAUNCH_QUITS sets how
// many launches (default 24).
TEST_F(MurmurelInstalledLaunchQuitTest, TheQuitsShutdownIsFinalAndNothingItStoppedIsAFault) {
  const fs::path reports = root_.path() / "sanitizer-reports";
  const std::map<std::string, std::string> overrides = sanitizerReportsIn(reports);
  const fs::path standardError = root_.path() / "stderr.txt";
  const auto reportsLeft = [&] { return sanitizerReportsLeft(reports, standardError); };

  const fs::path installed = root_.path() / "installed";
  {
    Murmurel app(installed, configuration(), overrides);
    app.start(standardError);
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
        << app.logText();
    app.process().signal(SIGTERM);
    const int status = app.process().wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.logText();
    ASSERT_EQ(reportsLeft(), "");
  }

  const char* requested = std::getenv("MURMUREL_TEST_LAUNCH_QUITS");
  const int launches = std::max(2, requested != nullptr ? std::atoi(requested) : 24);
  constexpr std::chrono::milliseconds kFirst{100};
  constexpr std::chrono::milliseconds kLast{3000};
  int endedBySignal = 0;
  int workersAfterTheQuitLine = 0;
  std::vector<std::chrono::milliseconds> quitTimes;
  for (int i = 0; i < launches; ++i) {
    const std::chrono::milliseconds delay = kFirst + (kLast - kFirst) * i / (launches - 1);
    const std::string launch =
        "launch " + std::to_string(i) + ", SIGTERM after " + std::to_string(delay.count()) + " ms";
    Murmurel app(installed, configuration(), overrides);
    // The run record and the log that are found afterwards are this launch's own.
    fs::remove(app.dataFolder() / "last_run.json");
    fs::remove(app.logFile());
    fs::remove(standardError);

    const auto started = std::chrono::steady_clock::now();
    app.start(standardError);
    std::this_thread::sleep_until(started + delay);
    const auto signalled = std::chrono::steady_clock::now();
    app.process().signal(SIGTERM);
    const int status = app.process().wait();
    quitTimes.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled));

    const fs::path lastRun = app.dataFolder() / "last_run.json";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
      ++endedBySignal;
      EXPECT_FALSE(fs::exists(lastRun)) << launch << ": ended by the signal after the run was recorded";
      EXPECT_FALSE(fs::exists(app.logFile())) << launch << ": ended by the signal after it logged\n" << app.logText();
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launch << ": status " << status << "\n"
                                                                 << app.logText();
      if (fs::exists(lastRun)) {
        EXPECT_EQ(json::parse(testing::readFile(lastRun))["cleanExit"], true) << launch;
      } else {
        ADD_FAILURE() << launch << ": no run record";
      }
      EXPECT_EQ(app.entries("run_marked_clean_exit").size(), 1u) << launch << "\n" << app.logText();
      const QuitInLog quit = readQuit(app.log());
      EXPECT_TRUE(quit.quitLogged) << launch << "\n" << app.logText();
      for (const auto& entry : quit.startsAfterTheQuitBegan) {
        ADD_FAILURE() << launch << ": started once the quit had begun: " << entry.dump();
      }
      for (const auto& entry : quit.faults) {
        ADD_FAILURE() << launch << ": logged after the quit began: " << entry.dump();
      }
      if (!quit.startsAfterTheQuitBegan.empty() || !quit.faults.empty()) {
        std::cout << launch << ":\n" << app.logText();
      }
      // Not a failure: the spawn looked at the quit before the signal came, and the
      // worker was logged once it ran. Counted, since a worker whose spawn came after
      // the signal would look the same here.
      if (!testing::workersStartedAfterTheQuitLine(app.log()).empty()) ++workersAfterTheQuitLine;
    }
    EXPECT_TRUE(testing::waitUntil([&] { return processesOfHome(app.home()).empty(); })) << launch << ": left running";
    ASSERT_EQ(reportsLeft(), "") << launch;
  }
  std::sort(quitTimes.begin(), quitTimes.end());
  std::cout << launches << " launches, SIGTERM from " << kFirst.count() << " to " << kLast.count() << " ms; "
            << endedBySignal << " ended by the signal before they could act; SIGTERM to exit: "
            << quitTimes.front().count() << " ms at least, " << quitTimes[quitTimes.size() / 2].count()
            << " ms median, " << quitTimes.back().count() << " ms at most; " << workersAfterTheQuitLine
            << " logged a worker started after the termination line\n";
}

struct HangupCase {
  const char* name;
  // SIGTERM first and SIGHUP 1 ms later, as a logout sends them to a session's processes.
  bool afterSigterm;
  // The same signals reach the worker as well, as they do when the logout signals every
  // process of the session, or the closed terminal its whole process group.
  bool workerToo;
  // A dictation's transcription is under way in the worker when the signals come: the
  // recording's first snapshot, which the worker holds until the test lets it go.
  bool duringTranscription = false;
  // The session's end kills the worker (SIGKILL) once the application has taken the
  // signal, its transcription still under way.
  bool workerKilled = false;

  friend void PrintTo(const HangupCase& row, std::ostream* out) { *out << row.name; }
};

class MurmurelHangupTest : public MurmurelSystemTest, public ::testing::WithParamInterface<HangupCase> {};

// Entries at warning or error level logged at `since` (ISO 8601 with milliseconds, as the
// log writes them) or later.
std::vector<json> faultsSince(const std::vector<json>& log, const std::string& since) {
  std::vector<json> faults;
  for (const auto& entry : log) {
    const std::string level = entry.value("lvl", "");
    if (entry.value("ts", "") >= since && (level == "warn" || level == "error")) faults.push_back(entry);
  }
  return faults;
}

// The signals the worker logged it left to the application's quit.
std::vector<int> signalsLeftToTheApplication(const std::vector<json>& log) {
  std::vector<int> numbers;
  for (const auto& entry : log) {
    if (entry.value("msg", "") == "native_worker_termination_signal_left_to_application") {
      numbers.push_back(entry.value("signal", 0));
    }
  }
  return numbers;
}

// A hangup (the terminal Murmurel was started from closed, the session logged out) is a
// request to quit as SIGTERM is: the run ends with status 0 and its clean exit recorded,
// so the next start reports no unclean exit, and nothing of it is left running. When the
// worker is signalled too it leaves its end to the application's quit, which shuts it
// down as ever, a transcription under way finishing first; a worker that goes all the
// same (killed) went with the quit. Either way nothing is logged as a warning or an error
// from the signal on, and the models stay as they were: no repair, ready at the next start.
TEST_P(MurmurelHangupTest, AHangupQuitsAsSigtermDoes) {
  const HangupCase& row = GetParam();
  testing::HoldPoint hold;
  std::map<std::string, std::string> overrides;
  if (row.duringTranscription) overrides["MURMUREL_TEST_FIRST_TRANSCRIPTION"] = hold.sessionId();
  Murmurel app(root_.path(), configuration(), overrides);
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
      << app.logText();
  const std::vector<pid_t> workers = app.children();
  ASSERT_EQ(workers.size(), 1u);

  // The hotkey held down for the rest of the run (a recording is under way), let go
  // whatever the outcome.
  std::optional<unsigned long> heldKey;
  struct KeyUp {
    std::function<void()> release;
    ~KeyUp() { release(); }
  } const keyUp{[&] {
    if (!heldKey) return;
    desktop_->typist().release(*heldKey);
    desktop_->typist().sync();
  }};
  if (row.duringTranscription) {
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("HotkeyManager started successfully").empty(); },
                                   kPatience))
        << app.logText();
    const json defaults = json::parse(testing::readFile(app.home() / ".config/MURMUREL/defaults.json"));
    const std::string modifier = defaults.value("hotkeyModifier", "fn");
    heldKey = modifier == "fn" ? XK_Super_L : modifier == "option" ? XK_Alt_L : XK_Control_L;
    desktop_->typist().press(*heldKey);
    desktop_->typist().sync();
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Recording started").empty(); }, kPatience))
        << app.logText();
    feedPipeSource(testing::readPcm16MonoWav(*testing::testdataFile("jfk.wav")));
    ASSERT_EQ(hold.waitUntilHeld(), workers[0]) << app.logText();
  }

  const std::string signalled = formatIso8601Milliseconds(std::chrono::system_clock::now());
  std::vector<int> sentToTheWorker;
  const auto signal = [&](int number) {
    app.process().signal(number);
    if (row.workerToo) {
      ::kill(workers[0], number);
      sentToTheWorker.push_back(number);
    }
  };
  if (row.afterSigterm) {
    signal(SIGTERM);
    std::this_thread::sleep_for(1ms);
  }
  signal(SIGHUP);

  if (row.workerKilled) {
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Termination requested by signal").empty(); },
                                   kPatience))
        << app.logText();
    ::kill(workers[0], SIGKILL);
  } else if (row.duringTranscription) {
    // The transcription goes on while the worker waits for the quit; it ends once the
    // worker has taken the signals.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return signalsLeftToTheApplication(app.log()).size() >= sentToTheWorker.size(); }, kPatience))
        << app.logText();
    hold.release();
  }

  const int status = app.process().wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << (WIFSIGNALED(status) ? ", ended by signal " + std::to_string(WTERMSIG(status)) : "")
      << "\n" << app.logText();
  EXPECT_EQ(json::parse(testing::readFile(app.dataFolder() / "last_run.json"))["cleanExit"], true);
  const auto marked = app.entries("run_marked_clean_exit");
  ASSERT_EQ(marked.size(), 1u) << app.logText();
  EXPECT_EQ(marked[0]["shutdown_completed"], true);
  std::vector<int> taken;
  for (const auto& entry : app.entries("Termination requested by signal")) taken.push_back(entry["signal"]);
  // Each signal taken is one of those sent; one that comes behind the first may find the
  // quit under way and the pipe no longer read. Which comes first is not ours to say: two
  // that are pending at once (a loaded machine, the process not yet scheduled) are
  // delivered lowest number first, SIGHUP before SIGTERM.
  ASSERT_FALSE(taken.empty()) << app.logText();
  for (const int number : taken) {
    EXPECT_TRUE(number == SIGHUP || (row.afterSigterm && number == SIGTERM)) << "signal " << number;
  }
  EXPECT_TRUE(testing::waitUntil([&] { return processesOfHome(app.home()).empty(); })) << "left running";
  // The quit's shutdown of the runtime (the install's activation had one of its own).
  std::vector<json> shutdown;
  bool quitting = false;
  for (const auto& entry : app.log()) {
    const std::string message = entry.value("msg", "");
    quitting = quitting || message == "Termination requested by signal";
    if (quitting && message == "native_runtime_shutdown_complete") shutdown.push_back(entry);
  }
  ASSERT_EQ(shutdown.size(), 1u) << app.logText();
  // Told to stop, not found gone, unless the worker was killed before the quit got to it.
  EXPECT_EQ(shutdown[0].value("worker_running", true), !row.workerKilled) << shutdown[0].dump();
  const std::vector<json> log = app.log();
  for (const auto& fault : faultsSince(log, signalled)) ADD_FAILURE() << "after the signal: " << fault.dump();
  for (const auto& entry : log) {
    EXPECT_EQ(entry.dump().find("needsRepair"), std::string::npos) << entry.dump();
  }
  if (row.workerToo && !row.workerKilled) {
    // It waited for the quit, which ended it; the grace never ran out.
    const std::vector<int> left = signalsLeftToTheApplication(log);
    EXPECT_NE(std::find(left.begin(), left.end(), SIGHUP), left.end()) << app.logText();
    EXPECT_TRUE(app.entries("native_worker_termination_grace_ended").empty()) << app.logText();
  }

  const std::size_t readyBefore = app.entries("Native runtime ready").size();
  Murmurel next(root_.path(), configuration());
  next.start();
  // The same home, so the same log: its second launch, on the models as they were.
  ASSERT_TRUE(testing::waitUntil([&] { return next.entries("Native runtime ready").size() > readyBefore; }, kPatience))
      << next.logText();
  EXPECT_EQ(next.entries("Native runtime ready").back()["whisper_loaded"], true) << next.logText();
  EXPECT_TRUE(next.entries("previous_run_unclean_exit").empty()) << next.logText();
  next.process().signal(SIGTERM);
  const int nextStatus = next.process().wait();
  EXPECT_TRUE(WIFEXITED(nextStatus) && WEXITSTATUS(nextStatus) == 0) << nextStatus;
  for (const auto& entry : next.log()) {
    EXPECT_EQ(entry.dump().find("needsRepair"), std::string::npos) << entry.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MurmurelHangupTest,
    ::testing::Values(HangupCase{"SighupAlone", false, false}, HangupCase{"SighupAfterSigterm", true, false},
                      HangupCase{"ClosedTerminalSignalsTheWorkerToo", false, true},
                      HangupCase{"LogoutSignalsTheWorkerToo", true, true},
                      HangupCase{"ClosedTerminalDuringATranscription", false, true, true},
                      HangupCase{"LogoutDuringATranscription", true, true, true},
                      HangupCase{"WorkerKilledDuringATranscriptionAfterTheLogout", true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The signal mask of each thread of a process, and the signals it ignores, from /proc.
std::uint64_t statusMask(const fs::path& status, std::string_view field) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  return 0;
}
constexpr std::uint64_t maskOf(int number) { return std::uint64_t{1} << (number - 1); }

struct IgnoredAtStartCase {
  const char* name;
  // What starts Murmurel, its path appended.
  std::vector<std::string> launcher;
  // The signal the launcher has it ignore; 0: none.
  int ignored;

  friend void PrintTo(const IgnoredAtStartCase& row, std::ostream* out) { *out << row.name; }
};

class MurmurelSignalsAtStartTest : public MurmurelSystemTest,
                                   public ::testing::WithParamInterface<IgnoredAtStartCase> {};

// Every thread of the running application has the termination signals blocked, so that
// none of their calls is interrupted by one: the signals wait for the main thread's
// event loop. One ignored when Murmurel started stays ignored: `nohup murmurel &`
// survives the terminal's hangup, and a script's background job the Ctrl+C meant for
// the script; SIGTERM still ends it through its quit.
TEST_P(MurmurelSignalsAtStartTest, EveryThreadHasTheSignalsBlockedAndAnIgnoredOneStaysIgnored) {
  const IgnoredAtStartCase& row = GetParam();
  Murmurel app(root_.path(), configuration());
  app.start({}, row.launcher);
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
      << app.logText();
  // Started by a shell, Murmurel is the shell's child.
  pid_t pid = app.process().pid();
  if (!row.launcher.empty() && row.launcher.front() == "/bin/sh") {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    children >> pid;
  }
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::uint64_t watched = 0;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    if (number != row.ignored) watched |= maskOf(number);
  }
  int threads = 0;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    ++threads;
    const std::uint64_t blocked = statusMask(task.path() / "status", "SigBlk:");
    std::ifstream nameFile(task.path() / "comm");
    std::string name;
    std::getline(nameFile, name);
    EXPECT_EQ(blocked & watched, watched) << "thread " << task.path().filename() << " (" << name << ")";
  }
  // The pool, the audio, the X connections, the reactor, the worker's reader: many.
  EXPECT_GT(threads, 5);
  if (row.ignored != 0) {
    EXPECT_NE(statusMask(proc / "status", "SigIgn:") & maskOf(row.ignored), 0u);
    // The worker shares the terminal, and ignores it too.
    const std::vector<pid_t> workers = processesOfHome(app.home());
    EXPECT_GE(workers.size(), 2u);
    for (const pid_t other : workers) {
      if (other == pid || other == app.process().pid()) continue;
      const fs::path status = "/proc/" + std::to_string(other) + "/status";
      EXPECT_NE(statusMask(status, "SigIgn:") & maskOf(row.ignored), 0u) << "worker " << other;
      ::kill(other, row.ignored);
    }
    ::kill(pid, row.ignored);
  }
  ::kill(pid, SIGTERM);
  const int status = app.process().wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << (WIFSIGNALED(status) ? ", ended by signal " + std::to_string(WTERMSIG(status)) : "")
      << "\n" << app.logText();
  // Sent first, the ignored one would have been taken with SIGTERM or before it.
  std::vector<int> taken;
  for (const auto& entry : app.entries("Termination requested by signal")) taken.push_back(entry["signal"]);
  EXPECT_EQ(taken, std::vector<int>{SIGTERM}) << app.logText();
  // Nor did the worker take it as one to leave to the application.
  EXPECT_TRUE(app.entries("native_worker_termination_signal_left_to_application").empty()) << app.logText();
  EXPECT_EQ(json::parse(testing::readFile(app.dataFolder() / "last_run.json"))["cleanExit"], true);
  EXPECT_TRUE(testing::waitUntil([&] { return processesOfHome(app.home()).empty(); })) << "left running";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MurmurelSignalsAtStartTest,
    ::testing::Values(IgnoredAtStartCase{"Plain", {}, 0}, IgnoredAtStartCase{"Nohup", {"nohup"}, SIGHUP},
                      // No job control in a script: its background job ignores SIGINT. The
                      // shell waits for the job and ends with its status.
                      IgnoredAtStartCase{"ScriptsBackgroundJob", {"/bin/sh", "-c", "\"$0\" & wait $!"}, SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MurmurelSystemTest, ASecondStartLeavesTheFirstAloneAndRaisesItsWindowWhereCtrlQQuits) {
  Murmurel first(root_.path(), configuration());
  first.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !first.entries("Application launched").empty(); }, kPatience));

  // Ready, in the tray: the window the second start opens is the tray's.
  ASSERT_TRUE(testing::waitUntil([&] { return !first.entries("HotkeyManager started successfully").empty(); },
                                 kPatience))
      << first.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return trayIconCount() > 0; }, kPatience));

  Murmurel second(root_.path(), configuration());
  const fs::path secondErrors = root_.path() / "second-stderr.txt";
  second.start(secondErrors);
  const int status = second.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Said once the first had raised its window and answered so.
  EXPECT_EQ(testing::readFile(secondErrors), "Murmurel is already running; its window was brought to the front.\n");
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

  // The raised window has the keyboard: Ctrl+Q, shown beside its "Quit", quits as that does.
  const std::string quitBegan = formatIso8601Milliseconds(std::chrono::system_clock::now());
  testing::XTestTypist typist(std::getenv("DISPLAY"));
  typist.press(XK_Control_L);
  typist.tap(XK_q);
  typist.release(XK_Control_L);
  typist.sync();
  const bool quit = testing::waitUntil([&] { return !processExists(first.process().pid()); }, kPatience);
  if (!quit) first.process().signal(SIGTERM);
  EXPECT_TRUE(quit) << "Ctrl+Q in the tray window did not quit";
  const int firstStatus = first.process().wait();
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
  EXPECT_EQ(first.entries("run_marked_clean_exit").size(), 1u) << first.logText();
  // Logged as asked for, and its teardown stopped the hotkey and the polling once.
  using Lines = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(quitLinesSince(first.log(), quitBegan), (Lines{{"Termination requested from the menu", {"info"}},
                                                           {"Stopped", {"info"}},
                                                           {"Permission polling stopped", {"debug"}}}))
      << first.logText();
}

// A start while the first quits: the first's quit held at its run record (the library
// preloaded into it holds each write of the quit while the file `hold` exists), the
// second start finds it quitting, waits for it to end, and then runs.
TEST_F(MurmurelSystemTest, AStartDuringTheFirstsQuitWaitsForItToEndAndThenRuns) {
  const fs::path hold = root_.path() / "hold-the-quit";
  std::ofstream(hold) << "held\n";
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  Murmurel first(root_.path(), configuration(),
                 {{"LD_PRELOAD", MURMUREL_SLOW_RUN_RECORD_PRELOAD},
                  {"MURMUREL_SLOW_RUN_RECORD_HOLD", hold.string()},
                  // Preloaded ahead of the address sanitizer's runtime, which then must not refuse to start.
                  {"ASAN_OPTIONS", std::string(asanOptions != nullptr ? asanOptions : "") + ":verify_asan_link_order=0"}});
  first.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !first.entries("Application launched").empty(); }, kPatience))
      << first.logText();
  first.process().signal(SIGTERM);
  ASSERT_TRUE(testing::waitUntil([&] { return !first.entries("Termination requested by signal").empty(); },
                                 kPatience))
      << first.logText();

  const fs::path secondErrors = root_.path() / "second-stderr.txt";
  const auto said = [&](const std::string& text) {
    return fs::exists(secondErrors) && testing::readFile(secondErrors).find(text) != std::string::npos;
  };
  Murmurel second(root_.path(), configuration());
  second.start(secondErrors);
  ASSERT_TRUE(testing::waitUntil(
      [&] { return said("Murmurel is starting or quitting; this start waits for it.") || second.process().tryWait(); },
      kPatience));
  ASSERT_FALSE(second.process().tryWait()) << "the second start ended while the first quit: "
                                           << testing::readFile(secondErrors);
  EXPECT_TRUE(processExists(first.process().pid())) << "the first's quit was not held";

  // The quit goes on and ends; then the second start runs, alone.
  fs::remove(hold);
  const int firstStatus = first.process().wait();
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
  // One home, one log: the second launch is the log's second.
  ASSERT_TRUE(testing::waitUntil([&] { return first.entries("Application launched").size() == 2; }, kPatience))
      << first.logText() << testing::readFile(secondErrors);
  EXPECT_EQ(first.entries("run_marked_clean_exit").size(), 1u) << first.logText();
  EXPECT_TRUE(processExists(second.process().pid()));
  EXPECT_FALSE(said("already running")) << testing::readFile(secondErrors);

  second.process().signal(SIGTERM);
  const int secondStatus = second.process().wait();
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
}

// An instance whose quit never ends (a process that holds the lock and does not listen):
// the start waits for it as long as its bound, which the test build shortens, then says
// so and fails, without running.
TEST_F(MurmurelSystemTest, AStartWhileAQuitNeverEndsSaysSoAndFails) {
  const fs::path folder = root_.path() / "run" / "murmurel";
  fs::create_directories(folder);
  fs::permissions(root_.path() / "run", fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  const int lock = ::open((folder / "murmurel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const fs::path errors = root_.path() / "stderr.txt";
  Murmurel app(root_.path(), configuration(), {{"MURMUREL_TEST_INSTANCE_QUIT_WAIT_MS", "1500"}});
  const auto started = std::chrono::steady_clock::now();
  app.start(errors);
  const int status = app.process().wait();
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(lock);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(testing::readFile(errors),
            "Murmurel is starting or quitting; this start waits for it.\n"
            "murmurel: Murmurel is starting or quitting and has neither answered nor ended within 1500 ms; start it "
            "again later.\n");
  EXPECT_GE(took, 1500ms);
  EXPECT_FALSE(fs::exists(app.logFile())) << app.logText();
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

// A crash at the very end of the teardown, as the Qt application object goes (after the
// quit, the worker's shutdown and every window): the run is not recorded as a clean
// exit, and the next start reports it as it reports any unclean exit.
TEST_F(MurmurelSystemTest, ACrashInTheTeardownLeavesTheRunUncleanForTheNextStart) {
  const fs::path standardError = root_.path() / "stderr.txt";
  {
    Murmurel app(root_.path(), configuration(), {{"MURMUREL_TEST_CRASH_IN_TEARDOWN", "1"}});
    app.start(standardError);
    ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience))
        << app.logText();
    app.process().signal(SIGTERM);
    const int status = app.process().wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
    // The quit itself went as ever (the worker shut down), but the run never got to its
    // last step. (What the log had queued is lost with the process.)
    const json lastRun = json::parse(testing::readFile(app.dataFolder() / "last_run.json"));
    EXPECT_EQ(lastRun["cleanExit"], false) << lastRun.dump();
    EXPECT_EQ(lastRun["phase"], "terminating") << lastRun.dump();
    EXPECT_EQ(lastRun["nativeRuntimeState"], "shutdown") << lastRun.dump();
    EXPECT_TRUE(app.entries("run_marked_clean_exit").empty()) << app.logText();
  }

  Murmurel next(root_.path(), configuration());
  next.start(standardError);
  // The same home, so the same log: its second launch.
  ASSERT_TRUE(testing::waitUntil([&] { return next.entries("Application launched").size() == 2; }, kPatience))
      << next.logText();
  const auto unclean = next.entries("previous_run_unclean_exit");
  ASSERT_EQ(unclean.size(), 1u) << next.logText();
  EXPECT_EQ(unclean[0]["previous_phase"], "terminating");
  EXPECT_EQ(unclean[0]["native_runtime_state"], "shutdown");
  next.process().signal(SIGTERM);
  const int status = next.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(json::parse(testing::readFile(next.dataFolder() / "last_run.json"))["cleanExit"], true);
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

// The tray host ends (a panel restarted, or one that crashed) while Murmurel runs: the
// tray window becomes an ordinary window on screen, so the application stays within
// reach; once a tray host runs again the icon docks there and the window goes back to
// being its popup. On a display of the test's own, so no other test loses its tray.
TEST_F(MurmurelSystemTest, TheTrayHostGoingAwayAndComingBackKeepsTheApplicationInReach) {
  testing::PrivateXServer display({"-screen", "0", "800x600x24"});
  ASSERT_FALSE(display.display().empty()) << display.failure();
  auto tray = startTrayHost(display.display());
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        testing::ChildProcess tree({"xwininfo", "-display", display.display(), "-root", "-tree"});
        const bool panel = tree.readUntil().find("(\"panel\" \"trayer\")") != std::string::npos;
        tree.wait();
        return panel;
      },
      kPatience));
  // The panel's own windows, before anything docks.
  const std::size_t emptyTray = trayIconCount(display.display());

  Murmurel app(root_.path(), configuration(), {{"DISPLAY", display.display()}});
  app.start();
  ASSERT_TRUE(testing::waitUntil([&] { return !app.entries("Application launched").empty(); }, kPatience))
      << app.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return trayIconCount(display.display()) == emptyTray + 1; }, kPatience))
      << app.logText();
  EXPECT_TRUE(app.entries("No system tray: showing the status window").empty());
  EXPECT_FALSE(statusWindowViewable(display.display()));

  // The tray host is killed: the window comes on screen, and the log says why.
  tray->killAndWait();
  tray.reset();
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !app.entries("System tray went away: showing the status window").empty(); }, kPatience))
      << app.logText();
  EXPECT_TRUE(testing::waitUntil([&] { return statusWindowViewable(display.display()); }, kPatience));
  saveDisplay(display.display(), "murmurel_tray_gone_window.png");

  // Started again: the icon docks there, and the window is the tray's popup again.
  tray = startTrayHost(display.display());
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !app.entries("System tray is back: the status window returns to it").empty(); }, kPatience))
      << app.logText();
  EXPECT_TRUE(testing::waitUntil([&] { return trayIconCount(display.display()) == emptyTray + 1; }, kPatience));
  EXPECT_FALSE(statusWindowViewable(display.display()));
  saveDisplay(display.display(), "murmurel_tray_back.png");
  EXPECT_EQ(app.entries("System tray went away: showing the status window").size(), 1u);
  EXPECT_EQ(app.entries("System tray is back: the status window returns to it").size(), 1u);

  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  tray->killAndWait();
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

// Where the desktop's tray shows Murmurel's icon: a window inside trayer's panel, in
// root coordinates; none while nothing is docked there.
std::optional<Rect> trayIcon() {
  testing::ChildProcess tree({"xwininfo", "-root", "-tree"});
  const std::string output = tree.readUntil();
  tree.wait();
  std::istringstream lines(output);
  std::string line;
  std::size_t panelIndent = std::string::npos;
  while (std::getline(lines, line)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (panelIndent == std::string::npos) {
      if (line.find("(\"panel\" \"trayer\")") != std::string::npos) panelIndent = indent;
      continue;
    }
    if (indent <= panelIndent) break;
    if (line.find("Murmurel") == std::string::npos) continue;
    // "0x… "Murmurel": (…)  22x22+0+1  +1000+577": the size, then the place on the root.
    static const std::regex geometry(R"(\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
    std::smatch match;
    if (!std::regex_search(line, match, geometry)) continue;
    const Rect icon{std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[1]), std::stoi(match[2])};
    if (icon.width > 1 && icon.height > 1) return icon;
  }
  return std::nullopt;
}

// The test desktop's windows as xwininfo lists them, for a failure's message.
std::string windowTree() {
  testing::ChildProcess tree({"xwininfo", "-root", "-tree"});
  std::string output = tree.readUntil();
  tree.wait();
  return output;
}

// The pixels of `area` on the test desktop, row by row.
std::vector<std::uint32_t> pixelsOf(const Rect& area) {
  const testing::ScreenPixels screen = testing::grabScreen(std::getenv("DISPLAY"));
  std::vector<std::uint32_t> pixels;
  for (int y = std::max(0, area.y); y < std::min(screen.height, area.y + area.height); ++y) {
    for (int x = std::max(0, area.x); x < std::min(screen.width, area.x + area.width); ++x) {
      pixels.push_back(screen.pixels[static_cast<std::size_t>(y) * screen.width + x]);
    }
  }
  return pixels;
}

// The entries at warning or error level dated `since` (ISO 8601 with milliseconds, as
// the log writes them) or later.
std::vector<json> warningsSince(const std::vector<json>& log, const std::string& since) {
  std::vector<json> found;
  for (const auto& entry : log) {
    const std::string level = entry.value("lvl", "");
    if ((level == "warn" || level == "error") && entry.value("ts", "") >= since) found.push_back(entry);
  }
  return found;
}

struct FailedInstallQuitCase {
  const char* name;
  ModelHost::Serving serving;
  const char* state;  // what the install's failure leaves the models in
  enum class Quit { sigterm, ctrlQ, quitRow } quit;

  friend void PrintTo(const FailedInstallQuitCase& row, std::ostream* out) { *out << row.name; }
};

class MurmurelFailedInstallQuitTest : public MurmurelSystemTest,
                                      public ::testing::WithParamInterface<FailedInstallQuitCase> {};

// The first run of a new user whose install failed (no files on the model host, or files
// that are not the pinned ones): the user opens the tray window from the icon, moves the
// pointer over every row and quits. The process ends at once with status 0, nothing
// reported by the heap or the sanitizers, the run recorded as a clean exit, and nothing
// logged at warning or above once the quit began: a quit is no fault.
TEST_P(MurmurelFailedInstallQuitTest, TheTrayWindowHoveredThenQuitEndsTheRunCleanly) {
  const FailedInstallQuitCase& row = GetParam();
  ModelHost host(row.serving);
  const fs::path hostFolder = root_.path() / "host";
  fs::create_directories(hostFolder);
  host.writeConfiguration(hostFolder);
  // The heap's own complaints go to standard error, kept in a file with the
  // undefined-behaviour checker's.
  const fs::path reports = root_.path() / "sanitizer-reports";
  const std::map<std::string, std::string> overrides = sanitizerReportsIn(reports);
  const fs::path standardError = root_.path() / "stderr.txt";
  const std::size_t traysBefore = trayIconCount();

  Murmurel app(root_.path(), hostFolder / "test-build.json", overrides);
  app.start(standardError);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& failure : app.entries("local_model_lifecycle_failed")) {
          if (failure.value("state", "") == row.state) return true;
        }
        return false;
      },
      kPatience))
      << app.logText();
  ASSERT_TRUE(testing::waitUntil([&] { return trayIconCount() > traysBefore && trayIcon(); }, kPatience))
      << windowTree();

  // The icon opens the tray window.
  testing::X11WindowProbe probe(std::getenv("DISPLAY"));
  const Rect icon = *trayIcon();
  probe.click(icon.x + icon.width / 2, icon.y + icon.height / 2);
  probe.sync();
  const std::optional<Rect> window = settledWindow(probe, "Murmurel");
  ASSERT_TRUE(window) << "the tray window never showed\n" << app.logText();
  saveScreenshot(std::string("murmurel_failed_install_") + row.name + "_tray_window.png");

  // The pointer over every row, top to bottom, and out again. The server hands the
  // window its moves in order, so once the last row's highlight is gone again the window
  // has handled every move.
  const std::vector<std::uint32_t> unhovered = pixelsOf(*window);
  const int middle = window->x + window->width / 2;
  // Down to the middle of the last row ("Quit", a row's height above the window's foot).
  for (int y = window->y + 1; y <= window->y + window->height - 20; y += 3) {
    probe.moveTo(middle, y);
    probe.sync();
  }
  EXPECT_TRUE(testing::waitUntil([&] { return pixelsOf(*window) != unhovered; }, kPatience))
      << "the last row never showed the pointer over it";
  saveScreenshot(std::string("murmurel_failed_install_") + row.name + "_last_row_hovered.png");
  probe.moveTo(window->x - 40, window->y + window->height / 2);
  probe.sync();
  EXPECT_TRUE(testing::waitUntil([&] { return pixelsOf(*window) == unhovered; }, kPatience))
      << "the tray window never looked as before the pointer came";

  const std::string quitBegan = formatIso8601Milliseconds(std::chrono::system_clock::now());
  const auto quitStarted = std::chrono::steady_clock::now();
  switch (row.quit) {
    case FailedInstallQuitCase::Quit::ctrlQ:
      probe.key(XK_Control_L, true);
      probe.key(XK_q, true);
      probe.key(XK_q, false);
      probe.key(XK_Control_L, false);
      probe.sync();
      break;
    case FailedInstallQuitCase::Quit::quitRow:
      probe.click(middle, window->y + window->height - 20);
      probe.sync();
      break;
    case FailedInstallQuitCase::Quit::sigterm:
      app.process().signal(SIGTERM);
      break;
  }
  std::optional<int> status;
  if (testing::waitUntil([&] { return (status = app.process().tryWait()).has_value(); }, kPatience)) {
    EXPECT_LT(std::chrono::steady_clock::now() - quitStarted, 5s);
  } else {
    app.process().signal(SIGKILL);
    ADD_FAILURE() << "the quit did not end the process";
    status = app.process().wait();
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << "\n" << testing::readFile(standardError) << app.logText();
  for (const auto& entry : fs::directory_iterator(reports)) {
    ADD_FAILURE() << entry.path() << ":\n" << testing::readFile(entry.path());
  }
  const std::string errors = fs::exists(standardError) ? testing::readFile(standardError) : "";
  for (const char* sign : {"Sanitizer", "runtime error", "free()", "malloc()", "corrupted", "double free"}) {
    EXPECT_EQ(errors.find(sign), std::string::npos) << errors;
  }
  const json lastRun = json::parse(testing::readFile(app.dataFolder() / "last_run.json"));
  EXPECT_EQ(lastRun["cleanExit"], true) << lastRun.dump();
  EXPECT_EQ(app.entries("run_marked_clean_exit").size(), 1u) << app.logText();
  for (const auto& warning : warningsSince(app.log(), quitBegan)) ADD_FAILURE() << warning.dump();
  // Logged once as asked for, by the menu or by the signal, and the teardown stopped the
  // hotkey and the polling once.
  using Lines = std::map<std::string, std::vector<std::string>>;
  const std::string request = row.quit == FailedInstallQuitCase::Quit::sigterm ? "Termination requested by signal"
                                                                               : "Termination requested from the menu";
  EXPECT_EQ(quitLinesSince(app.log(), quitBegan),
            (Lines{{request, {"info"}}, {"Stopped", {"info"}}, {"Permission polling stopped", {"debug"}}}))
      << app.logText();
  EXPECT_TRUE(testing::waitUntil([&] { return processesOfHome(app.home()).empty(); })) << "left running";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MurmurelFailedInstallQuitTest,
    ::testing::Values(FailedInstallQuitCase{"NoFilesOnTheHostQuitBySigterm", ModelHost::Serving::nothing, "needsRepair",
                                            FailedInstallQuitCase::Quit::sigterm},
                      FailedInstallQuitCase{"NoFilesOnTheHostQuitByCtrlQ", ModelHost::Serving::nothing, "needsRepair",
                                            FailedInstallQuitCase::Quit::ctrlQ},
                      FailedInstallQuitCase{"NoFilesOnTheHostQuitByTheQuitRow", ModelHost::Serving::nothing,
                                            "needsRepair", FailedInstallQuitCase::Quit::quitRow},
                      FailedInstallQuitCase{"OtherBytesOnTheHostQuitBySigterm", ModelHost::Serving::otherBytes, "blocked",
                                            FailedInstallQuitCase::Quit::sigterm},
                      FailedInstallQuitCase{"OtherBytesOnTheHostQuitByCtrlQ", ModelHost::Serving::otherBytes, "blocked",
                                            FailedInstallQuitCase::Quit::ctrlQ}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmurel::app_system_test
