/*
 * Tests which model paths and configurations the worker accepts. Each table row builds its path
 * inside a fresh ModelFiles fixture, sometimes creating links or moving folders on disk first, and
 * compares isAllowedModelPath with the expected verdict. Further cases reach the home through a
 * link (LinkedHome) or move the data folder elsewhere and link it back. They check that links
 * above the allowed folders are followed and links below them are refused. The remaining tests
 * check the folders forPaths derives from the environment and a table of single-field
 * configuration edits given to pathsAreAllowed.
 */
#include "worker/worker_configuration_acceptance.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "base/paths.h"
#include "testing/temp_home.h"
#include "worker/worker_test_support.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using worker_testing::ModelFiles;
using testing::writeFile;

// Checked against the allowlist of the folders the test's home gives this process.
bool pathAllowedInProcessFolders(const std::string& path) {
  return WorkerConfigurationAcceptance::isAllowedModelPath(path, worker_testing::processAllowlist());
}
// Passes the worker's own build, the same value the runtime falls back to when its options name no
// build. The configuration's expected build therefore has to match it.
bool pathsAllowedInProcessFolders(const NativeModelRuntimeConfiguration& configuration) {
  return WorkerConfigurationAcceptance::pathsAreAllowed(configuration, WorkerConfigurationAcceptance::currentBuild(),
                                                        worker_testing::processAllowlist());
}

// One row of the path table. The lambda runs only after the row's fixture exists, so it can create
// links or rename folders inside that fixture's home before it returns the path to check.
struct PathCase {
  const char* name;
  // Builds the path (and whatever it needs on disk) in the fixture's home.
  std::function<std::string(const ModelFiles&)> path;
  bool allowed;
};

// A 64-character file name made of one repeated letter. Anything below the blob folder passes, so
// the name serves only as a file name and need not exist for the plain cases.
const std::string kHex(64, 'd');

