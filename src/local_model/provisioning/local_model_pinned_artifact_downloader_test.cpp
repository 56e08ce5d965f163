/*
 * Checks the downloader against a scripted provider that writes one file per call into a private
 * downloads folder, and against a retry delay that records attempt numbers instead of waiting.
 * Each table case resets the provider's steps, its recorded URLs and the delays, then checks the
 * adopted content, the number of calls, the delay numbers, the mapped error and that the folder is
 * left empty. A separate test drives sleepingRetryDelay on a ManualClock from a second thread.
 */
#include "local_model/provisioning/local_model_pinned_artifact_downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Reason = LocalModelFailureReason;
using Code = ModelFileTransferErrorCode;

// Answers each call with the next step: a file of its own with a status, or an error.
class ScriptedProvider final : public ModelFileDownloadProviding {
 public:
  // The default step answers 200 with no error and no progress reports.
  struct Step {
    std::optional<int> status = 200;
    std::exception_ptr error;
    std::vector<std::int64_t> reports;  // received bytes reported before the answer
  };

  explicit ScriptedProvider(fs::path folder) : folder_(std::move(folder)) {}

  ModelFileDownloadResult download(std::stop_token, const std::string& url, std::int64_t maximumBytes,
                                   const Progress& progress) override {
    urls.push_back(url);
    bounds.push_back(maximumBytes);
    // Takes the front step and pops it only while more than one remains, so the last step answers
    // every later call; an empty deque throws from at().
    Step step = steps.size() > 1 ? steps.front() : steps.at(0);
    if (steps.size() > 1) steps.pop_front();
    // Reports are delivered even when the step then fails, so progress runs before the error.
    for (const auto received : step.reports) progress(0.5, received, std::nullopt);
    if (step.error) std::rethrow_exception(step.error);
    // Named after the call count, so the second call writes download-2 containing "bytes of call
    // 2", which the content checks rely on.
    const fs::path file = folder_ / ("download-" + std::to_string(urls.size()));
    testing::writeFile(file, "bytes of call " + std::to_string(urls.size()), 0600);
    return {file, step.status};
  }

  std::deque<Step> steps;  // the last one repeats
  std::vector<std::string> urls;
  std::vector<std::int64_t> bounds;

 private:
  fs::path folder_;
};

