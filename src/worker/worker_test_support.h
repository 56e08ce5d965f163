#pragma once

// Shared by the worker's tests only (header only, never part of the library): real
// model files in a temporary home, laid out where the worker's allowlist looks.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"
#include "worker/native_worker_support_logger.h"
#include "worker/worker_configuration_acceptance.h"
#include "worker/worker_runtime.h"

namespace murmurel::worker_testing {

using testing::waitUntil;

// The allowlist of the folders this process's HOME and XDG variables name now, as the
// worker's main builds it from its own.
inline WorkerModelPathAllowlist processAllowlist(FileSystem& fileSystem = FileSystem::standard()) {
  return WorkerModelPathAllowlist::forPaths(fileSystem, AppPaths::fromEnvironment());
}

// The system's clocks, for tests that do not drive time themselves.
inline const WorkerClocks kSystemClocks{WallClock::instance(), MonotonicClock::instance(), ContinuousClock::instance()};

// The worker's real logger, writing to a private file the test reads back.
class LogFile {
 public:
  LogFile()
      : path_(dir_.path() / "app.log"),
        logger(std::make_shared<NativeWorkerSupportLogger>(FileSystem::standard(), WallClock::instance(),
                                                           TaskPool::shared(), path_)) {}

  std::vector<nlohmann::json> all() const {
    std::vector<nlohmann::json> found;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) found.push_back(nlohmann::json::parse(line));
    return found;
  }
  std::vector<nlohmann::json> entries(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (auto& entry : all()) {
      if (entry.value("msg", "") == message) found.push_back(std::move(entry));
    }
    return found;
  }
  // The messages in the order they were written.
  std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const auto& entry : all()) found.push_back(entry.value("msg", ""));
    return found;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_;

 public:
  std::shared_ptr<NativeWorkerSupportLogger> logger;
};

inline NativeModelArtifactIdentity measure(const std::filesystem::path& file, std::string sha256) {
  struct stat status {};
  EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
  NativeModelArtifactIdentity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.byteCount = status.st_size;
  identity.sha256 = std::move(sha256);
  identity.changeTimeSeconds = status.st_ctim.tv_sec;
  identity.changeTimeNanoseconds = status.st_ctim.tv_nsec;
  return identity;
}

// Open descriptors of this process; a test compares the count before and after.
inline int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the listing's own descriptor
}

// Three model files in the managed blob folder of a temporary home, and a configuration
// for them that the worker accepts.
class ModelFiles {
 public:
  ModelFiles() {
    const AppPaths paths = AppPaths::fromEnvironment();
    blobFolder = paths.appSupportFolder / "LocalModelsV1" / "blobs";
    legacyFolder = paths.appSupportFolder / "Models";
    speech = blobFolder / std::string(64, 'a');
    vad = blobFolder / std::string(64, 'b');
    polish = blobFolder / (std::string(64, 'c') + ".litertlm");
    testing::writeFile(speech, "speech model");
    testing::writeFile(vad, "voice activity model");
    testing::writeFile(polish, "polish model");
    configuration = makeConfiguration();
  }

  NativeModelRuntimeConfiguration makeConfiguration() const {
    NativeModelRuntimeConfiguration c;
    c.protocolVersion = 1;
    c.appBuild = "42";
    c.expectedWorkerBuild = WorkerConfigurationAcceptance::currentBuild();
    c.catalogFingerprint = "fingerprint";
    c.lifecycleID = Uuid::random();
    c.lifecycleEpoch = 3;
    c.speechModelPath = speech.string();
    c.vadModelPath = vad.string();
    c.polishModelPath = polish.string();
    c.artifactIdentities = NativeModelArtifactIdentitySet{measure(speech, std::string(64, 'a')),
                                                          measure(vad, std::string(64, 'b')),
                                                          measure(polish, std::string(64, 'c'))};
    return c;
  }

  testing::TempHome home;  // first: the paths below live in it
  std::filesystem::path blobFolder;
  std::filesystem::path legacyFolder;
  std::filesystem::path speech;
  std::filesystem::path vad;
  std::filesystem::path polish;
  NativeModelRuntimeConfiguration configuration;
};

// The same home reached through a symbolic link, as /home linked to /var/home is: HOME
// and the XDG variables name the link while this lives (put back afterwards), and
// `configuration` names the model files through it.
class LinkedHome {
 public:
  explicit LinkedHome(const ModelFiles& files) : real_(files.home.path()), link_(dir_.path() / "home") {
    std::filesystem::create_directory_symlink(real_, link_);
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      if (value) ::setenv(name, through(value).c_str(), 1);
    }
    configuration = files.configuration;
    configuration.speechModelPath = through(configuration.speechModelPath).string();
    configuration.vadModelPath = through(configuration.vadModelPath).string();
    configuration.polishModelPath = through(configuration.polishModelPath).string();
  }
  ~LinkedHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  LinkedHome(const LinkedHome&) = delete;
  LinkedHome& operator=(const LinkedHome&) = delete;

  // A path of the real home, written through the link.
  std::filesystem::path through(const std::filesystem::path& path) const {
    return link_ / path.lexically_relative(real_);
  }
  const std::filesystem::path& link() const { return link_; }

  NativeModelRuntimeConfiguration configuration;

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                               "XDG_CONFIG_HOME"};
  testing::TempDir dir_;
  std::filesystem::path real_;
  std::filesystem::path link_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace murmurel::worker_testing