std::vector<PathCase> pathCases() {
  return {
      {"blob file", [](const ModelFiles& m) { return (m.blobFolder / kHex).string(); }, true},
      {"blob file with extension", [](const ModelFiles& m) { return (m.blobFolder / (kHex + ".litertlm")).string(); },
       true},
      {"file in a subfolder of the blob folder",
       [](const ModelFiles& m) { return (m.blobFolder / "sub" / kHex).string(); }, true},
      {"dot components standardized", [](const ModelFiles& m) { return m.blobFolder.string() + "/./" + kHex; },
       true},
      {"the blob folder itself", [](const ModelFiles& m) { return m.blobFolder.string(); }, false},
      {"the blob folder with a separator", [](const ModelFiles& m) { return m.blobFolder.string() + "/"; }, false},
      {"up out of the blob folder",
       [](const ModelFiles& m) { return m.blobFolder.string() + "/../state/" + kHex; }, false},
      {"relative path", [](const ModelFiles&) { return "LocalModelsV1/blobs/" + kHex; }, false},
      {"tilde path", [](const ModelFiles&) { return "~/.local/share/MURMUREL/LocalModelsV1/blobs/" + kHex; }, false},
      {"NUL inside",
       [](const ModelFiles& m) { return (m.blobFolder / kHex).string() + std::string(1, '\0') + "x"; }, false},
      {"empty", [](const ModelFiles&) { return std::string(); }, false},
      {"older speech model", [](const ModelFiles& m) { return (m.legacyFolder / "ggml-large-v3-turbo-q5_0.bin").string(); },
       true},
      {"older voice-activity model",
       [](const ModelFiles& m) { return (m.legacyFolder / "ggml-silero-v5.1.2.bin").string(); }, true},
      {"older polish model",
       [](const ModelFiles& m) {
         // The older polish model lies below the home folder, not the data folder, so this row
         // checks the home folder's part of the allowlist.
         return (m.home.path() / ".litert-lm/models/gemma4-e2b-litert/model.litertlm").string();
       },
       true},
      {"another file in the older model folder", [](const ModelFiles& m) { return (m.legacyFolder / "other.bin").string(); },
       false},
      {"another user's home",
       [](const ModelFiles& m) {
         // A sibling of the test home with the same layout beneath it. The string looks like a
         // blob path, but it lies in neither allowed folder, so the check fails.
         const fs::path other = m.home.path().parent_path() / "someone-else";
         return (other / ".local/share/MURMUREL/LocalModelsV1/blobs" / kHex).string();
       },
       false},
      {"the file is a link",
       [](const ModelFiles& m) {
         // The link points at a real model file the allowlist would accept. Only the link in the
         // last component makes this path refused.
         fs::create_symlink(m.speech, m.blobFolder / kHex);
         return (m.blobFolder / kHex).string();
       },
       false},
      {"the parent folder is a link",
       [](const ModelFiles& m) {
         // The target is an ordinary file outside the allowlist. Through the link "sub", its path
         // still starts with the blob prefix, so only the rule against links beneath the allowed
         // folder refuses it.
         fs::create_directories(m.home.path() / "elsewhere");
         writeFile(m.home.path() / "elsewhere" / kHex, "x");
         fs::create_directory_symlink(m.home.path() / "elsewhere", m.blobFolder / "sub");
         return (m.blobFolder / "sub" / kHex).string();
       },
       false},
      {"the blob folder is a link",
       [](const ModelFiles& m) {
         // The real folder moves away and a link takes its old name, so the path string stays
         // identical to an accepted one and only the link check tells them apart.
         fs::rename(m.blobFolder, m.home.path() / "moved-blobs");
         fs::create_directory_symlink(m.home.path() / "moved-blobs", m.blobFolder);
         return (m.blobFolder / kHex).string();
       },
       false},
      {"the managed root is a link",
       [](const ModelFiles& m) {
         // The same trick one level higher: the managed root above the blob folder becomes the
         // link.
         const fs::path root = m.blobFolder.parent_path();
         fs::rename(root, m.home.path() / "moved-root");
         fs::create_directory_symlink(m.home.path() / "moved-root", root);
         return (m.blobFolder / kHex).string();
       },
       false},
      {"a link hidden by a dot-dot component",
       [](const ModelFiles& m) {
         // Lexical standardization drops "hop/..", leaving a name directly in the blob folder.
         // Opening the raw string instead follows hop to elsewhere/inner and then ".." to
         // elsewhere, a different file, so the path must be refused.
         fs::create_directories(m.home.path() / "elsewhere" / "inner");
         fs::create_directory_symlink(m.home.path() / "elsewhere" / "inner", m.blobFolder / "hop");
         return m.blobFolder.string() + "/hop/../" + kHex;
       },
       false},
  };
}

// Each row gets its own fixture, so links and renames made by one row never reach the next.
// SCOPED_TRACE names the row that failed.
TEST(WorkerModelPathAllowlistTest, PathTable) {
  for (const PathCase& c : pathCases()) {
    SCOPED_TRACE(c.name);
    ModelFiles files;
    const std::string path = c.path(files);
    EXPECT_EQ(pathAllowedInProcessFolders(path), c.allowed);
  }
}

