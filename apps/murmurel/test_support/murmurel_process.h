#pragma once

// Murmurel's test build as another process, as the application's system tests and its
// benchmarks start it on the test desktop: the HTTPS host of a model catalog made for
// the run, and one running Murmurel with a home and a runtime folder of its own.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_model/repository/test_support/candidate_rig.h"
#include "platform/linux/test_support/https_test_server.h"
#include "testing/child_process.h"

namespace murmurel::testing {

// The model host: the catalog's three files by their paths, 404 for anything else. A
// host that has lost the files answers 404 for every one; one that serves other files
// under the catalog's names serves bytes whose digest is not the pinned one.
class ModelHost {
 public:
  enum class Serving { theCatalogsFiles, nothing, otherBytes };

  explicit ModelHost(Serving serving = Serving::theCatalogsFiles);

  // The test build's configuration in `folder` ("test-build.json"): the catalog, the
  // authority and the host's address.
  void writeConfiguration(const std::filesystem::path& folder);

  std::size_t requestCount() const { return server_.requests().size(); }

 private:
  // Where the host serves a file. The table is made before the server's threads start
  // and never changes, so they read it without a lock.
  static std::string pathOf(const LocalModelPinnedArtifact& artifact);
  static std::map<std::string, LocalModelArtifactKind> pathsOf(const SyntheticModels& models);

  TestCertificateAuthority authority_;
  SyntheticModels models_;
  const std::map<std::string, LocalModelArtifactKind> paths_;
  const Serving serving_;
  HttpsTestServer server_;
};

// One Murmurel process (the test build) with a home and a runtime folder of its own
// below `root`, configured by the file `configuration`; `overrides` are set in its
// environment over the test's own.
class Murmurel {
 public:
  Murmurel(const std::filesystem::path& root, const std::filesystem::path& configuration,
           std::map<std::string, std::string> overrides = {});

  // `standardErrorFile`: where its standard error (and its worker's) goes; empty: the test's.
  // `launcher`: what starts it, the program's path appended ("nohup"); empty: the test.
  void start(const std::filesystem::path& standardErrorFile = {}, const std::vector<std::string>& launcher = {});
  ChildProcess& process() { return *process_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path logFile() const { return home_ / ".local/state/MURMUREL/app.log"; }
  std::filesystem::path dataFolder() const { return home_ / ".local/share/MURMUREL"; }

  // Its log's entries so far; a line still being written is left out.
  std::vector<nlohmann::json> log() const;
  std::vector<nlohmann::json> entries(const std::string& message) const;
  std::string logText() const;

  // The processes this one started (the worker).
  std::vector<pid_t> children() const;

 private:
  std::filesystem::path home_;
  std::vector<std::string> environment_;
  std::vector<char*> pointers_;
  std::optional<ChildProcess> process_;
};

// The entries of `log` that start a runtime once the quit had begun
// ("native_runtime_initializing" after the line that says what asked for the quit,
// "Termination requested ..."), or a worker once the runtime's shutdown had completed
// ("native_worker_process_started" after "native_runtime_shutdown_complete"). A worker
// whose start began before the quit may still come up after the signal: the quit's
// shutdown stops it.
std::vector<nlohmann::json> startsAfterTheQuitBegan(const std::vector<nlohmann::json>& log);

// The entries of `log` that tell of a worker process started after the line that says
// what asked for the quit. The spawn looks at the quit right before it runs, so such a
// worker's spawn began before the quit was asked for; it is logged once it runs, and
// the main thread may have logged the quit meanwhile.
std::vector<nlohmann::json> workersStartedAfterTheQuitLine(const std::vector<nlohmann::json>& log);

// Processes whose environment names `home` as HOME: the application and its worker.
std::vector<pid_t> processesOfHome(const std::filesystem::path& home);

// Whether `pid` runs (a zombie waiting to be reaped does not).
bool processExists(pid_t pid);

// Writes the speech (16 kHz) into the test desktop's pipe source (its FIFO), at the
// source's rate, with silence behind it that pushes the speech through the pipe's buffer.
void feedPipeSource(const std::vector<float>& speech16k);

}  // namespace murmurel::testing
