#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/desktop_file_mail_applications.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "session/power_mode_manager.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using std::chrono::seconds;

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t result = reply != nullptr ? reply->atom : XCB_NONE;
  std::free(reply);
  return result;
}

// A top-level window of a test client, with the class and title a real application's
// window would carry.
class TestWindow {
 public:
  TestWindow(xcb_connection_t* connection, std::optional<std::string> instance, std::optional<std::string> className,
             std::optional<std::string> title)
      : connection_(connection) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    root_ = screen->root;
    id_ = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, id_, root_, 0, 0, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (instance || className) {
      std::string value = instance.value_or("") + '\0' + className.value_or("") + '\0';
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(value.size()), value.data());
    }
    if (title) {
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id_, atom(connection, "_NET_WM_NAME"),
                          atom(connection, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title->size()),
                          title->data());
    }
    xcb_map_window(connection, id_);
    xcb_flush(connection);
  }
  ~TestWindow() {
    xcb_destroy_window(connection_, id_);
    xcb_flush(connection_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  std::uint32_t id() const { return id_; }

  // Asks the window manager to activate the window, as a task bar would.
  void activate() {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id_;
    message.type = atom(connection_, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // from a pager
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
  }

  // Without a window manager: the test sets the root's active window itself.
  void setActiveWithoutWindowManager() {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom(connection_, "_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &id_);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  std::uint32_t id_ = 0;
};

// Passes every call to the real source and remembers which window each decision read,
// so the test knows which published mode belongs to which window.
class RecordingSource final : public FrontmostApplicationSource {
 public:
  explicit RecordingSource(FrontmostApplicationSource& real) : real_(real) {}
  std::optional<FrontmostApplication> frontmostApplication() override {
    std::optional<FrontmostApplication> front = real_.frontmostApplication();
    lastRead = front ? front->window : 0;
    return front;
  }
  std::optional<std::string> focusedWindowTitle(const FrontmostApplication& application, std::size_t max) override {
    return real_.focusedWindowTitle(application, max);
  }
  bool startWatching(std::function<void()> onActivation) override { return real_.startWatching(std::move(onActivation)); }
  void stopWatching() override { real_.stopWatching(); }

  std::uint32_t lastRead = 0;  // only on the manager's queue

 private:
  FrontmostApplicationSource& real_;
};

// Runs the published decisions at once, on the manager's queue, pairing each with
// the window its decision read.
class DecisionLog final : public MainExecutor {
 public:
  explicit DecisionLog(RecordingSource& source) : source_(source) {}
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    current_ = source_.lastRead;
    work();
  }
  void record(PowerMode mode) {
    decisions_.push_back({current_, mode});
    changed_.notify_all();
  }
  // The mode of the first decision, from now on, that read `window`.
  std::optional<PowerMode> modeFor(std::uint32_t window, std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<PowerMode> mode;
    changed_.wait_for(lock, seconds(20), [&] {
      for (std::size_t i = from; i < decisions_.size(); ++i) {
        if (decisions_[i].first == window) {
          mode = decisions_[i].second;
          return true;
        }
      }
      return false;
    });
    return mode;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return decisions_.size();
  }

 private:
  RecordingSource& source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t current_ = 0;
  std::vector<std::pair<std::uint32_t, PowerMode>> decisions_;
};

struct PowerModeRig {
  explicit PowerModeRig(std::string display = "")
      : x11(log.logger(), reactor, {display, std::chrono::milliseconds(2000)}),
        mail(log.logger(), {AppPaths::fromEnvironment().dataFolders}),
        manager(log.logger(), TaskPool::shared(),
                {&recording, &mail, &decisions, [this](PowerMode mode) { decisions.record(mode); }}) {}

  testing::TestLog log;
  FdReactor reactor;
  X11FrontmostApplicationSource x11;
  RecordingSource recording{x11};
  DecisionLog decisions{recording};
  DesktopFileMailApplications mail;
  PowerModeManager manager;
};

std::optional<std::string> displayMissing() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "DISPLAY is unset: run under scripts/with-desktop";
  return std::nullopt;
}

class PowerModeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = displayMissing()) GTEST_SKIP() << *missing;
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    if (dataDirs != nullptr) savedDataDirs_ = dataDirs;
    // The mail client's desktop file sits in a data folder of this test only.
    const std::filesystem::path applications = dataDirs_.path() / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "org.example.TestMailer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Mailer\nExec=testmailer %u\n"
           "MimeType=message/rfc822;x-scheme-handler/mailto;\n";
    ::setenv("XDG_DATA_DIRS", dataDirs_.path().c_str(), 1);
    connection_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection_), 0);
  }
  void TearDown() override {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    if (savedDataDirs_) {
      ::setenv("XDG_DATA_DIRS", savedDataDirs_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_DIRS");
    }
  }

  // Activates `window` and returns the mode the decision made for it.
  std::optional<PowerMode> activate(PowerModeRig& rig, TestWindow& window) {
    const std::size_t from = rig.decisions.count();
    window.activate();
    return rig.decisions.modeFor(window.id(), from);
  }

  testing::TempHome home_;  // XDG_DATA_HOME, without desktop files
  testing::TempDir dataDirs_;
  std::optional<std::string> savedDataDirs_;
  xcb_connection_t* connection_ = nullptr;
};

