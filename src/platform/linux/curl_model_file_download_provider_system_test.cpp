// Model-file downloads through libcurl from a real HTTPS server, a second process on
// 127.0.0.1 whose certificate comes from a certificate authority made for the run.
// Every name the client looks up is answered by curl's resolve list; anything else
// fails to resolve, so no lookup leaves the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "diagnostics/test_support/test_log.h"
#include "local_model/provisioning/local_model_pinned_artifact_downloader.h"
#include "local_model/provisioning/local_model_uuid_text.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "platform/linux/curl_model_file_download_provider.h"
#include "platform/linux/test_support/https_test_server.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Code = ModelFileTransferErrorCode;

// Every download here is bounded by this size unless a case says otherwise, and files are read
// back with a limit one byte larger, so a file longer than the body would show up as a mismatch.
constexpr std::size_t kBodyBytes = 1'500'000;

// Fills the body with bytes from repeated shift-and-xor steps on a 32-bit state, keeping the low
// byte of each new state. The same size always gives the same bytes, so the copy the server serves
// and body_ compare equal byte for byte.
std::string patternBody(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

// Sorted so folder contents can be compared with plain vector equality; a folder that does not
// exist yet counts as empty instead of making directory_iterator throw.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// /proc/self/task holds one entry per thread of this process, so the count shows whether a
// transfer started a thread of its own.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The download server script, a real second process, stopped by its id.
class DownloadServer {
 public:
  // Writes the identity and body under tag-prefixed names, then blocks on the child's first output
  // line. The script announces "PORT <n>" once it listens; any other first line throws, so no case
  // ever runs against a server that did not come up.
  DownloadServer(const fs::path& folder, const testing::TestTlsIdentity& identity, const std::string& tag,
                 const std::string& body)
      : log_(folder / (tag + "-requests.jsonl")) {
    testing::writeFile(folder / (tag + "-cert.pem"), identity.certificatePem);
    testing::writeFile(folder / (tag + "-key.pem"), identity.keyPem);
    testing::writeFile(folder / (tag + "-body.bin"), body);
    process_.emplace(std::vector<std::string>{MURMUREL_PYTHON3, MURMUREL_HTTPS_DOWNLOAD_SERVER, "--cert",
                                              (folder / (tag + "-cert.pem")).string(), "--key",
                                              (folder / (tag + "-key.pem")).string(), "--body",
                                              (folder / (tag + "-body.bin")).string(), "--log", log_.string()});
    const std::string line = process_->readLine();
    if (!line.starts_with("PORT ")) throw std::runtime_error("download server did not start: " + line);
    // substr(5) skips the five characters of "PORT ", leaving only the number.
    port_ = std::stoi(line.substr(5));
  }
  // Killing the child in the destructor ends the server with its owner, even when a case fails.
  ~DownloadServer() { process_->killAndWait(); }

  int port() const { return port_; }
  // Each request's path, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const auto& request : requests()) paths.push_back(request["path"].get<std::string>());
    return paths;
  }
  // The server appends one JSON object per request; a log that does not exist yet means no request
  // has arrived, and blank lines (such as a trailing newline) are skipped.
  std::vector<json> requests() const {
    std::vector<json> requests;
    if (!fs::exists(log_)) return requests;
    for (const auto& line : testing::readLines(log_)) {
      if (!line.empty()) requests.push_back(json::parse(line));
    }
    return requests;
  }

 private:
  fs::path log_;
  int port_ = 0;
  std::optional<testing::ChildProcess> process_;
};

class CurlModelFileDownloadProviderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_, authority_ and body_ all exist before server_
  // uses them. The certificate names both hub.test and cdn.test, so one server answers as either
  // host.
  CurlModelFileDownloadProviderTest()
      : authority_("Murmurel Download Test CA"),
        body_(patternBody(kBodyBytes)),
        server_(dir_.path(), authority_.issue("DNS:hub.test,DNS:cdn.test"), "hub", body_) {
    // Written for Options::caFile, so the client trusts only this run's authority rather than the
    // system's.
    authority_.writeCertificate(dir_.path() / "ca.pem");
  }

  // The fixture never creates this folder; the provider or the case itself does.
  fs::path downloads() const { return dir_.path() / "data" / "ModelDownloads"; }

  std::string url(const std::string& path, const std::string& host = "hub.test") const {
    return "https://" + host + ":" + std::to_string(server_.port()) + path;
  }

  // The 20-second idle timeout gives the slow server paths room. hub.test and cdn.test reach the
  // server, and closed.test reaches a port with no listener. With the system resolver off, any
  // other name, such as nowhere.test, fails to resolve.
  CurlModelFileDownloadProvider::Options options(std::chrono::milliseconds idleTimeout = std::chrono::seconds(20)) const {
    CurlModelFileDownloadProvider::Options options;
    options.downloadFolder = downloads();
    options.idleTimeout = idleTimeout;
    options.caFile = dir_.path() / "ca.pem";
    const std::string port = std::to_string(server_.port());
    options.resolve = {"hub.test:" + port + ":127.0.0.1", "cdn.test:" + port + ":127.0.0.1",
                       "closed.test:" + std::to_string(closedPort()) + ":127.0.0.1"};
    options.useSystemResolver = false;
    return options;
  }

  // A port on 127.0.0.1 that nothing listens on: bound, then released.
  static int closedPort() {
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back before the
    // socket is closed. For example, if the kernel picks 40123, closed.test:40123 is refused.
    // Being static, every call in the run gets the same port.
    static const int port = [] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      ::close(fd);
      return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
  }

  // One progress callback's arguments, kept for checks after the transfer.
  struct Report {
    double fraction;
    std::int64_t received;
    std::optional<std::int64_t> expected;
  };

  // The bound defaults to the exact body size, so a full body is allowed and one byte more is not.
  // A null reports pointer drops the progress.
  ModelFileDownloadResult download(CurlModelFileDownloadProvider& provider, const std::string& address,
                                   std::vector<Report>* reports = nullptr, std::int64_t maximumBytes = kBodyBytes,
                                   std::stop_token token = {}) {
    return provider.download(token, address, maximumBytes,
                             [reports](double fraction, std::int64_t received, std::optional<std::int64_t> expected) {
                               if (reports != nullptr) reports->push_back({fraction, received, expected});
                             });
  }

  testing::TempDir dir_;
  testing::TestCertificateAuthority authority_;
  std::string body_;
  DownloadServer server_;
  testing::TestLog log_;
  MonotonicClock uptime_;
};

// Three framings of the same body: a declared length, an end marked by closing the connection, and
// chunked. Only the declared length gives an expected size; without it, fraction stays 0.
TEST_F(CurlModelFileDownloadProviderTest, AWholeBodyLandsInAPrivateFileWhateverItsFraming) {
  for (const std::string path : {"/ok", "/close-delimited", "/chunked"}) {
    SCOPED_TRACE(path);
    // A fresh provider per framing, so no state carries over from the previous path.
    CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
    std::vector<Report> reports;
    const auto result = download(provider, url(path), &reports);

    EXPECT_EQ(result.statusCode, 200);
    EXPECT_EQ(result.temporaryFile.parent_path(), downloads());
    EXPECT_TRUE(result.temporaryFile.filename().string().starts_with("murmurel-model-download-"));
    EXPECT_EQ(testing::readFile(result.temporaryFile, kBodyBytes + 1), body_);
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::lstat(result.temporaryFile.c_str(), &file), 0);
    ASSERT_EQ(::lstat(downloads().c_str(), &folder), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so any extra bit as well as any
    // group or other permission fails the check.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) {
      if (path == "/ok") {
        EXPECT_EQ(report.expected, static_cast<std::int64_t>(kBodyBytes));
        // The fraction is received over the declared size: for example, 750000 of 1500000 bytes
        // gives 0.5.
        EXPECT_DOUBLE_EQ(report.fraction, static_cast<double>(report.received) / kBodyBytes);
      } else {
        EXPECT_EQ(report.expected, std::nullopt);
        EXPECT_EQ(report.fraction, 0.0);
      }
    }
    const auto finished = log_.entries("model_file_download_finished");
    ASSERT_FALSE(finished.empty());
    const json& data = finished.back();
    EXPECT_EQ(data["host"], "hub.test");
    EXPECT_EQ(data["status"], 200);
    EXPECT_EQ(data["received_bytes"], kBodyBytes);
    // published_callbacks counts what passed the throttle and reached the closure;
    // progress_callbacks counts every call curl made, so it is never smaller.
    EXPECT_EQ(data["published_callbacks"], reports.size());
    EXPECT_GE(data["progress_callbacks"].get<std::size_t>(), reports.size());
    // After a successful download the file belongs to the caller, so the case removes it itself.
    fs::remove(result.temporaryFile);
  }
}

