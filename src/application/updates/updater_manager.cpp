/*
 * Runs an update check on request and reports its outcome. checkForUpdates queues the caller's
 * completion and starts one check on the executor's pool unless a check is already running; a
 * later request then joins that check. check wraps checkFeed, which fetches, verifies and
 * compares, then logs the outcome and opens the release page when a newer release is found. finish
 * hands the one result to every queued completion under mutex_, then clears running_ and wakes
 * waitUntilIdle.
 */
#include "application/updates/updater_manager.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "application/updates/software_version.h"
#include "base/base64.h"
#include "base/build_info.h"
#include "base/cancellation.h"
#include "diagnostics/http_post_client.h"
#include "diagnostics/logger.h"
#include "session/update_feed_fetching.h"
#include "session/url_opening.h"

#ifndef MURMUREL_UPDATE_FEED_URL
#define MURMUREL_UPDATE_FEED_URL ""
#endif
#ifndef MURMUREL_UPDATE_PUBLIC_KEY
#define MURMUREL_UPDATE_PUBLIC_KEY ""
#endif

namespace murmurel {
namespace {

constexpr auto kService = Logger::Component::service;
constexpr std::string_view kPrefix = "Updater: ";

using Outcome = UpdaterManager::CheckResult::Outcome;

// Abort results never carry an item and never claim a page was opened.
UpdaterManager::CheckResult aborted(std::string reason) {
  return {Outcome::aborted, std::nullopt, std::move(reason), false};
}

}  // namespace

UpdaterManager::Options UpdaterManager::Options::fromBuild() {
  Options options;
  options.feedUrl = MURMUREL_UPDATE_FEED_URL;
  // A decoded key of any length but 32 bytes leaves publicKey unset, and checkFeed then aborts
  // before fetching.
  if (const auto key = base64Decode(MURMUREL_UPDATE_PUBLIC_KEY); key && key->size() == UpdatePublicKey{}.size()) {
    UpdatePublicKey publicKey;
    std::copy(key->begin(), key->end(), publicKey.begin());
    options.publicKey = publicKey;
  }
  options.currentVersion = build_info::versionText();
  options.currentBuild = build_info::buildNumber();
  return options;
}

UpdaterManager::UpdaterManager(Options options, UpdateFeedFetching& fetcher, UrlOpening& opener, Logger& logger,
                               TaskPool& pool)
    : options_(std::move(options)), fetcher_(fetcher), opener_(opener), logger_(logger), checks_(pool, "update-check") {
  logger_.info(kService, std::string(kPrefix) + "initializing");
  // No check of its own at launch or later: the feed is only asked when the user asks,
  // as nothing leaves the machine unless the user asks.
  logger_.info(kService, std::string(kPrefix) + "initialized, auto-check disabled");
}

UpdaterManager::~UpdaterManager() {
  // The stop reaches the running check's stop_token, so a fetch that honours it returns instead of
  // keeping the destructor waiting on the network.
  checks_.requestStop();
  checks_.waitUntilIdle();
}

void UpdaterManager::checkForUpdates(Completion done) {
  logger_.info(kService, std::string(kPrefix) + "checking for updates");
  // The lock covers both the queueing and the running_ test, so a request cannot slip in between
  // finish's last look at waiting_ and its clearing of running_.
  std::unique_lock lock(mutex_);
  // The completion is queued before the running_ test, so a joining request is answered by the
  // check already under way.
  if (done) waiting_.push_back(std::move(done));
  if (running_) return;
  running_ = true;
  try {
    // The check and its hand-out both run on the pool thread, so completions are called there and
    // never on the caller's thread.
    checks_.start([this](std::stop_token stop) { finish(check(std::move(stop))); });
  } catch (const std::system_error&) {
    // finish takes mutex_ itself, and std::mutex is not recursive, so the lock must be released
    // first.
    lock.unlock();
    const CheckResult result = aborted("no thread was free to check");
    logger_.log(Logger::Level::error, kService, std::string(kPrefix) + "aborted - " + result.reason);
    finish(result);
  }
}

void UpdaterManager::finish(const CheckResult& result) {
  // A press that comes while the completions run joins this check too: it found the
  // check still running, so nobody else would answer it.
  for (;;) {
    std::vector<Completion> completions;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        // running_ is cleared only once a pass finds no completions, so no queued callback is ever
        // left without an answer.
        running_ = false;
        idle_.notify_all();
        return;
      }
      completions.swap(waiting_);
    }
    for (const Completion& completion : completions) completion(result);
  }
}

