// Downloading a 1 GiB model file from an HTTPS server on 127.0.0.1 (a second process,
// with a certificate made for the run) into the model store: the transfer through the
// provider and the downloader, then the import with its full SHA-256, against `curl -o`
// followed by `sha256sum` of the same file from the same server in the same run. The
// served file is made once in $TMPDIR (default /tmp) and removed at the end; the store
// and the download folder sit beside it.
//
// peak_growth_MiB is how far the process's resident memory rose above where it stood
// before the download (the kernel's peak is reset first): the bytes go to disk as they
// arrive, so it must not grow with the file.
//
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(CurlThenSha256sum|DownloadImportAndVerify)/'

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/sha256.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_pinned_artifact_downloader.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "platform/linux/curl_model_file_download_provider.h"
#include "platform/linux/test_support/https_test_server.h"
#include "testing/tied_child.h"
#include "random_file.h"
#include "scratch_folder.h"

namespace murmurel::local_model_download_bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

// The server and the baseline's tools end with this program, however it ends.
pid_t spawn(const std::vector<std::string>& arguments, int outputFd) {
  return testing::spawnTiedChild(
      {arguments,
       {outputFd >= 0 ? testing::TiedChildDescriptor::from(outputFd, STDOUT_FILENO)
                      : testing::TiedChildDescriptor::open(STDOUT_FILENO, "/dev/null", O_WRONLY)}});
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}

void run(const std::vector<std::string>& arguments) {
  const int status = waitFor(spawn(arguments, -1));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The 1 GiB file, the server that serves it, the managed root and the download folder.
class Fixture {
 public:
  static Fixture& shared() {
    static Fixture fixture;
    return fixture;
  }

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      waitFor(server_);
    }
  }

  const fs::path& folder() const { return folder_.path(); }
  const fs::path& root() const { return root_; }
  fs::path caFile() const { return folder() / "ca.pem"; }
  fs::path downloads() const { return folder() / "ModelDownloads"; }
  int port() const { return port_; }
  std::string url() const { return "https://hub.test:" + std::to_string(port_) + "/ok"; }
  std::string resolve() const { return "hub.test:" + std::to_string(port_) + ":127.0.0.1"; }
  const LocalModelPinnedArtifact& pin() const { return pin_; }

 private:
  Fixture() : folder_(fs::temp_directory_path(), "murmurel-download-bench") {
    root_ = folder_.path() / "LocalModelsV1";
    fs::create_directories(root_ / "blobs");
    fs::permissions(root_, fs::perms::owner_all);
    fs::permissions(root_ / "blobs", fs::perms::owner_all);

    const fs::path body = folder_.path() / "model.bin";
    const std::string sha256 = bench::writeRandomFile(body, kFileBytes);

    testing::TestCertificateAuthority authority("Murmurel Download Bench CA");
    authority.writeCertificate(caFile());
    const auto identity = authority.issue("DNS:hub.test");
    std::ofstream(folder_.path() / "cert.pem") << identity.certificatePem;
    std::ofstream(folder_.path() / "key.pem") << identity.keyPem;

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    server_ = spawn({MURMUREL_PYTHON3, MURMUREL_HTTPS_DOWNLOAD_SERVER, "--cert", (folder_.path() / "cert.pem").string(),
                     "--key", (folder_.path() / "key.pem").string(), "--body", body.string(), "--log",
                     (folder_.path() / "requests.jsonl").string()},
                    output[1]);
    ::close(output[1]);
    std::string line;
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(output[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("download server did not start");
    port_ = std::stoi(line.substr(5));

    pin_ = {LocalModelArtifactKind::speechRecognition, "r", url(), static_cast<std::int64_t>(kFileBytes),
            sha256};
  }

  bench::ScratchFolder folder_;
  fs::path root_;
  pid_t server_ = -1;
  int port_ = 0;
  LocalModelPinnedArtifact pin_;
};

void BM_CurlThenSha256sum(benchmark::State& state) {
  Fixture& fixture = Fixture::shared();
  const fs::path copy = fixture.folder() / "curl.bin";
  for (auto _ : state) {
    run({"curl", "--silent", "--fail", "--output", copy.string(), "--cacert", fixture.caFile().string(), "--resolve",
         fixture.resolve(), fixture.url()});
    run({"sha256sum", copy.string()});
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

void BM_DownloadImportAndVerify(benchmark::State& state) {
  Fixture& fixture = Fixture::shared();
  Logger logger(Logger::Options{{}, "/nonexistent-home", nullptr}, FileSystem::standard(), WallClock::instance(),
                TaskPool::shared());
  const MonotonicClock& uptime = MonotonicClock::instance();
  CurlModelFileDownloadProvider::Options options;
  options.downloadFolder = fixture.downloads();
  options.caFile = fixture.caFile();
  options.resolve = {fixture.resolve()};
  options.useSystemResolver = false;
  CurlModelFileDownloadProvider provider(options, FileSystem::standard(), logger, uptime);
  LocalModelPinnedArtifactDownloader downloader(provider, FileSystem::standard(), 1, {});
  const LocalModelManagedArtifactStore store(
      LocalModelStorageDirectoryDescriptor(
          FileSystem::standard(),
          ::open((fixture.root() / "blobs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      fixture.root(), true);
  const auto fence = LocalModelGenerationFence::make({Uuid::random(), 1});
  const auto operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  const auto& pin = fixture.pin();
  long peakGrowthKiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    const long residentBefore = statusKiB("VmRSS");
    state.ResumeTiming();

    std::int64_t reports = 0;
    const auto downloaded = downloader.download({}, pin, [&](const LocalModelArtifactTransfer&) { ++reports; });
    const std::string staging = LocalModelManagedArtifactStore::stagingName(pin.sha256, Uuid::random());
    store.cloneOrCopy({}, downloaded.descriptor(), staging, *operation);
    const auto staged = store.openArtifactIfPresent(staging, false);
    store.prepareStagedArtifact(*staged);
    const std::string digest = store.validateStagedArtifact({}, *staged, pin, *operation, {});
    store.publish(staging, LocalModelManagedArtifactStore::finalName(pin));
    benchmark::DoNotOptimize(store.publishedIdentity(*staged, LocalModelManagedArtifactStore::finalName(pin), digest));

    state.PauseTiming();
    peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM") - residentBefore);
    state.counters["progress_reports"] = static_cast<double>(reports);
    store.removeArtifact(pin.sha256);
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadImportAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace murmurel::local_model_download_bench