TEST_F(CurlModelFileDownloadProviderTest, ProgressIsThrottledToFiveReportsASecond) {
  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  std::vector<Report> reports;
  std::vector<std::chrono::steady_clock::time_point> times;
  const auto started = std::chrono::steady_clock::now();
  provider.download({}, url("/slow"), kBodyBytes,
                    [&](double fraction, std::int64_t received, std::optional<std::int64_t> expected) {
                      reports.push_back({fraction, received, expected});
                      times.push_back(std::chrono::steady_clock::now());
                    });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const json finished = log_.entries("model_file_download_finished").at(0);
  const auto callbacks = finished["progress_callbacks"].get<std::size_t>();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_LE(static_cast<double>(reports.size()), seconds / 0.2 + 1) << seconds;
  // More than four curl callbacks for each published report shows that the gate dropped most of
  // them.
  EXPECT_GT(callbacks, 4 * reports.size());
  EXPECT_EQ(finished["published_callbacks"], reports.size());
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Report i must come at least (i-1)×200 ms after the first, which leaves one interval of
    // slack: report 3 must follow report 0 by at least 400 ms. Each report must also carry more
    // bytes than the one before.
    EXPECT_GE(times[i] - times[0], (i - 1) * std::chrono::milliseconds(200)) << i;
    EXPECT_GT(reports[i].received, reports[i - 1].received);
  }
}

// /redirect?to= answers with a redirect to the given address. The second request must reach
// cdn.test, with its own Host header, and neither request may carry more than host and accept: no
// cookies, credentials or other headers of the client's own.
TEST_F(CurlModelFileDownloadProviderTest, TheHubsRedirectToAnotherHttpsHostIsFollowedWithAPlainGet) {
  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  const auto result = download(provider, url("/redirect?to=" + url("/ok", "cdn.test")));

  EXPECT_EQ(result.statusCode, 200);
  EXPECT_EQ(testing::readFile(result.temporaryFile, kBodyBytes + 1), body_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]["path"].get<std::string>().starts_with("/redirect"));
  EXPECT_EQ(requests[1]["path"], "/ok");
  EXPECT_EQ(requests[1]["headers"]["host"], "cdn.test:" + std::to_string(server_.port()));
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "GET");
    std::set<std::string> names;
    for (const auto& [name, value] : request["headers"].items()) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"host", "accept"})) << request.dump();
  }
}

// An error status is answered, not thrown; its body lands in the file, and the caller decides what
// the status means.
TEST_F(CurlModelFileDownloadProviderTest, AnErrorStatusComesBackWithItsBody) {
  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  const auto result = download(provider, url("/status/404"));
  EXPECT_EQ(result.statusCode, 404);
  EXPECT_EQ(testing::readFile(result.temporaryFile), "no model here");
}

