/*
 * Tests UpdaterManager with a scripted fetcher, a recording URL opener, a test log and a feed
 * signer whose key the manager is given. Direct check calls cover each outcome and the log line it
 * writes. checkForUpdates with waitUntilIdle covers joining a running check, answering a request
 * made inside a completion, a build with no feed and cancellation on destruction. The fetcher can
 * hold a fetch until released, so a second request can be timed to land while the first check is
 * still in flight.
 */
#include "application/updates/updater_manager.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/updates/test_support/update_feed_signer.h"
#include "base/cancellation.h"
#include "base/task_pool.h"
#include "diagnostics/http_post_client.h"
#include "diagnostics/test_support/test_log.h"
#include "session/update_feed_fetching.h"
#include "session/url_opening.h"

namespace murmurel {
namespace {

// Answers each fetch as the test says; can hold a fetch until released.
class ScriptedFeedFetcher final : public UpdateFeedFetching {
 public:
  // By default it answers HTTP 200 with an empty body and no truncation, so a test that never sets
  // an answer gets a feed that fails verification.
  std::function<Response()> answer = [] { return Response{200, "", false}; };

  // Records each URL and size bound before any waiting, so awaitFetches can see that a fetch has
  // begun even while it is held.
  Response fetch(std::stop_token stop, const std::string& url, std::size_t maximumBytes,
                 std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    urls_.push_back(url);
    bounds_.push_back(maximumBytes);
    changed_.notify_all();
    // Without this callback a stop request would not wake the wait below, and the manager's
    // destructor would block on a held fetch for good.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    });
    changed_.wait(lock, [&] { return !holding_ || stop.stop_requested(); });
    // A cancelled fetch throws the same CancellationError the manager turns into "the check was
    // cancelled".
    if (stop.stop_requested()) throw CancellationError{};
    // The answer runs outside the lock, so it may throw a transport error or call into the signer
    // without holding the mutex.
    lock.unlock();
    return answer();
  }

  // Must be called before the fetch starts for the fetch to block.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Returns once at least `count` fetches have begun, not when they finish.
  void awaitFetches(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return urls_.size() >= count; });
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<std::size_t> bounds() {
    std::lock_guard lock(mutex_);
    return bounds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<std::string> urls_;
  std::vector<std::size_t> bounds_;
};

class RecordingUrlOpener final : public UrlOpening {
 public:
  // Set to false to make the manager's page-opening step fail while the opener still records the
  // URL it was given.
  bool succeeds = true;
  std::vector<std::string> opened;
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    return succeeds;
  }
};

class UpdaterManagerTest : public ::testing::Test {
 public:
  // The running build is 0.2.0 build 5, which each case's offered release is compared against.
  UpdaterManager::Options options() const {
    UpdaterManager::Options options;
    options.feedUrl = "https://updates.example.org/murmurel.json";
    options.publicKey = signer_.publicKey();
    options.currentVersion = "0.2.0";
    options.currentBuild = "5";
    return options;
  }

  // The updater's entries after its two creation entries, as "lvl msg".
  std::vector<std::string> reports() {
    // Entries from another component fail the test, and the two fixed construction entries are
    // dropped so each test sees only its checks' lines.
    std::vector<std::string> lines;
    for (const nlohmann::json& entry : log_.entries()) {
      EXPECT_EQ(entry["cmp"], "service");
      const std::string message = entry["msg"];
      // Both construction messages are matched exactly; any other wording of them would show up in
      // every test's report.
      if (message == "Updater: initializing" || message == "Updater: initialized, auto-check disabled") continue;
      lines.push_back(entry["lvl"].get<std::string>() + " " + message);
    }
    return lines;
  }

