// Update checks through libcurl against a real HTTPS server on 127.0.0.1 whose
// certificate comes from a certificate authority made for the run; the feeds are signed
// with a key pair made for the run, as the release process would sign them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/desktop_updater.h"
#include "application/updates/test_support/update_feed_signer.h"
#include "application/updates/updater_manager.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/curl_update_feed_fetcher.h"
#include "platform/linux/fd_reactor.h"
#include "platform/linux/test_support/https_test_server.h"
#include "platform/linux/xdg_url_opener.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Reply = testing::HttpsTestServer::Reply;
using UpdateOutcome = UpdaterManager::CheckResult::Outcome;

// The query and the $(id) would change if any shell read the address; the opener must record it
// exactly as signed.
const std::string kReleasePage = "https://example.org/murmurel/releases/0.3.0?from=app&v=$(id)";

class UpdateCheckSystemTest : public ::testing::Test {
 public:
  UpdateCheckSystemTest()
      : authority_("Murmurel Test CA"),
        server_(authority_.issue("IP:127.0.0.1,DNS:localhost"), [](const auto&) { return Reply::respond(404); }) {
    // ca.pem is the only authority the fetcher in check() is given. The fake opener appends its
    // first argument to a file named after itself plus ".opened", which opened() reads back.
    authority_.writeCertificate(dir_.path() / "ca.pem");
    // Stands in for xdg-open: writes down the address it was given.
    testing::writeFile(opener(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.opened\"\n", 0700);
  }

  fs::path opener() const { return dir_.path() / "url-opener"; }
  std::vector<std::string> opened() const { return testing::readLines(dir_.path() / "url-opener.opened"); }

  // The running build is 0.2.0 (build 4): the cases below are newer or older than this.
  UpdaterManager::Options options(const std::string& feedUrl) const {
    UpdaterManager::Options options;
    options.feedUrl = feedUrl;
    options.publicKey = signer_.publicKey();
    options.currentVersion = "0.2.0";
    options.currentBuild = "4";
    options.timeout = std::chrono::seconds(20);
    return options;
  }

  // One check of the feed the server answers with `reply`, through the real fetcher and
  // opener.
  UpdaterManager::CheckResult check(const std::string& feedUrl) {
    // Each check builds its own fetcher, opener and updater, so no state carries over between
    // checks except the server's request log.
    CurlUpdateFeedFetcher fetcher(CurlUpdateFeedFetcher::Options{dir_.path() / "ca.pem"});
    XdgUrlOpener urlOpener(log_.logger(), reactor_, XdgUrlOpener::Options{opener().string()});
    UpdaterManager updater(options(feedUrl), fetcher, urlOpener, log_.logger(), TaskPool::shared());
    const UpdaterManager::CheckResult result = updater.check({});
    // Waits for the opener processes before returning, so opened() reads what they wrote.
    urlOpener.waitUntilOpenersCollected();
    return result;
  }

  // Formats the last log entry as level, a space and message, or returns an empty text when
  // nothing was logged.
  std::string lastReport() {
    const std::vector<nlohmann::json> entries = log_.entries();
    return entries.empty() ? "" : entries.back()["lvl"].get<std::string>() + " " + entries.back()["msg"].get<std::string>();
  }

  testing::TempDir dir_;
  testing::TestLog log_;
  testing::UpdateFeedSigner signer_;
  testing::TestCertificateAuthority authority_;
  testing::HttpsTestServer server_;
  FdReactor reactor_{"opener-watch"};
};

TEST_F(UpdateCheckSystemTest, ASignedNewerReleaseOpensItsPageAndNothingElseIsFetched) {
  server_.setHandler([&](const auto&) { return Reply::respond(200, signer_.feed("0.3.0", "1", kReleasePage)); });

  const UpdaterManager::CheckResult result = check(server_.url("/murmurel/feed.json"));

  EXPECT_EQ(result.outcome, UpdateOutcome::found);
  EXPECT_EQ(lastReport(), "info Updater: found update 0.3.0 (build 1)");
  // The page reaches the opener as it was signed, one argument, read by no shell.
  EXPECT_EQ(opened(), std::vector<std::string>{kReleasePage});
  const auto requests = server_.requests();
  // A single request: the release page goes to the opener and is never fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/murmurel/feed.json");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].headers.contains("cookie"));
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

TEST_F(UpdateCheckSystemTest, RefusesWhatTheServerCannotBeTrustedWith) {
  struct Case {
    const char* name;
    std::function<Reply()> reply;
    UpdateOutcome outcome;
    std::string report;
  };
  // The older release carries build 40, above the running build 4, and still counts as no update.
  const Case cases[] = {
      {"a feed signed with another key",
       [] { return Reply::respond(200, testing::UpdateFeedSigner().feed("9.0.0", "1", kReleasePage)); },
       UpdateOutcome::aborted, "error Updater: aborted - the update feed's signature does not match Murmurel's key"},
      {"an older release", [&] { return Reply::respond(200, signer_.feed("0.1.9", "40", kReleasePage)); },
       UpdateOutcome::none, "info Updater: no update found - Murmurel 0.2.0 (build 4) is the newest version available"},
      {"a malformed version", [&] { return Reply::respond(200, signer_.feed("0.3.0.beta", "1", kReleasePage)); },
       UpdateOutcome::aborted, "error Updater: aborted - the update feed's version is malformed"},
      {"a feed of 10 MB", [] { return Reply::respond(200, std::string(10 * 1024 * 1024, '{')); }, UpdateOutcome::aborted,
       "error Updater: aborted - the update feed is larger than 64 KiB"},
      {"no feed at the address", [] { return Reply::respond(404, "not here"); }, UpdateOutcome::aborted,
       "error Updater: aborted - the update feed's server answered HTTP 404"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The server keeps its request log across cases, so each case checks that its own check added
    // exactly one request.
    const std::size_t requestsBefore = server_.requests().size();
    // The handler holds testCase by reference; the loop variable outlives the check made with it.
    server_.setHandler([&](const auto&) { return testCase.reply(); });

    const UpdaterManager::CheckResult result = check(server_.url("/feed.json"));

    EXPECT_EQ(result.outcome, testCase.outcome);
    EXPECT_EQ(lastReport(), testCase.report);
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(server_.requests().size(), requestsBefore + 1);
  }
}

TEST_F(UpdateCheckSystemTest, AnUnreachableFeedIsReported) {
  // A port that is bound but never listened on refuses every connection.
  const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socketFd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const UpdaterManager::CheckResult result =
      check("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed.json");
  ::close(socketFd);

  EXPECT_EQ(result.outcome, UpdateOutcome::aborted);
  EXPECT_TRUE(lastReport().starts_with("error Updater: aborted - the update feed could not be reached: "))
      << lastReport();
  EXPECT_TRUE(opened().empty());
}

// The menu's entry point in a build configured without a feed, as builds are by default.
TEST_F(UpdateCheckSystemTest, ABuildWithoutAFeedReportsNoUpdateAndAsksNobody) {
  // Skipped when the build was configured with a feed, since then a real request would be made.
  if (!UpdaterManager::Options::fromBuild().feedUrl.empty()) GTEST_SKIP() << "this build was given an update feed";
  DesktopUpdater updater(log_.logger(), TaskPool::shared(), reactor_);
  std::optional<UpdaterManager::CheckResult> result;
  updater.checkForUpdates([&](const UpdaterManager::CheckResult& done) { result = done; });
  // The callback's result is checked only after the manager is idle.
  updater.manager().waitUntilIdle();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, UpdateOutcome::notConfigured);
  EXPECT_EQ(lastReport(), "info Updater: no update found - no update feed is configured in this build");
  // No request reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckSystemTest, AnOpenerThatCannotStartIsLogged) {
  // Points the opener at a path that does not exist: openUrl returns false and logs exactly one
  // warning.
  XdgUrlOpener missing(log_.logger(), reactor_, XdgUrlOpener::Options{(dir_.path() / "no-such-opener").string()});
  EXPECT_FALSE(missing.openUrl(kReleasePage));
  const std::vector<nlohmann::json> warnings = log_.entries("URL opener could not start");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["lvl"], "warn");
}

}  // namespace
}  // namespace murmurel
