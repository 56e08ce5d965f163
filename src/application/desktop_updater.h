#pragma once

// "Check for Updates" as the application uses it: the updater of this build (its feed
// and key, none by default) with the feed fetched over HTTPS and a newer release's page
// opened in the user's browser. Built once by the composition root; the menu calls
// checkForUpdates().

#include "application/updates/updater_manager.h"
#include "platform/linux/curl_update_feed_fetcher.h"
#include "platform/linux/xdg_url_opener.h"

namespace murmurel {

class FdReactor;
class Logger;
class TaskPool;

class DesktopUpdater {
 public:
  // All three are borrowed and must outlive it: the environment's logger and pool, and
  // the reactor that watches the release pages' openers.
  DesktopUpdater(Logger& logger, TaskPool& pool, FdReactor& reactor)
      : opener_(logger, reactor), manager_(UpdaterManager::Options::fromBuild(), fetcher_, opener_, logger, pool) {}

  // Returns at once; see UpdaterManager::checkForUpdates.
  void checkForUpdates(UpdaterManager::Completion done = {}) { manager_.checkForUpdates(std::move(done)); }

  UpdaterManager& manager() { return manager_; }

 private:
  CurlUpdateFeedFetcher fetcher_;
  XdgUrlOpener opener_;
  UpdaterManager manager_;  // last: stopped before what it uses goes
};

}  // namespace murmurel
