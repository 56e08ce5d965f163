#pragma once

// Checks for a newer release of Murmurel, only when the user asks. Check-only: it reads
// the signed update feed (see update_feed.h), and when the feed names a newer release it
// opens that release's page; it never downloads, unpacks or runs anything. A build
// without a feed address reports that no update was found and why. Every step is
// written to the log with the prefix "Updater: ".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "application/updates/update_feed.h"
#include "base/background_executor.h"

namespace murmurel {

class Logger;
class TaskPool;
class UpdateFeedFetching;
class UrlOpening;

class UpdaterManager {
 public:
  struct Options {
    std::string feedUrl;                       // empty: this build has no feed
    std::optional<UpdatePublicKey> publicKey;  // the key the feed is signed with
    std::string currentVersion;                // "0.1.0"
    std::string currentBuild;                  // "1"
    std::chrono::milliseconds timeout{15'000};

    // This build's: the feed and key set at configure time (MURMUREL_UPDATE_FEED_URL,
    // MURMUREL_UPDATE_PUBLIC_KEY; none by default) and its version and build number.
    static Options fromBuild();
  };

  struct CheckResult {
    // notConfigured: this build has no update feed, so nothing was asked (logged as
    // "no update found", with the reason).
    enum class Outcome { found, none, notConfigured, aborted };
    Outcome outcome = Outcome::none;
    std::optional<UpdateItem> item;  // when found
    std::string reason;              // when none, notConfigured or aborted, as logged
    bool releasePageOpened = false;  // when found: the opener started with its page
  };
  using Completion = std::function<void(const CheckResult&)>;

  // Every collaborator is borrowed and must outlive the manager; checks run as blocking
  // work of `pool`.
  UpdaterManager(Options options, UpdateFeedFetching& fetcher, UrlOpening& opener, Logger& logger, TaskPool& pool);
  ~UpdaterManager();  // stops a running check and waits for it
  UpdaterManager(const UpdaterManager&) = delete;
  UpdaterManager& operator=(const UpdaterManager&) = delete;

  // "Check for Updates": logs the request and checks on a pool thread, so the caller
  // never waits for the network. A request while a check runs joins that
  // check instead of starting a second. `done`, when given, is called with the result on
  // the checking thread (post it to the main thread to show it).
  void checkForUpdates(Completion done = {});
  // Blocks until no check runs.
  void waitUntilIdle();

  // One whole check on the caller's thread: fetch, verify, compare, log the report and
  // open the release page of a newer release.
  CheckResult check(std::stop_token stop);

 private:
  CheckResult checkFeed(std::stop_token stop);
  // Hands the result to the completions and marks the check over.
  void finish(const CheckResult& result);

  Options options_;
  UpdateFeedFetching& fetcher_;
  UrlOpening& opener_;
  Logger& logger_;

  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
  std::vector<Completion> waiting_;  // the completions of the running check
  BackgroundExecutor checks_;        // last: its items use everything above
};

}  // namespace murmurel