  testing::UpdateFeedSigner signer_;
  testing::TestLog log_;
  ScriptedFeedFetcher fetcher_;
  RecordingUrlOpener opener_;
};

TEST_F(UpdaterManagerTest, ReportsEachOutcomeOfACheck) {
  using Outcome = UpdaterManager::CheckResult::Outcome;
  using Response = UpdateFeedFetching::Response;
  struct Case {
    const char* name;
    std::function<Response()> answer;
    Outcome outcome;
    std::string report;
  };
  const std::string page = "https://example.org/releases/0.3.0";
  const Case cases[] = {
      {"a newer version", [&] { return Response{200, signer_.feed("0.3.0", "1", page), false}; }, Outcome::found,
       "info Updater: found update 0.3.0 (build 1)"},
      {"the same version with a newer build", [&] { return Response{200, signer_.feed("0.2", "6", page), false}; },
       Outcome::found, "info Updater: found update 0.2 (build 6)"},
      {"the running version", [&] { return Response{200, signer_.feed("0.2.0", "5", page), false}; }, Outcome::none,
       "info Updater: no update found - Murmurel 0.2.0 (build 5) is the newest version available"},
      {"an older version with a higher build", [&] { return Response{200, signer_.feed("0.1.9", "99", page), false}; },
       Outcome::none, "info Updater: no update found - Murmurel 0.2.0 (build 5) is the newest version available"},
      {"a server that cannot be reached", []() -> Response { throw HttpTransportError("Connection refused"); },
       Outcome::aborted, "error Updater: aborted - the update feed could not be reached: Connection refused"},
      {"a server error", [] { return Response{500, "oops", false}; }, Outcome::aborted,
       "error Updater: aborted - the update feed's server answered HTTP 500"},
      {"a feed larger than its bound", [] { return Response{200, std::string(64 * 1024, 'x'), true}; },
       Outcome::aborted, "error Updater: aborted - the update feed is larger than 64 KiB"},
      {"a bad signature", [&] { return Response{200, testing::UpdateFeedSigner().feed("9.0.0", "1", page), false}; },
       Outcome::aborted, "error Updater: aborted - the update feed's signature does not match Murmurel's key"},
      {"a malformed version", [&] { return Response{200, signer_.feed("0.3.0-rc1", "1", page), false}; },
       Outcome::aborted, "error Updater: aborted - the update feed's version is malformed"},
  };
  // A single manager serves every case. check runs on the test thread with a default stop token
  // that never stops, so no executor thread is involved.
  UpdaterManager updater(options(), fetcher_, opener_, log_.logger(), TaskPool::shared());
  std::size_t reported = 0;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fetcher_.answer = testCase.answer;
    opener_.opened.clear();
    const UpdaterManager::CheckResult result = updater.check({});
    EXPECT_EQ(result.outcome, testCase.outcome);
    const std::vector<std::string> lines = reports();
    // A direct check writes exactly one report line, since only checkForUpdates writes the
    // "checking for updates" line.
    ASSERT_EQ(lines.size(), reported + 1);
    EXPECT_EQ(lines.back(), testCase.report);
    // The count so far becomes the baseline, so each case sees only its own new line.
    reported = lines.size();
    // Only a newer release is shown, and only its page.
    EXPECT_EQ(opener_.opened,
              testCase.outcome == Outcome::found ? std::vector<std::string>{page} : std::vector<std::string>{});
    EXPECT_EQ(result.releasePageOpened, testCase.outcome == Outcome::found);
  }
  // Every case fetches once, the unreachable server included, so the fetch count equals the case
  // count.
  EXPECT_EQ(fetcher_.urls(), std::vector<std::string>(std::size(cases), "https://updates.example.org/murmurel.json"));
  EXPECT_EQ(fetcher_.bounds().front(), kMaximumUpdateFeedBytes);
}

TEST_F(UpdaterManagerTest, AReleasePageThatCannotBeOpenedIsStillAFoundUpdate) {
  // A newer release whose page the opener refuses to open.
  fetcher_.answer = [&] { return UpdateFeedFetching::Response{200, signer_.feed("0.3.0", "1", "https://e.org/r"), false}; };
  opener_.succeeds = false;
  UpdaterManager updater(options(), fetcher_, opener_, log_.logger(), TaskPool::shared());
  const UpdaterManager::CheckResult result = updater.check({});
  EXPECT_EQ(result.outcome, UpdaterManager::CheckResult::Outcome::found);
  // The outcome stays found while the opener's failure is reported through releasePageOpened and
  // an error line.
  EXPECT_FALSE(result.releasePageOpened) << "the answer must give the address instead";
  EXPECT_EQ(reports().back(), "error Updater: aborted - the release page could not be opened");
}