// Every failed transfer ends in its error with no file left in the download folder and
// one line at warn.
TEST_F(CurlModelFileDownloadProviderTest, FailedTransfersLeaveNoFileBehind) {
  // A second server whose certificate names only other.test. The extra resolve entry below sends
  // hub.test at this server's port here, so the name checked against its certificate does not
  // match.
  testing::TempDir elsewhereDir;
  DownloadServer elsewhere(elsewhereDir.path(), authority_.issue("DNS:other.test"), "other", body_);
  struct Case {
    std::string name;
    std::string url;
    std::optional<Code> transferError;  // none: the size bound
    std::int64_t maximumBytes = kBodyBytes;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(20);
  };
  const std::vector<Case> cases = {
      {"redirect to http", url("/redirect?to=" + url("/ok", "cdn.test").replace(0, 5, "http")), Code::unsupportedURL},
      {"stalled body", url("/stall"), Code::timedOut, kBodyBytes, std::chrono::milliseconds(500)},
      {"connection dropped mid-body", url("/drop"), Code::networkConnectionLost},
      {"connection refused", "https://closed.test:" + std::to_string(closedPort()) + "/ok", Code::cannotConnectToHost},
      {"name that does not resolve", "https://nowhere.test/ok", Code::cannotFindHost},
      {"certificate for another name", "https://hub.test:" + std::to_string(elsewhere.port()) + "/ok",
       Code::serverCertificateUntrusted},
      {"content length beyond the body", url("/short-length-lie"), Code::networkConnectionLost, 2 * kBodyBytes},
      {"garbage chunk sizes", url("/garbage-chunks"), Code::networkConnectionLost},
      {"plain http", url("/ok").replace(0, 5, "http"), Code::unsupportedURL},
      {"announced size beyond the pin", url("/ok"), std::nullopt, kBodyBytes - 1},
      {"delivered size beyond the pin", url("/close-delimited"), std::nullopt, kBodyBytes - 1},
      {"endless body", url("/endless"), std::nullopt, 4 * kBodyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t failedBefore = log_.entries("model_file_download_failed").size();
    auto configured = options(c.idleTimeout);
    // The list now has two hub.test entries that differ only in port, so the port in each address
    // picks the server.
    configured.resolve.push_back("hub.test:" + std::to_string(elsewhere.port()) + ":127.0.0.1");
    CurlModelFileDownloadProvider provider(configured, FileSystem::standard(), log_.logger(), uptime_);
    try {
      download(provider, c.url, nullptr, c.maximumBytes);
      ADD_FAILURE() << "downloaded";
    } catch (const ModelFileTransferException& error) {
      ASSERT_TRUE(c.transferError.has_value()) << error.what();
      // A transfer failure must come back as the code this case expects.
      EXPECT_EQ(error.code(), *c.transferError) << error.what();
    } catch (const ModelFileDownloadException& error) {
      EXPECT_FALSE(c.transferError.has_value()) << error.what();
      // A size-bound failure reports the bound as expected and a larger count as actual.
      EXPECT_EQ(error.error().errorCase, ModelFileDownloadErrorCase::unexpectedFileSize);
      EXPECT_EQ(error.error().expected, c.maximumBytes);
      EXPECT_GT(error.error().actual, c.maximumBytes);
    }
    // Whatever the failure, the partial file must be gone once the call returns.
    EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{});
    const auto failed = log_.entries("model_file_download_failed");
    // Exactly one warn line per failed case; counting from failedBefore keeps earlier cases out of
    // the tally.
    ASSERT_EQ(failed.size(), failedBefore + 1);
    EXPECT_EQ(failed.back()["lvl"], "warn");
  }
  // None of these failures may be logged as a stop.
  EXPECT_TRUE(log_.entries("model_file_download_stopped").empty());
}

