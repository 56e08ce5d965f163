// The check a read-only launch makes of an installed model set of 1.5 GB: open the
// managed root read-only, build the proof store, the repository and the trust
// inspection over it, and inspect the selected set. With the blobs unchanged since the
// recorded activation, nothing is hashed and the stored proof is reused; the benchmark
// fails if either is not so.
//
// The three blobs are sparse files (no disk space used) made once in $TMPDIR (default
// /tmp) and hashed once while the store is set up; the folder is removed at the end.
//
//   build/default/bench/murmurel_benchmarks --benchmark_filter=^BM_ReadOnlyLaunchCheck --benchmark_repetitions=3

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/task_pool.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_artifact_repository_state_store.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "scratch_folder.h"

namespace murmurel::local_model_read_only_launch_bench {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;

// Sizes near those of the real models; 1.5 GB in all.
constexpr std::pair<Kind, std::int64_t> kSizes[] = {
    {Kind::speechRecognition, 574'000'000}, {Kind::voiceActivityDetection, 2'000'000}, {Kind::textPolish, 924'000'000}};

// Passed to the repository as its downloader; any attempt to download during the inspection throws
// instead of proceeding.
class NoDownloads final : public LocalModelPinnedArtifactDownloading {
 public:
  LocalModelOwnedDownloadedFile download(std::stop_token, const LocalModelPinnedArtifact&, const Progress&) override {
    throw std::logic_error("a launch downloads nothing");
  }
};

// Passed as the legacy measurer; it throws if the repository tries to measure the artifact set at
// the older locations.
class NoOlderFiles final : public LocalModelArtifactSetMeasuring {
 public:
  LocalModelArtifactSetMeasurement measure(std::stop_token, const LocalModelArtifactSetMeasurementRequest&) override {
    throw std::logic_error("an installed store is not measured at the older locations");
  }
};

// Gives the SHA-256 that a file of `size` zero bytes has, which is what ftruncate leaves in a new
// sparse file. It hashes through one shared 1 MiB buffer, so memory stays at 1 MiB for any size:
// 574,000,000 bytes is 547 full chunks plus a last one of 428,928 bytes.
std::string sha256OfZeros(std::int64_t size) {
  static const std::vector<std::uint8_t> zeros(std::size_t{1} << 20, 0);
  Sha256 digest;
  for (std::int64_t left = size; left > 0;) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
    digest.update({zeros.data(), count});
    left -= static_cast<std::int64_t>(count);
  }
  const auto bytes = digest.finish();
  return toLowerHex(bytes);
}

// Makes a new operation handle on the shared task pool, fenced to the given generation. The setup
// asks for a separate handle for the publish, the advance and the commit.
std::shared_ptr<LocalModelOperationHandle> liveOperation(const LocalModelLifecycleGeneration& generation) {
  return LocalModelOperationHandle::make(TaskPool::shared(), LocalModelGenerationFence::make(generation));
}

