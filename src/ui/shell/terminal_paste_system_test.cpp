// Delivery into real terminal emulators on the private desktop (scripts/with-desktop):
// xterm, which pastes the primary selection with Shift+Insert, and LXTerminal (VTE),
// which pastes the clipboard with Ctrl+Shift+V. A `cat` in the terminal writes what it
// receives to a file; the user's clipboard and primary selection, held by xclip as
// another application would hold them, are checked with xclip afterwards.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/test_support/test_log.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "session/result_delivery.h"
#include "testing/executables.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/test_support/desktop_delivery_rig.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Child = testing::DesktopChild;

struct TestTerminal {
  std::string name;  // its window class, and its Debian package
  PasteShortcut shortcut;
  // The terminal running `command` (a shell command line), keeping whatever it writes of
  // its own in `folder`.
  std::vector<std::string> (*argv)(const std::string& executable, const std::string& command,
                                   const fs::path& folder);
};

const TestTerminal kXterm{"xterm", PasteShortcut::shiftInsert,
                          [](const std::string& executable, const std::string& command, const fs::path&) {
                            return std::vector<std::string>{executable, "-e", "sh", "-c", command};
                          }};
// Its own process, not a window of another instance, with its settings file in the
// folder rather than the user's home.
const TestTerminal kLxterminal{
    "lxterminal", PasteShortcut::controlShiftV,
    [](const std::string& executable, const std::string& command, const fs::path& folder) {
      return std::vector<std::string>{"/usr/bin/env", "XDG_CONFIG_HOME=" + (folder / "config").string(), executable,
                                      "--no-remote", "--command=sh -c \"" + command + "\""};
    }};

std::string withoutOuterSpaces(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

class TerminalPasteSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::DesktopDeliveryRig::unavailableReason()) GTEST_SKIP() << *reason;
    rig_ = std::make_unique<testing::DesktopDeliveryRig>(
        testing::DesktopDeliveryRig::Options{&log_.logger(), &main_});
  }

  void TearDown() override {
    if (rig_) rig_->stop();
  }

  // The user has copied one text and selected another; the terminal runs `cat` into a
  // file, its line editing off so that every byte reaches `cat` as it arrives. Then a
  // dictation is delivered into it; with `quitDuringTheWait` the application quits (the
  // rig stops) while the user's clipboard and selection are still to come back.
  void dictateInto(const TestTerminal& terminal, bool quitDuringTheWait = false) {
    const std::optional<std::string> executable = testing::executableOnPath(terminal.name);
    if (!executable) GTEST_SKIP() << terminal.name << " is not installed (scripts/bootstrap installs it)";

    auto userCopy = rig_->xclipCopy("the user's clipboard");
    auto userSelection = rig_->xclipCopy("the user's selection", "primary");
    ASSERT_TRUE(rig_->runUntil([&] {
      return rig_->xclipRead("UTF8_STRING") == "the user's clipboard" &&
             rig_->xclipRead("UTF8_STRING", "primary") == "the user's selection";
    }));

    const fs::path ready = folder_.path() / "ready";
    const fs::path received = folder_.path() / "received";
    const std::string command =
        "stty -icanon && touch '" + ready.string() + "' && exec cat > '" + received.string() + "'";
    Child app(terminal.argv(*executable, command, folder_.path()));
    ASSERT_TRUE(app.started());
    // The shell has set the terminal up and the terminal is in front, by its class.
    std::optional<FrontmostApplication> front;
    ASSERT_TRUE(rig_->runUntil([&] {
      front = rig_->frontApplication();
      return fs::exists(ready) && fs::exists(received) && front && pasteShortcutFor(*front) == terminal.shortcut;
    })) << "in front: " << (front ? front->className.value_or("?") : "nothing");

    bool done = false;
    rig_->delivery().applyResult({"hello from murmurel", "hello from murmurel", "en", true, false},
                                 [&] { done = true; });
    // The terminal has the text, and nothing else (a Ctrl+V would have sent 0x16).
    std::string text;
    EXPECT_TRUE(rig_->runUntil([&] {
      text = testing::readFile(received);
      return withoutOuterSpaces(text) == "hello from murmurel";
    })) << "the terminal received \"" << text << "\"";
    EXPECT_FALSE(done);
    if (quitDuringTheWait) {
      rig_->stop();
      EXPECT_EQ(log_.entries("Quit during a paste — restoring the clipboard now").size(), 1u);
      rig_->letRestoreDelayPass();
      EXPECT_TRUE(rig_->runUntil([] { return true; }));  // what the restore's timer posted
      EXPECT_FALSE(done);
    } else {
      rig_->letRestoreDelayPass();
      ASSERT_TRUE(rig_->runUntil([&] { return done; }));
    }

    // Both of the user's selections are back.
    EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), "the user's clipboard");
    EXPECT_EQ(rig_->xclipRead("UTF8_STRING", "primary"), "the user's selection");
    EXPECT_EQ(log_.entries("Clipboard restored after paste").size(), 1u);
    if (pastesPrimarySelection(terminal.shortcut)) {
      EXPECT_EQ(log_.entries("Primary selection restored after paste").size(), 1u);
    } else {
      // Never taken: the user's own selection stays with its owner.
      EXPECT_FALSE(userSelection->exited());
      EXPECT_TRUE(log_.entries("Primary selection restored after paste").empty());
    }
    EXPECT_EQ(testing::readFile(received), text);  // nothing more arrived
    // The terminal as the user sees it (by now it has drawn what `cat` echoed).
    saveScreen("terminal_paste_" + terminal.name + (quitDuringTheWait ? "_quit" : ""));
  }

  static void saveScreen(const std::string& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) testing::saveScreenshot(screen->grabWindow(0).toImage(), name);
  }

  testing::TempDir folder_;
  testing::TestLog log_;
  testing::QtMainExecutor main_;
  std::unique_ptr<testing::DesktopDeliveryRig> rig_;
};

TEST_F(TerminalPasteSystemTest, XtermGetsTheTextThroughThePrimarySelection) { dictateInto(kXterm); }

TEST_F(TerminalPasteSystemTest, LxterminalGetsTheTextThroughTheClipboard) { dictateInto(kLxterminal); }

// The quit puts both selections back before the Qt application ends; nothing of the
// paste ends afterwards.
TEST_F(TerminalPasteSystemTest, AQuitWhileXtermsPasteWaitsPutsBothSelectionsBack) {
  dictateInto(kXterm, /*quitDuringTheWait=*/true);
}

}  // namespace
}  // namespace murmurel
