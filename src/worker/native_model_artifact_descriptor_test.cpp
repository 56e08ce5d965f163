/*
 * Tests that the worker refuses any model file that differs from the one the application measured,
 * with invalidPayload. The file may have changed in content, links, owner, kind or any identity
 * field, or be reached through a link. Most tests read openDescriptorCount before and after, so a
 * refusal, a later failure in a set, or releasing a set must leave exactly as many descriptors
 * open as before. Other tests check that the derived engine configuration points speech and voice
 * activity at /dev/fd paths and that the polish path's binding names each kind of later change.
 * The last tests check that every open and status call goes through the file system handed in.
 */
#include "worker/native_model_artifact_descriptor.h"

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "testing/fault_injecting_file_system.h"
#include "worker/worker_configuration_acceptance.h"
#include "worker/worker_test_support.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using worker_testing::ModelFiles;
using worker_testing::measure;
using worker_testing::openDescriptorCount;
using testing::writeFile;

// Opened with the allowlist of the folders the test's home gives this process.
std::shared_ptr<const NativeModelArtifactDescriptorSet> openInProcessFolders(
    const NativeModelRuntimeConfiguration& configuration, FileSystem& fileSystem = FileSystem::standard()) {
  // Both the allowlist and the set are built over the same file system, so a fault-injecting one
  // sees the folder opens as well as the file opens.
  return NativeModelArtifactDescriptorSet::open(configuration, worker_testing::processAllowlist(fileSystem));
}
// The acceptance check that runs before any file is opened; the swap test needs it to pass first
// so that only the open itself can refuse.
bool descriptorPathsAllowed(const NativeModelRuntimeConfiguration& configuration) {
  return WorkerConfigurationAcceptance::pathsAreAllowed(configuration, WorkerConfigurationAcceptance::currentBuild(),
                                                        worker_testing::processAllowlist());
}

// Used only when the effective user is root (0), so this id always differs from the effective user
// and the owner check fails.
constexpr uid_t kOtherUser = 54321;

// A successful open fails the test. A NativeRuntimeException must carry invalidPayload. Any other
// exception escapes to gtest and fails the test too.
void expectRefused(const std::function<void()>& open) {
  try {
    open();
    ADD_FAILURE() << "opened";
  } catch (const NativeRuntimeException& error) {
    EXPECT_EQ(error.error(), NativeRuntimeError::invalidPayload);
  }
}

// Changes made to the speech file after the application measured it.
struct FileCase {
  const char* name;
  std::function<void(const ModelFiles&)> change;
};

// Each change keeps the configured path but breaks one check. A second hard link makes the link
// count 2. A rename over the path gives a new inode. chmod moves the change time. A symbolic link
// is not followed. A folder or FIFO is not a regular file. A removed path cannot be opened.
std::vector<FileCase> refusedFileCases() {
  return {
      {"second hard link", [](const ModelFiles& m) { fs::create_hard_link(m.speech, m.blobFolder / "twin"); }},
      {"replaced after measuring",
       [](const ModelFiles& m) {
         writeFile(m.blobFolder / "new", "speech model");
         fs::rename(m.blobFolder / "new", m.speech);
       }},
      {"touched (permissions changed)",
       [](const ModelFiles& m) { fs::permissions(m.speech, fs::perms::owner_read); }},
      {"a link to the right file",
       [](const ModelFiles& m) {
         fs::rename(m.speech, m.blobFolder / "moved");
         fs::create_symlink(m.blobFolder / "moved", m.speech);
       }},
      {"a folder", [](const ModelFiles& m) {
         fs::remove(m.speech);
         fs::create_directory(m.speech);
       }},
      {"a FIFO", [](const ModelFiles& m) {
         fs::remove(m.speech);
         ASSERT_EQ(::mkfifo(m.speech.c_str(), 0600), 0);
       }},
      {"missing", [](const ModelFiles& m) { fs::remove(m.speech); }},
  };
}