void UpdaterManager::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  // Returns at once when no check has run or the last one has finished.
  idle_.wait(lock, [this] { return !running_; });
}

UpdaterManager::CheckResult UpdaterManager::check(std::stop_token stop) {
  CheckResult result = checkFeed(std::move(stop));
  switch (result.outcome) {
    case Outcome::found:
      logger_.info(kService, std::string(kPrefix) + "found update " + result.item->displayVersion + " (build " +
                                 result.item->buildVersion + ")");
      // An opener failure is logged as an error, but the outcome stays found and the item is kept,
      // so the caller can still show the address.
      result.releasePageOpened = opener_.openUrl(result.item->releasePage);
      if (!result.releasePageOpened) {
        logger_.log(Logger::Level::error, kService, std::string(kPrefix) + "aborted - the release page could not be opened");
      }
      break;
    case Outcome::none:
    case Outcome::notConfigured:
      logger_.info(kService, std::string(kPrefix) + "no update found - " + result.reason);
      break;
    case Outcome::aborted:
      logger_.log(Logger::Level::error, kService, std::string(kPrefix) + "aborted - " + result.reason);
      break;
  }
  return result;
}

UpdaterManager::CheckResult UpdaterManager::checkFeed(std::stop_token stop) {
  if (options_.feedUrl.empty()) {
    // Tested before the key, so a build with neither feed nor key reports notConfigured rather
    // than aborting.
    return {Outcome::notConfigured, std::nullopt, "no update feed is configured in this build"};
  }
  if (!options_.publicKey) return aborted("this build has no key to verify the update feed");
  const std::optional<SoftwareVersion> current = SoftwareVersion::parse(options_.currentVersion);
  const std::optional<std::uint32_t> currentBuild = parseBuildNumber(options_.currentBuild);
  // Both own-version parses must succeed before anything is fetched, since the comparison below
  // dereferences them.
  if (!current || !currentBuild) return aborted("this build's own version is malformed");

  UpdateFeedFetching::Response response;
  try {
    // The body is bounded to kMaximumUpdateFeedBytes, and the stop token lets the destructor
    // cancel a fetch in progress.
    response = fetcher_.fetch(stop, options_.feedUrl, kMaximumUpdateFeedBytes, options_.timeout);
  } catch (const HttpTransportError& error) {
    return aborted(std::string("the update feed could not be reached: ") + error.what());
  } catch (const CancellationError&) {
    return aborted("the check was cancelled");
  }
  if (response.status != 200) {
    // A status below 100 cannot be a real HTTP answer, so it gets its own wording.
    return aborted(response.status < 100 ? "the update feed's server did not answer in HTTP"
                                         : "the update feed's server answered HTTP " + std::to_string(response.status));
  }
  // A truncated body is refused before verification, since a cut feed could not verify anyway.
  if (response.bodyTruncated) return aborted("the update feed is larger than 64 KiB");

  UpdateItem item;
  try {
    item = verifiedUpdateItem(response.body, *options_.publicKey);
  } catch (const UpdateFeedError& error) {
    // The feed error's message becomes the reason unchanged, so the log names exactly what failed.
    return aborted(error.what());
  }
  const SoftwareVersion offered = *SoftwareVersion::parse(item.displayVersion);
  const std::uint32_t offeredBuild = *parseBuildNumber(item.buildVersion);
  // The build number only breaks a tie between equal versions. Against 0.2.0 build 5, an offered
  // 0.1.9 build 99 is older and is not found, while 0.2.0 build 6 is found.
  if (offered > *current || (offered == *current && offeredBuild > *currentBuild)) {
    return {Outcome::found, std::move(item), {}, false};
  }
  return {Outcome::none, std::nullopt,
          "Murmurel " + options_.currentVersion + " (build " + options_.currentBuild +
              ") is the newest version available",
          false};
}

}  // namespace murmurel
