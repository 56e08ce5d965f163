// SHA-256 of a 1 GiB file through sha256HexOfFile, next to `openssl dgst -sha256` on
// the same file in a child process. Model files are hashed before every activation, so
// our path should stay within 10% of the openssl tool. The file is made in a private
// temporary folder when the first of the two benchmarks runs, and removed when the
// program ends. With both run, the second reports ours/openssl in percent of the best
// runs and fails if the two digests differ.
//
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(Sha256HexOfFile|OpensslDgstProcess)/'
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
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/sha256.h"
#include "scratch_folder.h"

extern char** environ;

namespace murmurel::sha256_bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

// The two benchmarks' results, compared once both have run.
std::string gOurDigest;
std::string gOpensslDigest;
double gBestOurs = 0;     // bytes per second
double gBestOpenssl = 0;  // bytes per second

// 1 GiB of random bytes in a private temporary folder, written by the first benchmark
// that asks for it (so a run whose filter leaves both out writes nothing) and removed
// with its folder when the program ends.
class RandomFile {
 public:
  static const fs::path& shared() {
    static const RandomFile file;
    return file.path_;
  }

 private:
  RandomFile() : folder_(fs::temp_directory_path(), "murmurel-sha256-bench"), path_(folder_.path() / "one-gib.bin") {
    std::fprintf(stderr, "writing a 1 GiB file in %s ...\n", folder_.path().c_str());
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
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "write " + path_.string());
      }
    }
    ::close(fd);
  }

  bench::ScratchFolder folder_;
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

// Hashes the shared file `state.iterations()` times with `digest`, keeping the last
// digest in `result` and the best speed in `best`. A failure (no space for the file,
// no openssl) ends the benchmark with its message.
template <typename Digest>
void timeDigests(benchmark::State& state, Digest digest, std::string& result, double& best) {
  try {
    const fs::path& file = RandomFile::shared();
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      result = digest(file);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      best = std::max(best, kFileBytes / elapsed.count());
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  if (gBestOurs > 0 && gBestOpenssl > 0) {
    state.counters["ours_vs_openssl_pct"] = 100.0 * gBestOurs / gBestOpenssl;
    if (gOurDigest != gOpensslDigest) {
      state.SkipWithError(("digests differ: ours " + gOurDigest + ", openssl " + gOpensslDigest).c_str());
    }
  }
}

void BM_Sha256HexOfFile(benchmark::State& state) {
  timeDigests(state, [](const fs::path& file) { return sha256HexOfFile(file); }, gOurDigest, gBestOurs);
}

void BM_OpensslDgstProcess(benchmark::State& state) {
  timeDigests(state, runOpensslDigest, gOpensslDigest, gBestOpenssl);
}

BENCHMARK(BM_Sha256HexOfFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgstProcess)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurel::sha256_bench