// The transfer runs on the calling thread: progress arrives there, no thread is started
// for it, and a stop ends it whether it comes from the progress closure or from another
// thread while the transfer waits for bytes. A stop is no failure: it is logged at info
// as stopped, with what had arrived, and nothing is logged at warn or error.
TEST_F(CurlModelFileDownloadProviderTest, AStopMidTransferRemovesTheFileStartsNoThreadAndIsLoggedAsStopped) {
  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  for (const bool fromAnotherThread : {false, true}) {
    SCOPED_TRACE(fromAnotherThread ? "stopped from another thread" : "stopped from the progress closure");
    const std::size_t stoppedBefore = log_.entries("model_file_download_stopped").size();
    const std::size_t threadsBefore = threadCount();
    std::stop_source stop;
    std::int64_t receivedAtStop = 0;
    std::size_t threadsDuring = 0;
    std::thread::id progressThread;
    // Declared outside the closure so that the thread outlives it; a jthread joins when it is
    // destroyed at the end of each iteration.
    std::jthread stopper;
    bool reported = false;
    EXPECT_THROW(provider.download(stop.get_token(), url("/slow"), kBodyBytes,
                                   [&](double, std::int64_t received, std::optional<std::int64_t>) {
                                     // Only the first callback acts; later ones return at once, so
                                     // the stop is requested once and the recorded values stay
                                     // those of the first report.
                                     if (reported) return;
                                     reported = true;
                                     receivedAtStop = received;
                                     // Counted before any stopper thread exists, so the count
                                     // reflects only what the transfer itself started.
                                     threadsDuring = threadCount();
                                     progressThread = std::this_thread::get_id();
                                     if (!fromAnotherThread) {
                                       stop.request_stop();
                                       return;
                                     }
                                     // Started once the threads were counted; the transfer
                                     // goes on meanwhile.
                                     stopper = std::jthread([source = stop]() mutable { source.request_stop(); });
                                   }),
                 CancellationError);
    EXPECT_EQ(progressThread, std::this_thread::get_id());
    EXPECT_EQ(threadsDuring, threadsBefore);
    // Bytes had arrived, but not the whole body, so the stop really landed mid-transfer.
    EXPECT_GT(receivedAtStop, 0);
    EXPECT_LT(receivedAtStop, static_cast<std::int64_t>(kBodyBytes));
    EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{});
    const auto stopped = log_.entries("model_file_download_stopped");
    ASSERT_EQ(stopped.size(), stoppedBefore + 1);
    const json& entry = stopped.back();
    EXPECT_EQ(entry["lvl"], "info");
    EXPECT_EQ(entry["host"], "hub.test");
    // What arrived before curl's loop saw the stop counts too.
    EXPECT_GE(entry["received_bytes"].get<std::int64_t>(), receivedAtStop);
    EXPECT_LT(entry["received_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(kBodyBytes));
    EXPECT_GE(entry["progress_callbacks"].get<std::int64_t>(), 1);
    // A stop carries no err field, unlike a failure.
    EXPECT_FALSE(entry.contains("err")) << entry.dump();
  }
  // Across both ways of stopping, nothing in the log may reach warn or error.
  for (const auto& entry : log_.entries()) {
    EXPECT_TRUE(entry["lvl"] != "warn" && entry["lvl"] != "error") << entry.dump();
  }
}

// A download killed mid-body (kill -9, as a power loss would end it) cannot remove its
// file. While its process lives the file is in use and stays; once it is dead, the
// next download removes it, and so does the clean-up the application runs at launch.
TEST_F(CurlModelFileDownloadProviderTest, WhatAKilledDownloadLeftIsRemovedAtLaunchAndBeforeTheNextDownload) {
  for (const bool atLaunch : {true, false}) {
    SCOPED_TRACE(atLaunch ? "at launch" : "before the next download");
    // Each iteration starts with no download folder, so exactly one leftover can appear.
    fs::remove_all(downloads());
    CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
    // The child downloads /stall through its own provider and prints "receiving" once bytes have
    // come in; the stalled server keeps its file open and locked.
    testing::ChildProcess child({MURMUREL_MODEL_DOWNLOAD_CHILD, downloads().string(), url("/stall"),
                                 (dir_.path() / "ca.pem").string(),
                                 "hub.test:" + std::to_string(server_.port()) + ":127.0.0.1"});
    ASSERT_EQ(child.readLine(), "receiving");
    const std::vector<std::string> partial = namesIn(downloads());
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_TRUE(partial[0].starts_with("murmurel-model-download-"));
    // While the child lives and holds its flock, the clean-up must remove nothing.
    EXPECT_EQ(provider.removeLeftoverDownloads(), 0u) << "a download in progress was removed";
    EXPECT_EQ(namesIn(downloads()), partial);

    // After the kill, no process holds the lock any more, so the file becomes a leftover.
    child.killAndWait();
    // The size is read before removal, to compare with the bytes the removal log reports.
    const std::uintmax_t leftover = fs::file_size(downloads() / partial[0]);
    EXPECT_GT(leftover, 0u);
    EXPECT_LT(leftover, kBodyBytes);
    if (atLaunch) {
      EXPECT_EQ(provider.removeLeftoverDownloads(), 1u);
      EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{});
    } else {
      // The next download clears the leftover first, so only its own new file is in the folder
      // afterwards.
      const auto result = download(provider, url("/ok"));
      EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{result.temporaryFile.filename().string()});
    }
    const auto removed = log_.entries("model_download_leftovers_removed");
    ASSERT_FALSE(removed.empty());
    // The log records one removed file together with its size in bytes.
    EXPECT_EQ(removed.back()["count"], 1);
    EXPECT_EQ(removed.back()["bytes"], leftover);
  }
}

