/*
 * Tests how check results become answers, and how the window behaves with a real UpdaterManager
 * fed by a scripted feed server and a URL opener that records what it opens. The fixture builds
 * the updater lazily on first call and counts its builds in made_. settle() waits for the updater
 * to go idle, then runs what the manual main executor holds, which is when answers reach the box.
 * Tests cover a build without a feed, an unreachable feed pressed twice, a signed feed naming a
 * newer release, and a window destroyed before its answer arrives, saving screenshots of the box
 * along the way.
 */
#include "ui/shell/update_check_window.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "application/updates/test_support/update_feed_signer.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/http_post_client.h"
#include "diagnostics/test_support/test_log.h"
#include "session/update_feed_fetching.h"
#include "session/url_opening.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using Outcome = UpdaterManager::CheckResult::Outcome;

// The reasons show how sentence() capitalises and adds a full stop, and the two found cases show
// that only a failure to open the page counts as a problem.
TEST(UpdateCheckAnswerTest, EveryOutcomeHasAnAnswerThatSaysWhatToKnow) {
  struct Case {
    const char* name;
    UpdaterManager::CheckResult result;
    const char* text;
    const char* informative;
    bool problem;
  };
  // Display version, build version and release page, as the expected headline and detail show.
  const UpdateItem item{"0.3.0", "7", "https://example.org/releases/0.3.0"};
  // CheckResult fields in order are outcome, item, reason and releasePageOpened.
  const Case cases[] = {
      {"newer, page opening", {Outcome::found, item, {}, true}, "Murmurel 0.3.0 (build 7) is available",
       "Its release page is opening in your browser:\nhttps://example.org/releases/0.3.0", false},
      {"newer, no browser", {Outcome::found, item, {}, false}, "Murmurel 0.3.0 (build 7) is available",
       "Its release page could not be opened in a browser. It is at:\nhttps://example.org/releases/0.3.0", true},
      {"up to date", {Outcome::none, std::nullopt, "Murmurel 0.2.0 (build 5) is the newest version available", false},
       "Murmurel is up to date", "Murmurel 0.2.0 (build 5) is the newest version available.", false},
      {"no feed", {Outcome::notConfigured, std::nullopt, "no update feed is configured in this build", false},
       "Update checks are not configured in this build",
       "This build of Murmurel was made without an update feed, so it cannot look for newer versions. Newer "
       "versions come from where this one came from.",
       false},
      {"failed", {Outcome::aborted, std::nullopt, "the update feed could not be reached: Connection refused", false},
       "Could not check for updates", "The update feed could not be reached: Connection refused.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateCheckAnswer answer = updateCheckAnswer(c.result);
    EXPECT_EQ(answer.text.toStdString(), c.text);
    EXPECT_EQ(answer.informative.toStdString(), c.informative);
    EXPECT_EQ(answer.isProblem, c.problem);
  }
}

// A feed server that cannot be reached, or (`feed` set) one that serves that feed.
class ScriptedFeed final : public UpdateFeedFetching {
 public:
  Response fetch(std::stop_token, const std::string&, std::size_t, std::chrono::milliseconds) override {
    // Without a feed every fetch throws, and this transport message reappears in the failed
    // check's answer.
    if (!feed) throw HttpTransportError("Could not resolve host: updates.example.org");
    return {200, *feed, false};
  }
  std::optional<std::string> feed;
};

class RecordingOpener final : public UrlOpening {
 public:
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    // Always reports success, so a found release gets the page-opening wording and no problem
    // flag.
    return true;
  }
  std::vector<std::string> opened;
};

class UpdateCheckWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // The application's updater as the composition root makes it: on first use.
  UpdaterManager& updater() {
    // Made once per fixture; made_ counts the builds so tests can check that later presses reuse
    // the first updater.
    if (!updater_) {
      ++made_;
      // The options are read as they stand at first use, so configureFeed must run before the
      // first press.
      updater_ = std::make_unique<UpdaterManager>(options_, fetcher_, opener_, log_.logger(), TaskPool::shared());
    }
    return *updater_;
  }
  // A build with a feed, at 0.2.0 build 5, trusting `key` (by default none, so no feed
  // verifies).
  void configureFeed(UpdatePublicKey key = UpdatePublicKey{}) {
    options_.feedUrl = "https://updates.example.org/murmurel.json";
    options_.publicKey = std::move(key);
    options_.currentVersion = "0.2.0";
    options_.currentBuild = "5";
  }
  // Waits for the check and brings its answer to this thread.
  void settle() {
    // Without an updater there is nothing to wait for; runPending then delivers any answers the
    // callbacks posted.
    if (updater_) updater_->waitUntilIdle();
    main_.runPending();
  }
  std::string shown(const UpdateCheckWindow& window) {
    QMessageBox* box = window.window();
    // A marker instead of empty text makes a hidden or missing box fail comparisons visibly.
    if (box == nullptr || !box->isVisible()) return "<nothing shown>";
    return box->text().toStdString() + " | " + box->informativeText().toStdString();
  }

  testing::TestLog log_;
  ScriptedFeed fetcher_;
  RecordingOpener opener_;
  UpdaterManager::Options options_;
  std::unique_ptr<UpdaterManager> updater_;
  int made_ = 0;
  // Posted tasks run only in settle(), so until then the box still shows the checking text.
  ManualMainExecutor main_;
};