// An installed managed root: three verified blobs, the active generation naming them,
// and the activation proof recorded for them under the current generation.
class Fixture {
 public:
  // A function-local static, so the sparse files and the three hashes are made once for all
  // repetitions of the benchmark.
  static Fixture& shared() {
    static Fixture fixture;
    return fixture;
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const fs::path& appSupport() const { return appSupport_; }
  const LocalModelPinnedCatalog& catalog() const { return catalog_; }
  const LocalModelLifecycleGeneration& generation() const { return generation_; }

 private:
  Fixture() : folder_(fs::temp_directory_path(), "murmurel-launch-bench") {
    appSupport_ = folder_.path() / "MURMUREL";
    fs::create_directory(appSupport_);
    // Sets the root to mode 0700 before LocalModelManagedStorage opens it.
    fs::permissions(appSupport_, fs::perms::owner_all);

    const auto storage = LocalModelManagedStorage::open(appSupport_, nullptr, FileSystem::standard());
    const auto blobs = appSupport_ / "LocalModelsV1" / "blobs";
    // A 64-character fingerprint, the length of a hex SHA-256. The catalog, the manifest, the
    // published state and the proof all carry this same value.
    catalog_.fingerprint = std::string(64, 'f');
    const Uuid generationID = Uuid::random();
    LocalModelGenerationManifest manifest;
    manifest.generationID = generationID;
    manifest.catalogFingerprint = catalog_.fingerprint;
    // The verified set lives at the managed location of the manifest's own generation ID, so the
    // evidence and the manifest name the same place.
    LocalModelVerifiedArtifactSet verified{LocalModelArtifactSetLocation::managed(generationID), {}};
    LocalModelTrustEvidence evidence;
    for (const auto& [kind, size] : kSizes) {
      const std::string sha256 = sha256OfZeros(size);
      const LocalModelPinnedArtifact pin{kind, "bench", "https://hub.example/model", size, sha256};
      catalog_.artifacts.push_back(pin);
      const auto path = blobs / LocalModelManagedArtifactStore::finalName(pin);
      // O_EXCL makes creation fail if a blob of that name already exists. ftruncate then sizes the
      // file without writing any data.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::system_error(errno, std::generic_category(), path.string());
      // Stat is taken after ftruncate, so the recorded size and ctime are those of the finished
      // file.
      struct stat status {};
      ::fstat(fd, &status);
      ::close(fd);
      const LocalModelArtifactFileIdentity identity{status.st_dev,         status.st_ino,
                                                    status.st_size,        sha256,
                                                    status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
      // The manifest keys each artifact by the kind's string key, while the verified set and the
      // evidence key it by the kind itself.
      manifest.artifacts[std::string(localModelArtifactKindKey(kind))] = LocalModelManifestArtifact::from(identity);
      verified.artifacts[kind] = identity;
      evidence.artifacts[kind] = LocalModelArtifactEvidence::verified;
    }
    // Orders the catalog by the same string key the manifest uses, rather than by the order in
    // kSizes.
    std::sort(catalog_.artifacts.begin(), catalog_.artifacts.end(), [](const auto& a, const auto& b) {
      return localModelArtifactKindKey(a.kind) < localModelArtifactKindKey(b.kind);
    });

    // Counter 1 under a new UUID. The publish, the proof and every later inspection fence use this
    // one generation.
    generation_ = {Uuid::random(), 1};
    LocalModelRepositoryState state;
    state.active = manifest;
    // Publishes the manifest as the active state through the writable storage opened above.
    LocalModelArtifactRepositoryStateStore(storage).publish(state, *liveOperation(generation_), catalog_.fingerprint);

    LocalModelFilesystemActivationProofStore proofs(storage);
    const LocalModelActivationProof proof{catalog_.fingerprint, generation_, {1, "bench", "bench"}};
    evidence.catalogFingerprint = catalog_.fingerprint;
    evidence.artifactSetLocation = verified.location;
    evidence.verifiedArtifactSet = verified;
    evidence.activationProof = proof;
    auto advance = liveOperation(generation_);
    auto commit = liveOperation(generation_);
    // The advance runs before compareAndCommit, each with its own handle. If either returns false,
    // construction throws, so no timing runs without a recorded proof.
    if (!proofs.advance({}, {generation_, advance->generationFence(), advance}) ||
        !proofs.compareAndCommit({}, {{proof, evidence}, generation_, commit->generationFence(), commit})) {
      throw std::runtime_error("the activation proof was not recorded");
    }
  }

  // Declared first, so the folder exists before appSupport_ is set and is destroyed after every
  // other member.
  bench::ScratchFolder folder_;
  fs::path appSupport_;
  LocalModelPinnedCatalog catalog_;
  LocalModelLifecycleGeneration generation_;
};

// Each iteration opens the read-only storage and builds the proof store, the repository and the
// inspector afresh. All of that is inside the timed region, together with the inspection itself.
void BM_ReadOnlyLaunchCheck(benchmark::State& state) {
  const auto& fixture = Fixture::shared();
  // Captured by reference in afterFullHash, so it counts full hashes across every iteration.
  std::atomic<int> fullHashes{0};
  for (auto _ : state) {
    auto storage = LocalModelManagedStorage::openReadOnly(fixture.appSupport(), FileSystem::standard());
    auto proofs = std::make_shared<LocalModelFilesystemActivationProofStore>(storage);
    LocalModelArtifactRepository::Configuration configuration;
    configuration.rootDirectory = fixture.appSupport() / "LocalModelsV1";
    configuration.catalog = fixture.catalog();
    configuration.downloader = std::make_shared<NoDownloads>();
    configuration.legacyMeasurer = std::make_shared<NoOlderFiles>();
    configuration.stateStorage = storage;
    // Matches the read-only storage opened above.
    configuration.mode = LocalModelArtifactRepositoryMode::readOnly;
    configuration.afterFullHash = [&] { ++fullHashes; };
    auto repository = std::make_shared<LocalModelArtifactRepository>(std::move(configuration));
    LocalModelCatalogTrustInspector inspector(fixture.catalog(), repository, proofs);

    // The fence carries the generation the proof was committed under. The check expects the
    // inspection to return that stored proof.
    const auto fence = LocalModelGenerationFence::make(fixture.generation());
    const auto evidence = inspector.inspect({}, {LocalModelTrustSubject::selected(), fixture.generation(), fence,
                                                 LocalModelOperationHandle::make(TaskPool::shared(), fence)});
    // SkipWithError marks the run as failed but does not leave the loop; later iterations still
    // run.
    if (!evidence.activationProof) state.SkipWithError("the recorded proof was not reused");
    benchmark::DoNotOptimize(evidence);
  }
  // Checked after the loop, so one hash in any iteration fails the run. The counter is reported
  // either way.
  if (fullHashes.load() != 0) state.SkipWithError("a blob was hashed");
  state.counters["full_hashes"] = fullHashes.load();
}
BENCHMARK(BM_ReadOnlyLaunchCheck)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::local_model_read_only_launch_bench