// Only our own leftovers go: regular files of this user with one link, named exactly as
// a download or its adoption names them, that nobody holds locked. No link is followed.
TEST_F(CurlModelFileDownloadProviderTest, TheCleanUpRemovesOnlyOurOwnLeftovers) {
  const fs::path folder = downloads();
  fs::create_directories(folder);
  // Mode 0700, a folder of this user that grants nothing to anyone else, so the clean-up looks
  // into it.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path outside = dir_.path() / "the-users-file";
  testing::writeFile(outside, "precious");
  // A candidate name: the prefix followed by a lower-case UUID, as the provider forms its names.
  auto ours = [](std::string_view prefix) { return std::string(prefix) + lowercaseUuidText(Uuid::random()); };
  const std::string download = ours("murmurel-model-download-");
  // The adoption prefix is recognised as well as the download prefix.
  const std::string adopted = ours(".murmurel-download-");
  const std::string link = ours("murmurel-model-download-");
  const std::string otherUsers = ours("murmurel-model-download-");
  const std::string twoLinks = ours("murmurel-model-download-");
  const std::string locked = ours("murmurel-model-download-");
  const std::string folderNamedAsOurs = ours("murmurel-model-download-");
  // Near misses that must stay: a bare prefix, a suffix that is no UUID, a UUID with a character
  // appended, and a UUID in toString's form, which the clean-up must not take for its own.
  const std::string kept[] = {"notes.txt", "murmurel-model-download-", "murmurel-model-download-partial",
                              download + "x", "murmurel-model-download-" + Uuid::random().toString()};
  for (const std::string& name : {download, adopted}) testing::writeFile(folder / name, "partial", 0600);
  for (const std::string& name : kept) testing::writeFile(folder / name, "someone's", 0600);
  fs::create_symlink(outside, folder / link);
  testing::writeFile(folder / otherUsers, "another user's", 0600);
  // The file is given another owner and group (uid and gid 65534), so it is no longer this user's.
  ASSERT_EQ(::chown((folder / otherUsers).c_str(), 65534, 65534), 0);
  testing::writeFile(folder / twoLinks, "linked", 0600);
  // A second name outside the folder raises the link count to two.
  fs::create_hard_link(folder / twoLinks, dir_.path() / "second-name");
  fs::create_directory(folder / folderNamedAsOurs);
  testing::writeFile(folder / locked, "in progress", 0600);
  // Holding the lock here stands for a download still running.
  const int lockedFd = ::open((folder / locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockedFd, 0);
  ASSERT_EQ(::flock(lockedFd, LOCK_EX), 0);

  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  // Only the plain download file and the adopted file qualify.
  EXPECT_EQ(provider.removeLeftoverDownloads(), 2u);
  ::close(lockedFd);
  std::vector<std::string> expected{link, otherUsers, twoLinks, folderNamedAsOurs, locked};
  expected.insert(expected.end(), std::begin(kept), std::end(kept));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(folder), expected);
  // A symlink is removed neither it nor its target, and the outside file keeps its content.
  EXPECT_EQ(testing::readFile(outside), "precious");
  // The file with two links stays, and so does its content under the second name.
  EXPECT_EQ(testing::readFile(dir_.path() / "second-name"), "linked");

  // A folder that is not this user's is not looked into.
  fs::remove(folder / locked);
  testing::writeFile(folder / locked, "partial", 0600);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(provider.removeLeftoverDownloads(), 0u);
  EXPECT_TRUE(fs::exists(folder / locked));
}