template <typename E, typename... Args>
std::exception_ptr error(Args&&... args) {
  return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

ScriptedProvider::Step fails(std::exception_ptr e) { return {std::nullopt, std::move(e), {}}; }
ScriptedProvider::Step answers(std::optional<int> status) { return {status, nullptr, {}}; }

class LocalModelPinnedArtifactDownloaderTest : public ::testing::Test {
 protected:
  // dir_ is declared before provider_, so folder() already has a path when the provider is built;
  // the body creates the folder and restricts it to the owner.
  LocalModelPinnedArtifactDownloaderTest() : provider_(folder()) {
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path folder() const { return dir_.path() / "downloads"; }

  // Each call builds a fresh downloader whose delay only records the attempt number it is given.
  LocalModelPinnedArtifactDownloader downloader(int attempts) {
    return LocalModelPinnedArtifactDownloader(provider_, FileSystem::standard(), attempts,
                                              [this](std::stop_token, int attempt) { delays_.push_back(attempt); });
  }

  std::vector<std::string> leftFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    return names;
  }

  std::string contentOf(const LocalModelOwnedDownloadedFile& file) const {
    std::string bytes(256, '\0');
    // Reads up to 256 bytes from offset 0 through the adopted descriptor and shrinks the string to
    // the count read.
    bytes.resize(static_cast<std::size_t>(::pread(file.descriptor().rawValue(), bytes.data(), bytes.size(), 0)));
    return bytes;
  }

  // Pinned size 4096 with a 64-character digest; the tests check the provider bound and the
  // progress clamp against this size.
  const LocalModelPinnedArtifact pin_{LocalModelArtifactKind::textPolish, "rev", "https://hub.test/polish.bin", 4096,
                                      std::string(64, 'a')};
  testing::TempDir dir_;
  ScriptedProvider provider_;
  std::vector<int> delays_;
  std::stop_source* stopDuringProgress_ = nullptr;
  std::stop_source* stopDuringDelay_ = nullptr;
};

TEST_F(LocalModelPinnedArtifactDownloaderTest, AnAcceptedAnswerIsAdoptedAndTheOthersAreDropped) {
  struct Case {
    std::string name;
    std::vector<ScriptedProvider::Step> steps;
    std::string content;
    std::vector<int> delays;
  };
  const std::vector<Case> cases = {
      {"200 at once", {answers(200)}, "bytes of call 1", {}},
      {"an answer that is not HTTP", {answers(std::nullopt)}, "bytes of call 1", {}},
      {"429, then 200", {answers(429), answers(200)}, "bytes of call 2", {1}},
      {"timed out, lost, then 200",
       {fails(error<ModelFileTransferException>(Code::timedOut, "")),
        fails(error<ModelFileTransferException>(Code::networkConnectionLost, "")), answers(200)},
       "bytes of call 3",
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.steps.assign(c.steps.begin(), c.steps.end());
    provider_.urls.clear();
    delays_.clear();
    // Three attempts; a token from a default stop source never stops, and an empty progress
    // callback is never called.
    const auto file = downloader(3).download({}, pin_, {});
    EXPECT_EQ(contentOf(file), c.content);
    EXPECT_EQ(delays_, c.delays);
    // One call per recorded delay plus the successful one, each to the pin's address.
    EXPECT_EQ(provider_.urls, std::vector<std::string>(c.delays.size() + 1, pin_.sourceURL));
    // Rejected answers are unlinked and the accepted file no longer sits in the folder, so nothing
    // is left behind.
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  }
  // Only the last case's bound is checked; the provider is always asked for at most the pinned
  // size.
  EXPECT_EQ(provider_.bounds.back(), pin_.byteCount);
}

// calls counts provider calls: transient failures use every attempt, others stop after one, so
// "404" with three attempts makes a single call.
TEST_F(LocalModelPinnedArtifactDownloaderTest, FailuresAreRetriedWhenTransientAndMappedAtTheEnd) {
  struct Case {
    std::string name;
    int attempts;
    ScriptedProvider::Step step;
    int calls;
    // An empty value marks the case that must end in LocalModelInsufficientDiskException.
    std::optional<LocalModelOperationError> mapped;  // none: insufficient disk
  };
  const std::vector<Case> cases = {
      {"timed out three times", 3, fails(error<ModelFileTransferException>(Code::timedOut, "")), 3,
       LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"503 with a single attempt", 1, answers(503), 1, LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"503 every time", 3, answers(503), 3, LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"404", 3, answers(404), 1, LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"408", 2, answers(408), 2, LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"no host", 3, fails(error<ModelFileTransferException>(Code::cannotFindHost, "")), 3,
       LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"resource unavailable", 2, fails(error<ModelFileTransferException>(Code::resourceUnavailable, "")), 2,
       LocalModelOperationError::retryable(Reason::unexpectedAdapterFailure)},
      {"an untrusted certificate", 3,
       fails(error<ModelFileTransferException>(Code::serverCertificateUntrusted, "")), 1,
       LocalModelOperationError::retryable(Reason::unexpectedAdapterFailure)},
      {"a refused redirect", 3, fails(error<ModelFileTransferException>(Code::unsupportedURL, "")), 1,
       LocalModelOperationError::retryable(Reason::unexpectedAdapterFailure)},
      {"too many bytes", 3,
       fails(error<ModelFileDownloadException>(ModelFileDownloadError::unexpectedFileSize(4096, 4097))), 3,
       LocalModelOperationError::retryable(Reason::trustVerificationFailed)},
      {"an empty file", 2, fails(error<ModelFileDownloadException>(ModelFileDownloadError::emptyDownloadedFile())), 2,
       LocalModelOperationError::retryable(Reason::trustVerificationFailed)},
      {"a wrong digest", 2, fails(error<ModelFileDownloadException>(ModelFileDownloadError::unexpectedSHA256())), 2,
       LocalModelOperationError::retryable(Reason::trustVerificationFailed)},
      {"no file", 3, fails(error<ModelFileDownloadException>(ModelFileDownloadError::installedFileMissing())), 1,
       LocalModelOperationError::blocked(Reason::permissionDenied)},
      {"a file that could not be written", 3,
       fails(error<std::system_error>(std::make_error_code(std::errc::io_error), "write")), 1,
       LocalModelOperationError::blocked(Reason::permissionDenied)},
      {"an operation error", 3,
       fails(error<LocalModelOperationException>(LocalModelOperationError::needsRelaunch(Reason::protocolMismatch))),
       1, LocalModelOperationError::needsRelaunch(Reason::protocolMismatch)},
      {"no room", 3,
       fails(error<ModelFileDownloadException>(ModelFileDownloadError::insufficientDiskSpace(5000, 1000))), 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single step repeats, so every attempt meets the same failure.
    provider_.steps = {c.step};
    provider_.urls.clear();
    delays_.clear();
    try {
      downloader(c.attempts).download({}, pin_, {});
      ADD_FAILURE() << "downloaded";
    } catch (const LocalModelOperationException& e) {
      ASSERT_TRUE(c.mapped.has_value()) << e.what();
      EXPECT_EQ(e.error(), *c.mapped);
    } catch (const LocalModelInsufficientDiskException& e) {
      EXPECT_FALSE(c.mapped.has_value());
      EXPECT_EQ(e.error(), (LocalModelInsufficientDiskError{5000, 1000}));
    }
    EXPECT_EQ(static_cast<int>(provider_.urls.size()), c.calls);
    std::vector<int> expectedDelays;
    // Delays run between calls only, so three calls expect {1, 2} and one call expects none.
    for (int attempt = 1; attempt < c.calls; ++attempt) expectedDelays.push_back(attempt);
    EXPECT_EQ(delays_, expectedDelays);
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  }
}

TEST_F(LocalModelPinnedArtifactDownloaderTest, AFileThatCannotBeAdoptedIsRemovedAndNotRetried) {
  // The provider's file lies in a folder others may read: adoption refuses it.
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  provider_.steps = {answers(200)};
  try {
    downloader(3).download({}, pin_, {});
    ADD_FAILURE() << "downloaded";
  } catch (const LocalModelOperationException& e) {
    EXPECT_EQ(e.error(), LocalModelOperationError::blocked(Reason::trustVerificationFailed));
  }
  // An adoption failure is not transient, so the provider is called only once.
  EXPECT_EQ(provider_.urls.size(), 1u);
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
}

TEST_F(LocalModelPinnedArtifactDownloaderTest, ProgressCountsAgainstThePinnedSize) {
  // Reports -1, 1000 and 5000 against the 4096 pin are expected as 0, 1000 and 4096.
  provider_.steps = {{200, nullptr, {-1, 1000, 5000}}};
  std::vector<LocalModelArtifactTransfer> transfers;
  downloader(1).download({}, pin_, [&](const LocalModelArtifactTransfer& t) { transfers.push_back(t); });
  EXPECT_EQ(transfers,
            (std::vector<LocalModelArtifactTransfer>{{0, 4096}, {1000, 4096}, {4096, 4096}}));
}

TEST_F(LocalModelPinnedArtifactDownloaderTest, CancellationIsNeverMappedNorRetried) {
  struct Case {
    std::string name;
    std::function<void(std::stop_source&)> arrange;
    int calls;
  };
  // Before the first attempt nothing is downloaded, so calls is 0; a stop in the delay after a 503
  // is raised by the second attempt before it calls the provider, so calls stays at 1.
  const std::vector<Case> cases = {
      {"stopped before the first attempt", [](std::stop_source& stop) { stop.request_stop(); }, 0},
      {"a transfer cancelled by the provider",
       [this](std::stop_source&) { provider_.steps = {fails(std::make_exception_ptr(CancellationError{}))}; }, 1},
      {"stopped while the transfer ran",
       [this](std::stop_source& stop) {
         // The progress report stops the token mid-transfer; the downloader notices only after
         // adopting the file.
         provider_.steps = {{200, nullptr, {10}}};
         stopDuringProgress_ = &stop;
       },
       1},
      {"stopped in the delay before a retry",
       [this](std::stop_source& stop) {
         provider_.steps = {answers(503)};
         stopDuringDelay_ = &stop;
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before arrange so that each case starts from a plain 200 answer unless it sets its own
    // steps.
    provider_.steps = {answers(200)};
    provider_.urls.clear();
    stopDuringProgress_ = nullptr;
    stopDuringDelay_ = nullptr;
    std::stop_source stop;
    c.arrange(stop);
    // The delay stops the token only in the case that sets stopDuringDelay_, which simulates a
    // stop during the wait.
    LocalModelPinnedArtifactDownloader subject(provider_, FileSystem::standard(), 3,
                                               [this](std::stop_token, int) {
                                                 if (stopDuringDelay_ != nullptr) stopDuringDelay_->request_stop();
                                               });
    EXPECT_THROW(subject.download(stop.get_token(), pin_,
                                  [this](const LocalModelArtifactTransfer&) {
                                    if (stopDuringProgress_ != nullptr) stopDuringProgress_->request_stop();
                                  }),
                 CancellationError);
    EXPECT_EQ(static_cast<int>(provider_.urls.size()), c.calls);
    // Even when cancelled, no provider file remains in the folder.
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  }
}

TEST(LocalModelPinnedArtifactDownloaderDelay, WaitsOneSecondMoreAfterEachAttemptUpToFour) {
  ManualClock clock;
  const auto delay = LocalModelPinnedArtifactDownloader::sleepingRetryDelay(clock);
  // Attempt 0 is clamped up to 1 s and attempt 9 down to 4 s.
  for (const auto& [attempt, seconds] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {9, 4}}) {
    const auto start = clock.now();
    std::thread sleeper([&] { delay({}, attempt); });
    // Waits until the thread is asleep, so the clock advances move a sleeper that is already
    // waiting.
    clock.waitForSleepers(1);
    // One nanosecond short of the expected delay must leave the sleeper waiting, which proves it
    // does not wake early.
    clock.advance(std::chrono::seconds(seconds) - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock.sleeperCount(), 1u) << attempt;
    clock.advance(std::chrono::nanoseconds(1));
    sleeper.join();
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(seconds));
  }
  // A stopped wait returns at once, without an error.
  std::stop_source stop;
  stop.request_stop();
  // A stopped token makes the wait return immediately instead of throwing.
  EXPECT_NO_THROW(delay(stop.get_token(), 2));
}

}  // namespace
}  // namespace murmurel
