// SHA-256 of a 1 GiB file through sha256HexOfFile, next to `openssl dgst -sha256` on
// the same file in a child process. Model files are hashed before every activation, so
// our path should stay within 10% of the openssl tool. The file is made in a private
// temporary folder for the run and removed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

fs::path gFile;
std::string gOurDigest;
std::string gOpensslDigest;
double gBestOurs = 0;     // bytes per second
double gBestOpenssl = 0;  // bytes per second

class TemporaryFile {
 public:
  TemporaryFile() {
    std::string pattern = (fs::temp_directory_path() / "murmurel-sha256-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    path_ = folder_ / "one-gib.bin";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path_.string());
    std::vector<std::uint8_t> block(1 << 20);
    std::mt19937_64 random(5);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + i, &value, 8);
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        ::close(fd);
        throw std::system_error(errno, std::generic_category(), "write " + path_.string());
      }
    }
    ::close(fd);
  }
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path folder_;
  fs::path path_;
};

// Runs `openssl dgst -sha256 -r <file>` and answers the hex digest it prints.
std::string runOpensslDigest(const fs::path& file) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::string program = "openssl", dgst = "dgst", algorithm = "-sha256", raw = "-r", path = file.string();
  char* argv[] = {program.data(), dgst.data(), algorithm.data(), raw.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    throw std::system_error(spawned, std::generic_category(), "spawn openssl");
  }
  std::string output;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl dgst failed");
  return output.substr(0, output.find(' '));
}

void BM_Sha256HexOfFile(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gOurDigest = murmurel::sha256HexOfFile(gFile);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    gBestOurs = std::max(gBestOurs, kFileBytes / elapsed.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_OpensslDgstProcess(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gOpensslDigest = runOpensslDigest(gFile);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    gBestOpenssl = std::max(gBestOpenssl, kFileBytes / elapsed.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

BENCHMARK(BM_Sha256HexOfFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgstProcess)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int result = 0;
  try {
    std::fprintf(stderr, "writing a 1 GiB file in %s ...\n", fs::temp_directory_path().c_str());
    TemporaryFile file;
    gFile = file.path();
    benchmark::RunSpecifiedBenchmarks();
    if (gBestOurs > 0 && gBestOpenssl > 0) {
      std::printf("\nbest of each: sha256HexOfFile %.0f MB/s, openssl dgst %.0f MB/s, ours/openssl %.1f%%\n",
                  gBestOurs / 1e6, gBestOpenssl / 1e6, 100.0 * gBestOurs / gBestOpenssl);
      if (gOurDigest != gOpensslDigest) {
        std::printf("DIGESTS DIFFER: ours %s, openssl %s\n", gOurDigest.c_str(), gOpensslDigest.c_str());
        result = 1;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sha256_bench: %s\n", error.what());
    result = 1;
  }
  benchmark::Shutdown();
  return result;
}