TEST_F(UpdateCheckWindowTest, APressWithNoUpdaterYetMakesItAndAnswersInTheWindow) {
  // A build without a feed, after a launch that made no updater (a gate stopped it).
  UpdateCheckWindow window([this]() -> UpdaterManager& { return updater(); }, main_);
  // Null before the first press, because State creates the box lazily.
  EXPECT_EQ(window.window(), nullptr);
  window.checkForUpdates();
  // The first press itself makes the updater through the factory.
  EXPECT_EQ(made_, 1);
  // checkForUpdates shows this synchronously, before any answer is delivered.
  EXPECT_EQ(shown(window), "Checking for updates\u2026 | Murmurel is asking its update feed for the newest version.")
      << "the press is answered at once";
  // In the middle of the screen, not at its corner where the title bar would be above it.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The Manhattan distance between the box's centre and the available area's centre must be at
  // most 8 pixels.
  EXPECT_LE((window.window()->geometry().center() - area.center()).manhattanLength(), 8)
      << window.window()->geometry().x() << "," << window.window()->geometry().y();
  testing::processPostedEvents();
  window.window()->adjustSize();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*window.window()), "update-check-checking").isEmpty());
  settle();
  EXPECT_EQ(shown(window), "Update checks are not configured in this build | This build of Murmurel was made without "
                           "an update feed, so it cannot look for newer versions. Newer versions come from where "
                           "this one came from.");
  // A build without a feed is not a problem, so the icon stays Information.
  EXPECT_EQ(window.window()->icon(), QMessageBox::Information);
  testing::processPostedEvents();
  window.window()->adjustSize();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*window.window()), "update-check-not-configured").isEmpty());

  // Closed, and pressed again: the same one window answers again, and the log has both.
  window.window()->close();
  window.checkForUpdates();
  settle();
  // Visible again because each answer presents the same box; made_ stays 1 and the log has one
  // checking entry per press.
  EXPECT_TRUE(window.window()->isVisible());
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(log_.entries("Updater: checking for updates").size(), 2u);
}

TEST_F(UpdateCheckWindowTest, AFailedCheckSaysWhyAndTwoPressesGetOneAnswer) {
  configureFeed();
  UpdateCheckWindow window([this]() -> UpdaterManager& { return updater(); }, main_);
  // Two presses before settling: checks reaches 2, and only the last delivered answer is shown.
  window.checkForUpdates();
  window.checkForUpdates();
  settle();
  EXPECT_EQ(shown(window),
            "Could not check for updates | The update feed could not be reached: Could not resolve host: "
            "updates.example.org.");
  // An aborted check is a problem, so the box shows the warning icon.
  EXPECT_EQ(window.window()->icon(), QMessageBox::Warning);
  testing::processPostedEvents();
  window.window()->adjustSize();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*window.window()), "update-check-failed").isEmpty());
}

TEST_F(UpdateCheckWindowTest, ANewerReleaseIsNamedWithTheAddressOfItsPage) {
  testing::UpdateFeedSigner signer;
  // The options trust the signer's key, so the feed verifies and 0.3.0 build 7 counts as newer
  // than 0.2.0 build 5.
  fetcher_.feed = signer.feed("0.3.0", "7", "https://example.org/releases/0.3.0");
  configureFeed(signer.publicKey());
  UpdateCheckWindow window([this]() -> UpdaterManager& { return updater(); }, main_);
  window.checkForUpdates();
  settle();
  EXPECT_EQ(shown(window), "Murmurel 0.3.0 (build 7) is available | Its release page is opening in your browser:\n"
                           "https://example.org/releases/0.3.0");
  // The updater opens the page through the recording opener exactly once.
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://example.org/releases/0.3.0"});
  testing::processPostedEvents();
  window.window()->adjustSize();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*window.window()), "update-check-found").isEmpty());
}

TEST_F(UpdateCheckWindowTest, AnAnswerAfterTheWindowIsGoneGoesNowhere) {
  configureFeed();
  {
    UpdateCheckWindow window([this]() -> UpdaterManager& { return updater(); }, main_);
    // The window is destroyed while its check is still pending.
    window.checkForUpdates();
  }
  // Any answer posted must find alive false or State gone and return before touching the deleted
  // box.
  settle();  // must not touch the window that is gone
  EXPECT_EQ(made_, 1);
}

}  // namespace
}  // namespace murmurel