// Each case gets fresh ModelFiles, so one change never leaks into the next. The case is tried
// through the plain-path constructor and through the allowlisted set.
TEST(NativeModelArtifactDescriptorTest, RefusesFilesThatAreNotTheMeasuredOne) {
  for (const FileCase& c : refusedFileCases()) {
    SCOPED_TRACE(c.name);
    ModelFiles files;
    c.change(files);
    const int before = openDescriptorCount();
    expectRefused([&] {
      NativeModelArtifactDescriptor descriptor(FileSystem::standard(), files.speech.string(),
                                               files.configuration.artifactIdentities->speechRecognition);
    });
    expectRefused([&] { openInProcessFolders(files.configuration); });
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST(NativeModelArtifactDescriptorTest, RefusesAFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ModelFiles files;
  ASSERT_EQ(::chown(files.speech.c_str(), kOtherUser, kOtherUser), 0);
  // Measured after the change, so only the owner tells it apart.
  const auto identity = measure(files.speech, std::string(64, 'a'));
  const int before = openDescriptorCount();
  expectRefused(
      [&] { NativeModelArtifactDescriptor descriptor(FileSystem::standard(), files.speech.string(), identity); });
  EXPECT_EQ(openDescriptorCount(), before);
}

// The configuration passes its check; then, before the files are opened, the blob
// folder is moved out of the allowed place and a link to it put in its stead. Every
// file still has its measured identity, so only the refusal to walk through a link
// keeps the worker inside the allowed folders.
TEST(NativeModelArtifactDescriptorTest, FolderSwappedForALinkAfterTheCheckIsRefused) {
  ModelFiles files;
  ASSERT_TRUE(descriptorPathsAllowed(files.configuration));
  // Renaming the parent folder leaves the file's device, inode, size and change time as they were,
  // which the assertion below confirms.
  fs::rename(files.blobFolder, files.home.path() / "outside");
  fs::create_directory_symlink(files.home.path() / "outside", files.blobFolder);
  ASSERT_EQ(measure(files.home.path() / "outside" / files.speech.filename(), std::string(64, 'a')),
            files.configuration.artifactIdentities->speechRecognition);

  const int before = openDescriptorCount();
  expectRefused([&] { openInProcessFolders(files.configuration); });
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(NativeModelArtifactDescriptorTest, EveryIdentityFieldIsCompared) {
  ModelFiles files;
  const NativeModelArtifactIdentity measured = files.configuration.artifactIdentities->speechRecognition;
  // Each case moves exactly one field away from the measured value. Nanoseconds wrap to stay in
  // range, e.g. 999999999 becomes 0, which still differs.
  const std::pair<const char*, std::function<void(NativeModelArtifactIdentity&)>> cases[] = {
      {"device", [](auto& i) { i.device += 1; }},
      {"inode", [](auto& i) { i.inode += 1; }},
      {"size", [](auto& i) { i.byteCount += 1; }},
      {"change seconds", [](auto& i) { i.changeTimeSeconds += 1; }},
      {"change nanoseconds", [](auto& i) { i.changeTimeNanoseconds = (i.changeTimeNanoseconds + 1) % 1000000000; }},
  };
  // Counted once around all five cases, so a leak in any one of them shows.
  const int before = openDescriptorCount();
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    NativeModelArtifactIdentity expected = measured;
    change(expected);
    expectRefused(
        [&] { NativeModelArtifactDescriptor descriptor(FileSystem::standard(), files.speech.string(), expected); });
  }
  EXPECT_EQ(openDescriptorCount(), before);

  NativeModelArtifactIdentity withOtherDigest = measured;
  withOtherDigest.sha256 = std::string(64, 'f');  // never checked here: the content is not read
  NativeModelArtifactDescriptor descriptor(FileSystem::standard(), files.speech.string(), withOtherDigest);
  EXPECT_EQ(descriptor.identity(), withOtherDigest);
  EXPECT_EQ(descriptor.sourcePath(), files.speech.string());
  EXPECT_GE(descriptor.rawValue(), 0);
  // The descriptor must not survive an exec, so FD_CLOEXEC must be set.
  EXPECT_EQ(::fcntl(descriptor.rawValue(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(NativeModelArtifactDescriptorTest, LaterFailureClosesTheEarlierFiles) {
  for (const char* failing : {"vad", "polish"}) {
    SCOPED_TRACE(failing);
    ModelFiles files;
    // Speech always opens first and succeeds. The extra link makes vad or polish fail second or
    // third, so an unchanged count proves the earlier descriptors were closed.
    fs::create_hard_link(std::string(failing) == "vad" ? files.vad : files.polish, files.blobFolder / "twin");
    const int before = openDescriptorCount();
    expectRefused([&] { openInProcessFolders(files.configuration); });
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST(NativeModelArtifactDescriptorTest, SetClosesItsFilesWhenReleased) {
  ModelFiles files;
  const int before = openDescriptorCount();
  {
    const auto set = openInProcessFolders(files.configuration);
    // The three files and the allowed folder they were opened from, kept for the
    // polish path's binding check.
    EXPECT_EQ(openDescriptorCount(), before + 4);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(NativeModelArtifactDescriptorTest, DerivedEngineConfigurationUsesDescriptorPaths) {
  ModelFiles files;
  const auto set = openInProcessFolders(files.configuration);
  const NativeModelRuntimeConfiguration derived = set->runtimeConfiguration(files.configuration);
  EXPECT_EQ(derived.speechModelPath, "/dev/fd/" + std::to_string(set->speechRecognition().rawValue()));
  EXPECT_EQ(derived.vadModelPath, "/dev/fd/" + std::to_string(set->voiceActivityDetection().rawValue()));
  EXPECT_EQ(derived.polishModelPath, files.configuration.polishModelPath);
  EXPECT_EQ(derived.artifactIdentities, files.configuration.artifactIdentities);
  // With the two descriptor paths put back, equality shows that every other field, the polish path
  // included, is copied unchanged.
  NativeModelRuntimeConfiguration rest = derived;
  rest.speechModelPath = files.configuration.speechModelPath;
  rest.vadModelPath = files.configuration.vadModelPath;
  EXPECT_EQ(rest, files.configuration);

  // The engine reads the checked file through its descriptor path even after the
  // configured path names another file.
  writeFile(files.blobFolder / "swap", "a different model");
  fs::rename(files.blobFolder / "swap", files.speech);
  std::ifstream engineView(derived.speechModelPath, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(engineView)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "speech model");
}

TEST(NativeModelArtifactDescriptorTest, PolishPathBinding) {
  struct Case {
    const char* name;
    std::function<void(const ModelFiles&)> change;
    std::optional<NativeModelArtifactBindingFailure> failure;
    bool needsRoot = false;
  };
  // The set is opened before each change, so the result reports only what happened to the path
  // after opening. The open descriptor must stay usable whatever is expected.
  const Case cases[] = {
      {"unchanged", [](const ModelFiles&) {}, std::nullopt},
      {"replaced at the same path",
       [](const ModelFiles& m) {
         writeFile(m.blobFolder / "swap", "polish model");
         fs::rename(m.blobFolder / "swap", m.polish);
       },
       NativeModelArtifactBindingFailure::pathIdentityChanged},
      {"deleted", [](const ModelFiles& m) { fs::remove(m.polish); },
       NativeModelArtifactBindingFailure::pathUnavailable},
      {"replaced by a link to the same file",
       [](const ModelFiles& m) {
         fs::rename(m.polish, m.blobFolder / "moved");
         fs::create_symlink(m.blobFolder / "moved", m.polish);
       },
       NativeModelArtifactBindingFailure::pathNotRegularFile},
      {"a second hard link", [](const ModelFiles& m) { fs::create_hard_link(m.polish, m.blobFolder / "twin"); },
       NativeModelArtifactBindingFailure::pathLinkCountMismatch},
      {"given to another user", [](const ModelFiles& m) { ASSERT_EQ(::chown(m.polish.c_str(), kOtherUser, kOtherUser), 0); },
       NativeModelArtifactBindingFailure::pathOwnerMismatch, true},
      {"parent folder swapped for a link to it",
       [](const ModelFiles& m) {
         fs::rename(m.blobFolder, m.home.path() / "outside");
         fs::create_directory_symlink(m.home.path() / "outside", m.blobFolder);
       },
       NativeModelArtifactBindingFailure::pathUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root-only case is skipped with continue rather than GTEST_SKIP, so the other cases still
    // run without root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    ModelFiles files;
    const auto set = openInProcessFolders(files.configuration);
    c.change(files);
    // nullopt means the path still names the open file; otherwise the first failed check, in the
    // enum's order.
    EXPECT_EQ(set->textPolish().sourcePathBindingFailure(), c.failure);
    struct stat status {};
    EXPECT_EQ(::fstat(set->textPolish().rawValue(), &status), 0) << "the descriptor stays valid";
  }
}

// Through a linked home the files open from the allowed folder, the polish path stays
// bound to its file, and beneath the folder no link is followed.
TEST(NativeModelArtifactDescriptorTest, FilesOfALinkedHomeOpenAndStayBound) {
  ModelFiles files;
  worker_testing::LinkedHome linked(files);
  // Identities and source path must match the unlinked configuration's, since the same files are
  // reached through the linked home.
  const auto set = openInProcessFolders(linked.configuration);
  EXPECT_EQ(set->identities(), files.configuration.artifactIdentities);
  EXPECT_EQ(set->textPolish().sourcePath(), linked.configuration.polishModelPath);
  EXPECT_EQ(set->textPolish().sourcePathBindingFailure(), std::nullopt);

  // Replacing the polish file with a link to itself is seen through the linked home just as
  // through a plain one.
  fs::rename(files.polish, files.blobFolder / "moved");
  fs::create_symlink(files.blobFolder / "moved", files.polish);
  EXPECT_EQ(set->textPolish().sourcePathBindingFailure(), NativeModelArtifactBindingFailure::pathNotRegularFile);

  // A second home is used so the swap below cannot disturb the set still open from the first.
  ModelFiles other;
  worker_testing::LinkedHome otherLinked(other);
  fs::rename(other.blobFolder, other.home.path() / "outside");
  fs::create_directory_symlink(other.home.path() / "outside", other.blobFolder);
  const int before = openDescriptorCount();
  expectRefused([&] { openInProcessFolders(otherLinked.configuration); });
  EXPECT_EQ(openDescriptorCount(), before);
}

// The worker opens and checks its model files through the file system it is handed:
// every open reaches it (also the step-by-step walk where the kernel has no openat2),
// and a status it cannot give refuses the files, leaving nothing open.
TEST(NativeModelArtifactDescriptorTest, EveryFileCallGoesThroughTheFileSystemItIsHanded) {
  using testing::FileSystemCall;
  struct Case {
    const char* name;
    std::optional<testing::FileSystemFault> fault;
    FileSystemCall opensWith;
    bool opens;
  };
  // The openat2 fault with ENOSYS makes the walk fall back to openAt, so the open events are
  // looked for under that call. The fstat fault with EIO must refuse at the first file.
  const Case cases[] = {
      {"as it is", std::nullopt, FileSystemCall::openAt2, true},
      {"a kernel without openat2", testing::FileSystemFault{FileSystemCall::openAt2, ENOSYS, "", 1, true},
       FileSystemCall::openAt, true},
      {"a status that cannot be read", testing::FileSystemFault{FileSystemCall::fstat, EIO, "", 1, true},
       FileSystemCall::openAt2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFiles files;
    testing::FaultInjectingFileSystem fileSystem;
    if (c.fault) fileSystem.failOn(*c.fault);
    const int before = openDescriptorCount();
    if (c.opens) {
      const auto set = openInProcessFolders(files.configuration, fileSystem);
      EXPECT_EQ(set->textPolish().sourcePathBindingFailure(), std::nullopt);
    } else {
      expectRefused([&] { openInProcessFolders(files.configuration, fileSystem); });
    }
    // Checked in both branches: a set opened in the first branch has been released by now, and a
    // refused one left nothing open.
    EXPECT_EQ(openDescriptorCount(), before);
    // A refusal comes at the first file; the others are never opened.
    const std::vector<fs::path> models =
        c.opens ? std::vector<fs::path>{files.speech, files.vad, files.polish} : std::vector<fs::path>{files.speech};
    for (const fs::path& model : models) {
      bool opened = false;
      for (const testing::FileSystemEvent& event : fileSystem.events()) {
        // Only a successful open (result 0 or more) of the expected call counts. Paths are
        // compared lexically normalized, so spellings such as a doubled separator still match.
        opened = opened || (event.call == c.opensWith && event.result >= 0 &&
                            fs::path(event.path).lexically_normal() == model.lexically_normal());
      }
      EXPECT_TRUE(opened) << model << " was not opened through the file system";
    }
  }
}

// These texts are compared exactly, so any change to them must change these expectations too.
TEST(NativeModelArtifactDescriptorTest, BindingFailureTexts) {
  EXPECT_EQ(toString(NativeModelArtifactBindingFailure::pathUnavailable), "path_unavailable");
  EXPECT_EQ(toString(NativeModelArtifactBindingFailure::pathNotRegularFile), "path_not_regular_file");
  EXPECT_EQ(toString(NativeModelArtifactBindingFailure::pathOwnerMismatch), "path_owner_mismatch");
  EXPECT_EQ(toString(NativeModelArtifactBindingFailure::pathLinkCountMismatch), "path_link_count_mismatch");
  EXPECT_EQ(toString(NativeModelArtifactBindingFailure::pathIdentityChanged), "path_identity_changed");
}

}  // namespace
}  // namespace murmurel
