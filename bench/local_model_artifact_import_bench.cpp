// Importing and verifying a 1 GiB model file into the blob store (stage by clone or
// copy, fsync, full SHA-256, exclusive publish), against `cp` followed by `sha256sum` of
// the same file in the same run. The file is made once in $TMPDIR (default /tmp) and
// removed at the end; the store's folders sit beside it, so both sides copy within one
// volume.
//
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(CopyThenSha256sum|ImportAndVerify)/'

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/task_pool.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "random_file.h"
#include "scratch_folder.h"

// posix_spawnp takes the child's environment as an argument, so passing environ gives cp and
// sha256sum this process's own environment.
extern char** environ;

namespace murmurel::local_model_artifact_import_bench {
namespace {

namespace fs = std::filesystem;

// 2^30 = 1,073,741,824 bytes; the same constant sets the file's size, the size pinned for
// verification and the bytes each iteration reports.
constexpr std::size_t kFileBytes = std::size_t{1} << 30;

// A scratch folder with the 1 GiB source, a managed root and its "blobs" folder.
class Fixture {
 public:
  // A function-local static, so the 1 GiB file is written on the first use by either benchmark and
  // both then work on the same bytes.
  static Fixture& shared() {
    static Fixture fixture;
    return fixture;
  }

  // With copying deleted, the one static instance is the only owner of the scratch folder and its
  // paths.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const fs::path& folder() const { return folder_.path(); }
  const fs::path& source() const { return source_; }
  const fs::path& root() const { return root_; }
  const LocalModelPinnedArtifact& pin() const { return pin_; }

 private:
  // folder_ is declared first, so it is built before the body runs and source_ and root_ can be
  // derived from its path; the managed root and its blobs folder are then made owner-only (0700).
  Fixture() : folder_(fs::temp_directory_path(), "murmurel-import-bench") {
    source_ = folder_.path() / "model.bin";
    root_ = folder_.path() / "LocalModelsV1";
    fs::create_directories(root_ / "blobs");
    fs::permissions(root_, fs::perms::owner_all);
    fs::permissions(root_ / "blobs", fs::perms::owner_all);

    // The digest returned for the written bytes becomes the pin's expected SHA-256, which
    // validateStagedArtifact checks the staged copy against on every iteration.
    const std::string sha256 = bench::writeRandomFile(source_, kFileBytes);
    pin_ = {LocalModelArtifactKind::speechRecognition, "r", "https://hub.example/r", static_cast<std::int64_t>(kFileBytes),
            sha256};
  }

  bench::ScratchFolder folder_;
  fs::path source_;
  fs::path root_;
  LocalModelPinnedArtifact pin_;
};

// Runs a command found on PATH with its stdout sent to /dev/null, then blocks until it ends. It
// throws if the spawn fails, or if the child ends by a signal or exits non-zero. posix_spawnp
// wants non-const char pointers, hence the const_cast. The argv array ends with a null entry and
// borrows from arguments, which outlive the call.
void run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so that value, not errno, goes
  // into the system_error.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), arguments[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it (EINTR), so a signal arriving mid-wait does not
  // fail the run.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
}

// The baseline's timed part includes starting both processes and the full read of the copy by
// sha256sum. Deleting the copy is left out of the timing, and each cp starts with no destination
// file.
void BM_CopyThenSha256sum(benchmark::State& state) {
  Fixture& fixture = Fixture::shared();
  const fs::path copy = fixture.folder() / "copy.bin";
  for (auto _ : state) {
    run({"cp", fixture.source().string(), copy.string()});
    run({"sha256sum", copy.string()});
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

// The store is opened over a descriptor of blobs. O_NOFOLLOW makes that open fail if blobs is a
// symlink. The fence and operation handle are made once and reused on every iteration.
void BM_ImportAndVerify(benchmark::State& state) {
  Fixture& fixture = Fixture::shared();
  const LocalModelManagedArtifactStore store(
      LocalModelStorageDirectoryDescriptor(
          FileSystem::standard(),
          ::open((fixture.root() / "blobs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      fixture.root(), true);
  const auto fence = LocalModelGenerationFence::make({Uuid::random(), 1});
  const auto operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  const auto& pin = fixture.pin();
  for (auto _ : state) {
    const auto source = store.openExternalSource(fixture.source());
    // A fresh UUID per iteration gives each run its own staging name.
    const std::string staging = LocalModelManagedArtifactStore::stagingName(pin.sha256, Uuid::random());
    store.cloneOrCopy({}, source, staging, *operation);
    // The staged file is reopened by name after the copy so that prepare, validate and
    // publishedIdentity all act on that same open artifact.
    const auto staged = store.openArtifactIfPresent(staging, false);
    store.prepareStagedArtifact(*staged);
    const std::string digest = store.validateStagedArtifact({}, *staged, pin, *operation, {});
    store.publish(staging, LocalModelManagedArtifactStore::finalName(pin));
    benchmark::DoNotOptimize(store.publishedIdentity(*staged, LocalModelManagedArtifactStore::finalName(pin), digest));
    state.PauseTiming();
    // Removing the published artifact is untimed, and every timed iteration publishes into a store
    // that does not yet hold it.
    store.removeArtifact(pin.sha256);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

// Real time is used because cp and sha256sum run in child processes whose CPU time this process's
// clock would not count. Three fixed iterations each move 1 GiB, so 3 GiB are reported.
BENCHMARK(BM_CopyThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace murmurel::local_model_artifact_import_bench