TEST_F(UpdaterManagerTest, ABuildWithoutAFeedAsksNobody) {
  UpdaterManager::Options withoutFeed = options();
  withoutFeed.feedUrl.clear();
  withoutFeed.publicKey.reset();
  // No feed address and no key: the manager must report notConfigured without ever calling the
  // fetcher.
  UpdaterManager updater(withoutFeed, fetcher_, opener_, log_.logger(), TaskPool::shared());
  std::optional<UpdaterManager::CheckResult> result;
  updater.checkForUpdates([&](const UpdaterManager::CheckResult& done) { result = done; });
  // The completion runs on a pool thread, so the test must wait before reading result.
  updater.waitUntilIdle();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, UpdaterManager::CheckResult::Outcome::notConfigured);
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "info Updater: checking for updates",
                           "info Updater: no update found - no update feed is configured in this build"}));
  EXPECT_TRUE(fetcher_.urls().empty());
  EXPECT_TRUE(opener_.opened.empty());

  // A feed without a key to check it is never fetched.
  UpdaterManager::Options withoutKey = options();
  withoutKey.publicKey.reset();
  // A temporary manager is enough here, because check runs on the calling thread and the missing
  // key aborts before any fetch.
  EXPECT_EQ(UpdaterManager(withoutKey, fetcher_, opener_, log_.logger(), TaskPool::shared()).check({}).outcome,
            UpdaterManager::CheckResult::Outcome::aborted);
  EXPECT_TRUE(fetcher_.urls().empty());
}

// A press that lands while the finished check is still handing out its answers is
// answered too, not left waiting on a check that has ended.
TEST_F(UpdaterManagerTest, ARequestWhileTheAnswersAreHandedOutIsAnsweredToo) {
  UpdaterManager::Options withoutFeed = options();
  withoutFeed.feedUrl.clear();
  // Without a feed the check finishes at once, so the nested request can only arrive while
  // completions are being handed out.
  UpdaterManager updater(withoutFeed, fetcher_, opener_, log_.logger(), TaskPool::shared());
  int late = 0;
  updater.checkForUpdates([&](const UpdaterManager::CheckResult&) {
    // Called from inside the first completion, on the checking thread, while running_ is still
    // true.
    updater.checkForUpdates([&](const UpdaterManager::CheckResult&) { ++late; });
  });
  updater.waitUntilIdle();
  // The nested request is answered by the same check's loop in finish, exactly once.
  EXPECT_EQ(late, 1);
}

TEST_F(UpdaterManagerTest, ASecondRequestWhileACheckRunsJoinsIt) {
  fetcher_.answer = [&] { return UpdateFeedFetching::Response{200, signer_.feed("0.3.0", "1", "https://e.org/r"), false}; };
  // The first fetch blocks until release, so the second request is sure to find the check running.
  fetcher_.hold();
  UpdaterManager updater(options(), fetcher_, opener_, log_.logger(), TaskPool::shared());
  int completions = 0;
  updater.checkForUpdates([&](const UpdaterManager::CheckResult&) { ++completions; });
  // Waiting for the fetch to begin proves the first check is under way before the second press.
  fetcher_.awaitFetches(1);
  updater.checkForUpdates([&](const UpdaterManager::CheckResult&) { ++completions; });
  fetcher_.release();
  updater.waitUntilIdle();

  // One fetch and one found report serve both presses, yet each completion is called.
  EXPECT_EQ(fetcher_.urls().size(), 1u);
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(reports(), (std::vector<std::string>{"info Updater: checking for updates",
                                                 "info Updater: checking for updates",
                                                 "info Updater: found update 0.3.0 (build 1)"}));
  EXPECT_EQ(opener_.opened.size(), 1u);

  // Once it has ended, the next request checks again.
  updater.checkForUpdates();
  updater.waitUntilIdle();
  EXPECT_EQ(fetcher_.urls().size(), 2u);
}

TEST_F(UpdaterManagerTest, DestroyingTheManagerStopsARunningCheck) {
  // The held fetch only ends through the stop callback, so the test finishes only if the
  // destructor requests a stop.
  fetcher_.hold();
  {
    UpdaterManager updater(options(), fetcher_, opener_, log_.logger(), TaskPool::shared());
    updater.checkForUpdates();
    fetcher_.awaitFetches(1);
  }
  // Cancellation is reported as an abort, and no page is opened for it.
  EXPECT_EQ(reports().back(), "error Updater: aborted - the check was cancelled");
  EXPECT_TRUE(opener_.opened.empty());
}

}  // namespace
}  // namespace murmurel