// A home or data folder reached through a symbolic link made the worker refuse every
// model, so dictation could never start. Links above the allowed folders are the
// user's own arrangement; beneath them the rule holds as before.
TEST(WorkerModelPathAllowlistTest, LinksAboveTheAllowedFoldersAreTheUsersOwn) {
  using worker_testing::LinkedHome;
  // Like PathCase, but the lambda also gets the LinkedHome, whose through() gives the path by way
  // of the linked home.
  struct Case {
    const char* name;
    std::function<std::string(const ModelFiles&, const LinkedHome&)> path;
    bool allowed;
  };
  const Case cases[] = {
      {"blob file through the linked home", [](const ModelFiles& m, const LinkedHome& l) { return l.through(m.speech).string(); },
       true},
      {"the same file by its resolved path", [](const ModelFiles& m, const LinkedHome&) { return m.speech.string(); }, true},
      {"older voice-activity model",
       [](const ModelFiles& m, const LinkedHome& l) {
         return l.through(m.legacyFolder / "ggml-silero-v5.1.2.bin").string();
       },
       true},
      {"older polish model",
       [](const ModelFiles& m, const LinkedHome& l) {
         return l.through(m.home.path() / ".litert-lm/models/gemma4-e2b-litert/model.litertlm").string();
       },
       true},
      {"the blob folder is a link",
       [](const ModelFiles& m, const LinkedHome& l) {
         // Reaching the home through a link does not relax the rule below it: a link in place of
         // the blob folder still refuses the path.
         fs::rename(m.blobFolder, m.home.path() / "moved-blobs");
         fs::create_directory_symlink(m.home.path() / "moved-blobs", m.blobFolder);
         return l.through(m.blobFolder / kHex).string();
       },
       false},
      {"the file is a link",
       [](const ModelFiles& m, const LinkedHome& l) {
         fs::create_symlink(m.speech, m.blobFolder / kHex);
         return l.through(m.blobFolder / kHex).string();
       },
       false},
      {"a link hidden by a dot-dot component",
       [](const ModelFiles& m, const LinkedHome& l) {
         // The dot-dot case again, now with the prefix reached through the linked home.
         fs::create_directories(m.home.path() / "elsewhere" / "inner");
         fs::create_directory_symlink(m.home.path() / "elsewhere" / "inner", m.blobFolder / "hop");
         return l.through(m.blobFolder).string() + "/hop/../" + kHex;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFiles files;
    LinkedHome linked(files);
    const std::string path = c.path(files, linked);
    EXPECT_EQ(pathAllowedInProcessFolders(path), c.allowed);
  }
  // Besides single paths, the whole configuration LinkedHome provides must pass pathsAreAllowed.
  ModelFiles files;
  LinkedHome linked(files);
  EXPECT_TRUE(pathsAllowedInProcessFolders(linked.configuration));
}

// Moves .local/share to a separate temporary folder and links it back, so the data folder is
// reached through a link above it. The allowlist follows that link once when it opens the folder.
TEST(WorkerModelPathAllowlistTest, ADataFolderOnAnotherDiskIsAllowed) {
  ModelFiles files;
  testing::TempDir otherDisk;
  const fs::path share = files.home.path() / ".local/share";
  fs::rename(share, otherDisk.path() / "share");
  fs::create_directory_symlink(otherDisk.path() / "share", share);
  EXPECT_TRUE(pathsAllowedInProcessFolders(files.configuration));
  // The path as the link resolves is accepted as well as the path through the link.
  EXPECT_TRUE(pathAllowedInProcessFolders((otherDisk.path() / "share/MURMUREL/LocalModelsV1/blobs" / kHex).string()));
  // Lies in the resolved share folder but outside the blob folder, so it is refused.
  EXPECT_FALSE(pathAllowedInProcessFolders((otherDisk.path() / "share/other/" / kHex).string()));
}

// With only a temporary home set, the data folder is expected at .local/share under it.
TEST(WorkerModelPathAllowlistTest, FoldersFollowTheXdgLayout) {
  testing::TempHome home;
  const AppPaths paths = AppPaths::fromEnvironment();
  const auto allowlist = WorkerModelPathAllowlist::forPaths(FileSystem::standard(), paths);
  // The prefix ends in "/", so a sibling such as ".../blobsX/file" does not start with it and
  // fails. The blob folder itself also fails, which the path table checks.
  EXPECT_EQ(allowlist.blobPrefix, (home.path() / ".local/share/MURMUREL/LocalModelsV1/blobs").string() + "/");
  // The older files are held as full standardized paths: the speech and voice-activity files under
  // the data folder's Models folder, the polish file under the home.
  EXPECT_TRUE(allowlist.legacyFiles.contains(
      (home.path() / ".local/share/MURMUREL/Models/ggml-silero-v5.1.2.bin").string()));
  EXPECT_TRUE(
      allowlist.legacyFiles.contains((home.path() / ".litert-lm/models/gemma4-e2b-litert/model.litertlm").string()));
}

// Each row copies the fixture's configuration and changes one field. The protocol version, app
// build, expected worker build, catalog fingerprint and artifact identities must all be right, the
// lifecycle fields are ignored, and each of the three paths is checked like the path table.
TEST(WorkerConfigurationAcceptanceTest, ConfigurationTable) {
  ModelFiles files;
  // Built after the fixture, so the folders it creates exist when forPaths opens them. A folder
  // missing at that moment would allow nothing beneath it.
  const auto allowlist = WorkerModelPathAllowlist::forPaths(FileSystem::standard(), AppPaths::fromEnvironment());
  const std::string build = WorkerConfigurationAcceptance::currentBuild();

  struct Case {
    const char* name;
    std::function<void(NativeModelRuntimeConfiguration&)> change;
    bool allowed;
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"protocol version 2", [](auto& c) { c.protocolVersion = 2; }, false},
      {"empty app build", [](auto& c) { c.appBuild.clear(); }, false},
      {"another worker build", [](auto& c) { c.expectedWorkerBuild += "1"; }, false},
      {"empty catalog fingerprint", [](auto& c) { c.catalogFingerprint.clear(); }, false},
      {"no artifact identities", [](auto& c) { c.artifactIdentities.reset(); }, false},
      {"lifecycle fields are not examined", [](auto& c) { c.lifecycleEpoch = 0; c.lifecycleID = Uuid{}; }, true},
      {"older voice-activity model as the speech model",
       [&](auto& c) {
         // An older file is accepted in any of the three roles, so the voice-activity file passes
         // as the speech model.
         c.speechModelPath = (files.legacyFolder / "ggml-silero-v5.1.2.bin").string();
       },
       true},
      {"speech path outside", [](auto& c) { c.speechModelPath = "/etc/passwd"; }, false},
      {"voice-activity path relative", [](auto& c) { c.vadModelPath = "blobs/x"; }, false},
      {"polish path is the blob folder", [&](auto& c) { c.polishModelPath = files.blobFolder.string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeModelRuntimeConfiguration configuration = files.configuration;
    c.change(configuration);
    EXPECT_EQ(WorkerConfigurationAcceptance::pathsAreAllowed(configuration, build, allowlist), c.allowed);
  }
  // An absent configuration passes. The caller decides what absence means.
  EXPECT_TRUE(WorkerConfigurationAcceptance::pathsAreAllowed(std::nullopt, build, allowlist));
  EXPECT_TRUE(pathsAllowedInProcessFolders(files.configuration));
}

// A worker without a build number reports "unknown". That value is compared like any other build,
// not treated as a wildcard: a configuration expecting "7" is refused.
TEST(WorkerConfigurationAcceptanceTest, WorkerWithoutBuildAcceptsOnlyUnknown) {
  ModelFiles files;
  const auto allowlist = WorkerModelPathAllowlist::forPaths(FileSystem::standard(), AppPaths::fromEnvironment());
  NativeModelRuntimeConfiguration configuration = files.configuration;
  configuration.expectedWorkerBuild = "unknown";
  EXPECT_TRUE(WorkerConfigurationAcceptance::pathsAreAllowed(configuration, "unknown", allowlist));
  configuration.expectedWorkerBuild = "7";
  EXPECT_FALSE(WorkerConfigurationAcceptance::pathsAreAllowed(configuration, "unknown", allowlist));
}

}  // namespace
}  // namespace murmurel
