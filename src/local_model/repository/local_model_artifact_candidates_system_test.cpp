// A preparation killed during its second download, in a process of its own: the blob it
// published and its pending record survive, the next preparation reuses the blob, and
// after an abandon the store still reports the interrupted install as resumable.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;

// The probe with its standard output on a pipe; killed and reaped if still running when
// the test lets go of it.
class Probe {
 public:
  Probe(const std::string& appSupport, const std::string& downloads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(MURMUREL_LOCAL_MODEL_CANDIDATE_PROBE, "local_model_candidate_probe", appSupport.c_str(),
              downloads.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    output_ = fds[0];
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (pid_ > 0) (void)kill();
    if (output_ >= 0) ::close(output_);
  }

  // The next line it printed; empty once it ended.
  std::string readLine() {
    std::string line;
    char character = 0;
    while (true) {
      const ssize_t count = ::read(output_, &character, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || character == '\n') return line;
      line.push_back(character);
    }
  }

  // SIGKILL, then the status it died with.
  int kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

TEST(CandidatePreparationKilled, TheNextPreparationReusesWhatTheKilledOnePublished) {
  std::string reason;
  auto fixture = testing::ManagedRootFixture::onFastVolume(&reason);
  if (!fixture) GTEST_SKIP() << reason;
  const auto models = testing::SyntheticModels::make();

  Probe probe(fixture->appSupport().string(), fixture->appSupport().parent_path().string());
  const auto prepared = probe.readLine();
  ASSERT_TRUE(prepared.starts_with("prepared ")) << prepared;
  const auto killedCandidate = Uuid::parse(prepared.substr(9));
  ASSERT_TRUE(killedCandidate);
  ASSERT_EQ(probe.readLine(), "downloading vad");
  const int status = probe.kill();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The lease died with the process: this one may write now.
  auto downloader = std::make_shared<testing::SyntheticModelDownloader>();
  downloader->folder = fixture->appSupport().parent_path();
  downloader->serve(models);
  auto olderFiles = std::make_shared<testing::FakeArtifactSetMeasurer>();
  for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
    olderFiles->result.artifacts[kind] = LocalModelArtifactMeasurement::missing();
  }
  LocalModelArtifactRepository::Configuration configuration;
  configuration.rootDirectory = fixture->root();
  configuration.catalog = models.catalog;
  configuration.downloader = downloader;
  configuration.legacyMeasurer = olderFiles;
  configuration.mode = LocalModelArtifactRepositoryMode::writable;
  auto repository = std::make_shared<LocalModelArtifactRepository>(std::move(configuration));

  const auto killedState = LocalModelArtifactRepositoryStateStore(repository->storage()).load();
  ASSERT_TRUE(killedState.pending);
  EXPECT_EQ(killedState.pending->generationID, *killedCandidate);
  EXPECT_EQ(testing::namesIn(fixture->root() / "blobs"),
            std::vector<std::string>{LocalModelManagedArtifactStore::finalName(*models.catalog.artifact(Kind::speechRecognition))});

  const auto candidate = testing::candidateOf(models.catalog);
  repository->prepare({}, testing::prepareRequest(candidate));
  EXPECT_EQ(downloader->requests(), (std::vector<Kind>{Kind::voiceActivityDetection, Kind::textPolish}))
      << "the speech model published before the kill is reused";

  repository->abandon({}, testing::abandonRequest(candidate));
  const auto abandoned = LocalModelArtifactRepositoryStateStore(repository->storage()).load();
  ASSERT_TRUE(abandoned.pending) << "abandon leaves the pending record";
  EXPECT_EQ(abandoned.pending->generationID, *candidate.managedLocation.generationID());
  EXPECT_FALSE(abandoned.active);

  // What the lifecycle sees: an interrupted install to resume.
  LocalModelCatalogTrustInspector inspector(
      models.catalog, repository,
      std::make_shared<LocalModelFilesystemActivationProofStore>(repository->storage()));
  const LocalModelLifecycleGeneration generation{Uuid::random(), 2};
  const auto fence = LocalModelGenerationFence::make(generation);
  const auto evidence = inspector.inspect(
      {}, {LocalModelTrustSubject::selected(), generation, fence, LocalModelOperationHandle::make(fence)});
  EXPECT_EQ(evidence.recoveryIntent, LocalModelRecoveryIntent::resume);
}

}  // namespace
}  // namespace murmurel