// The downloader over the real provider: the attempts, the adoption of the file and the
// errors the lifecycle sees.
class PinnedDownloadOverCurlTest : public CurlModelFileDownloadProviderTest {
 protected:
  // The pinned size is the body size, so a body one byte longer breaks the pin.
  LocalModelPinnedArtifact pin(const std::string& path) const {
    return {LocalModelArtifactKind::speechRecognition, "rev", url(path), static_cast<std::int64_t>(kBodyBytes),
            std::string(64, '0')};
  }

  std::vector<int> delays_;
  // Records which attempt would have waited instead of sleeping, so retries run at once and each
  // case can check how many delays came between its attempts.
  LocalModelPinnedArtifactDownloader::RetryDelay recordDelay_ = [this](std::stop_token, int attempt) {
    delays_.push_back(attempt);
  };
};

// The /sequence/busy path answers 429 first, then 200, so the second attempt succeeds after one
// delay. The adopted file has no name left (link count 0), so the folder ends up empty while the
// descriptor still reads the whole body.
TEST_F(PinnedDownloadOverCurlTest, TheAdoptedFileHasNoNameAndReadsBackByteForByte) {
  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  LocalModelPinnedArtifactDownloader downloader(provider, FileSystem::standard(), 3, recordDelay_);
  std::vector<LocalModelArtifactTransfer> transfers;
  const auto file = downloader.download({}, pin("/sequence/busy/429,200"),
                                        [&](const LocalModelArtifactTransfer& t) { transfers.push_back(t); });

  EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/sequence/busy/429,200", "/sequence/busy/429,200"}));
  EXPECT_EQ(delays_, std::vector<int>{1});
  struct stat status {};
  ASSERT_EQ(::fstat(file.descriptor().rawValue(), &status), 0);
  EXPECT_EQ(status.st_nlink, 0u);
  EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{});
  std::string bytes(kBodyBytes + 1, '\0');
  // One byte more than the body is asked for, so the read count alone shows the file is not
  // longer.
  const ssize_t read = ::pread(file.descriptor().rawValue(), bytes.data(), bytes.size(), 0);
  ASSERT_EQ(read, static_cast<ssize_t>(kBodyBytes));
  bytes.resize(kBodyBytes);
  EXPECT_TRUE(bytes == body_);
  ASSERT_FALSE(transfers.empty());
  for (const auto& transfer : transfers) EXPECT_EQ(transfer.totalBytes, static_cast<std::int64_t>(kBodyBytes));
}