TEST_F(PowerModeSystemTest, ModeFollowsTheActiveWindowUnderAWindowManager) {
  PowerModeRig rig;
  rig.manager.startMonitoring();

  TestWindow gmail(connection_, "Navigator", "firefox", "Inbox (2) - someone@gmail.com - Gmail");
  TestWindow otherBrowser(connection_, "chromium", "Chromium", "Inbox - Gmail");
  TestWindow proton(connection_, "Navigator", "firefox", "Inbox | Proton Mail");
  TestWindow protonOneWord(connection_, "Navigator", "firefox", "ProtonMail");
  TestWindow mailer(connection_, "testmailer", "Testmailer", "Inbox");
  TestWindow anonymous(connection_, std::nullopt, std::nullopt, std::nullopt);
  TestWindow notUtf8(connection_, "Navigator", "firefox", std::string("Gmail \xff\xfe"));

  struct Step {
    TestWindow* window;
    PowerMode expected;
  };
  const Step steps[] = {
      {&gmail, PowerMode::email},       {&otherBrowser, PowerMode::defaultMode}, {&proton, PowerMode::email},
      {&protonOneWord, PowerMode::defaultMode}, {&mailer, PowerMode::email},    {&anonymous, PowerMode::defaultMode},
      {&gmail, PowerMode::email},       {&notUtf8, PowerMode::defaultMode},     {&gmail, PowerMode::email},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(activate(rig, *steps[i].window), steps[i].expected) << "step " << i;
  }
  // The window manager may set the active window more than once for one activation;
  // each setting is a decision of its own.
  for (const char* line : {"Power mode: email (Testmailer)", "Power mode: active window has no WM_CLASS",
                           "Power mode: window title not valid UTF-8"}) {
    EXPECT_FALSE(rig.log.entries(line).empty()) << line;
  }

  rig.manager.stopMonitoring();
  // Activations the watcher reported before it stopped may still be queued: let them
  // finish before counting.
  rig.manager.waitUntilIdle();
  const std::size_t before = rig.decisions.count();
  gmail.activate();
  xcb_flush(connection_);
  // One more round trip through the server: a watcher still running would have been told.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  rig.manager.waitUntilIdle();
  EXPECT_EQ(rig.decisions.count(), before);
}

// Without a window manager (which would itself read and draw a title of megabytes), on
// an X server of the test's own: a title of megabytes, then the server going away.
TEST_F(PowerModeSystemTest, AHugeTitleAndAnXServerThatGoesAwayGiveTheDefaultModeAndALogEntry) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  testing::PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << server.failure();
  xcb_connection_t* client = xcb_connect(server.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(client), 0) << server.display();
  {
    PowerModeRig rig(server.display());
    rig.manager.startMonitoring();
    TestWindow gmail(client, "Navigator", "firefox", "Gmail");
    const std::size_t from = rig.decisions.count();
    gmail.setActiveWithoutWindowManager();
    EXPECT_EQ(rig.decisions.modeFor(gmail.id(), from), PowerMode::email);

    TestWindow huge(client, "Navigator", "firefox", "Gmail " + std::string(2 * 1024 * 1024, 'x'));
    const std::size_t beforeHuge = rig.decisions.count();
    huge.setActiveWithoutWindowManager();
    EXPECT_EQ(rig.decisions.modeFor(huge.id(), beforeHuge), PowerMode::defaultMode);
    EXPECT_EQ(rig.log.entries("Power mode: window title too long").size(), 1u);

    const std::size_t beforeLoss = rig.decisions.count();
    server.stop();
    EXPECT_EQ(rig.decisions.modeFor(0, beforeLoss), PowerMode::defaultMode) << "a decision that finds no window";
    rig.manager.waitUntilIdle();
    EXPECT_EQ(rig.log.entries("Window watching stopped: the X display went away").size(), 1u);
    EXPECT_EQ(rig.log.entries("X display connection lost").size(), 1u);
  }
  xcb_disconnect(client);
}

}  // namespace
}  // namespace murmurel