// A 404 is tried once without delay; a 503 uses all three attempts with delays 1 and 2 between
// them. Both end as retryable networkUnavailable, with no file left behind.
TEST_F(PinnedDownloadOverCurlTest, StatusesEndInTheLifecyclesErrorsAfterTheirAttempts) {
  struct Case {
    std::string path;
    std::vector<std::string> requested;
    std::vector<int> delays;
  };
  const std::vector<Case> cases = {
      {"/sequence/missing/404", {"/sequence/missing/404"}, {}},
      {"/sequence/down/503", std::vector<std::string>(3, "/sequence/down/503"), {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    delays_.clear();
    // The server's request log accumulates across cases, so each case compares only the paths
    // logged after this count.
    const std::size_t before = server_.paths().size();
    CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
    LocalModelPinnedArtifactDownloader downloader(provider, FileSystem::standard(), 3, recordDelay_);
    try {
      downloader.download({}, pin(c.path), {});
      ADD_FAILURE() << "downloaded";
    } catch (const LocalModelOperationException& error) {
      EXPECT_EQ(error.error(), LocalModelOperationError::retryable(LocalModelFailureReason::networkUnavailable));
    }
    const auto paths = server_.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()), c.requested);
    EXPECT_EQ(delays_, c.delays);
    EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{});
  }
}

// Each retry starts again from the pinned redirect, not from the address it led to: the paths are
// redirect, signed address (503), redirect, signed address (200).
TEST_F(PinnedDownloadOverCurlTest, ARetryStartsAgainFromThePinnedAddress) {
  CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
  LocalModelPinnedArtifactDownloader downloader(provider, FileSystem::standard(), 3, recordDelay_);
  const std::string signedAddress = "/sequence/signed/503,200";
  const auto file = downloader.download({}, pin("/redirect?to=" + url(signedAddress, "cdn.test")), {});
  const auto paths = server_.paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_TRUE(paths[0].starts_with("/redirect"));
  EXPECT_EQ(paths[1], signedAddress);
  EXPECT_EQ(paths[2], paths[0]);
  EXPECT_EQ(paths[3], signedAddress);
  EXPECT_EQ(delays_, std::vector<int>{1});
}

// The mapping this case expects: a dropped connection is retried three times as
// networkUnavailable; a redirect to http gets one request as unexpectedAdapterFailure; a body
// beyond the pin is retried three times as trustVerificationFailed.
TEST_F(PinnedDownloadOverCurlTest, TransferFailuresMapOntoTheLifecyclesErrors) {
  struct Case {
    std::string path;
    std::int64_t requests;
    LocalModelOperationError error;
  };
  using Reason = LocalModelFailureReason;
  const std::vector<Case> cases = {
      {"/drop", 3, LocalModelOperationError::retryable(Reason::networkUnavailable)},
      {"/redirect?to=" + url("/ok", "cdn.test").replace(0, 5, "http"), 1,
       LocalModelOperationError::retryable(Reason::unexpectedAdapterFailure)},
      {"/endless", 3, LocalModelOperationError::retryable(Reason::trustVerificationFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    delays_.clear();
    const std::size_t before = server_.paths().size();
    CurlModelFileDownloadProvider provider(options(), FileSystem::standard(), log_.logger(), uptime_);
    LocalModelPinnedArtifactDownloader downloader(provider, FileSystem::standard(), 3, recordDelay_);
    try {
      downloader.download({}, pin(c.path), {});
      ADD_FAILURE() << "downloaded";
    } catch (const LocalModelOperationException& error) {
      EXPECT_EQ(error.error(), c.error) << error.what();
    }
    // The request count is taken as a difference from the count before this case, since the
    // server's log spans all cases.
    EXPECT_EQ(static_cast<std::int64_t>(server_.paths().size() - before), c.requests);
    EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace murmurel
