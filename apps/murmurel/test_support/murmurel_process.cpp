/*
 * Runs Murmurel's test build as a separate process against a local HTTPS model host. ModelHost
 * serves the synthetic catalog's files at paths built from each artifact's revision and kind, and
 * writeConfiguration writes the certificate authority and the JSON file that the child reads
 * through MURMUREL_TEST_BUILD. Murmurel builds an isolated environment in its constructor, and
 * start spawns the program with it; the log readers then parse its JSON-lines log. The free
 * functions scan /proc for children, for processes by HOME, and for liveness. children()
 * dereferences process_, so start must run before it.
 */
#include "murmurel_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "testing/test_files.h"

extern char** environ;

namespace murmurel::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

ModelHost::ModelHost(Serving serving)
    : authority_("Murmurel Model Host CA"),
      models_(SyntheticModels::make()),
      paths_(pathsOf(models_)),
      serving_(serving),
      server_(authority_.issue("DNS:models.test"), [this](const HttpsTestServer::Request& request) {
        // In nothing mode every request gets 404, including the catalog's own paths.
        if (serving_ == Serving::nothing) return HttpsTestServer::Reply::respond(404, "{}");
        for (const auto& [path, kind] : paths_) {
          if (request.target != path) continue;
          // This is a copy, so flipping its first byte leaves models_ untouched. The length stays
          // the same, but the SHA-256 no longer matches the pinned one.
          std::string bytes = models_.contents.at(kind);
          if (serving_ == Serving::otherBytes) bytes.front() = static_cast<char>(bytes.front() ^ 0x55);
          return HttpsTestServer::Reply::respond(200, std::move(bytes));
        }
        return HttpsTestServer::Reply::respond(404, "{}");
      }) {}

void ModelHost::writeConfiguration(const fs::path& folder) {
  authority_.writeCertificate(folder / "ca.pem");
  json artifacts = json::array();
  for (const auto& artifact : models_.catalog.artifacts) {
    const std::string path = pathOf(artifact);
    artifacts.push_back({{"kind", localModelArtifactKindKey(artifact.kind)},
                         {"revision", artifact.revision},
                         {"sourceURL", "https://models.test:" + std::to_string(server_.port()) + path},
                         {"byteCount", artifact.byteCount},
                         {"sha256", artifact.sha256}});
  }
  json configuration{{"artifacts", artifacts},
                     {"caFile", (folder / "ca.pem").string()},
                     {"resolve", {"models.test:" + std::to_string(server_.port()) + ":127.0.0.1"}}};
  writeFile(folder / "test-build.json", configuration.dump());
}

std::string ModelHost::pathOf(const LocalModelPinnedArtifact& artifact) {
  // For example, revision "r1" with kind key "speech" gives "/m/resolve/r1/speech.bin", which is
  // the same path the server's lambda looks up in paths_.
  return "/m/resolve/" + artifact.revision + "/" + std::string(localModelArtifactKindKey(artifact.kind)) + ".bin";
}

std::map<std::string, LocalModelArtifactKind> ModelHost::pathsOf(const SyntheticModels& models) {
  std::map<std::string, LocalModelArtifactKind> paths;
  // If two artifacts share a path, emplace keeps the first one, so only that kind is served there.
  for (const auto& artifact : models.catalog.artifacts) paths.emplace(pathOf(artifact), artifact.kind);
  return paths;
}

Murmurel::Murmurel(const fs::path& root, const fs::path& configuration, std::map<std::string, std::string> overrides)
    : home_(root / "home") {
  fs::create_directories(home_);
  fs::create_directories(root / "run");
  // The runtime folder is restricted to its owner.
  fs::permissions(root / "run", fs::perms::owner_all);
  std::map<std::string, std::string> variables;
  // Copies the test's own environment into a map. Entries without '=' are dropped, and a later
  // duplicate name overwrites an earlier one.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Removing these XDG variables makes the child derive its folders from HOME, which logFile() and
  // dataFolder() assume.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    variables.erase(name);
  }
  variables["HOME"] = home_.string();
  variables["XDG_RUNTIME_DIR"] = (root / "run").string();
  variables["MURMUREL_TEST_BUILD"] = configuration.string();
  // Overrides are applied last, so they win over everything above, HOME included.
  for (auto& [name, value] : overrides) variables[name] = value;
  for (const auto& [name, value] : variables) environment_.push_back(name + "=" + value);
  // pointers_ holds raw pointers into environment_'s strings and ends with nullptr, as an envp
  // array needs. environment_ must not grow after this, or the pointers dangle.
  for (auto& entry : environment_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

void Murmurel::start(const fs::path& standardErrorFile, const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(MURMUREL_TEST_BUILD_APP);
  // Calling start a second time replaces the earlier ChildProcess.
  process_.emplace(argv, pointers_.data(), standardErrorFile.string());
}

std::vector<json> Murmurel::log() const {
  std::vector<json> entries;
  std::ifstream in(logFile());
  std::string line;
  // A missing log file yields no lines, so the result is an empty vector.
  while (std::getline(in, line)) {
    try {
      entries.push_back(json::parse(line));
    } catch (const json::exception&) {
      // a line still being written
    }
  }
  return entries;
}

std::vector<json> Murmurel::entries(const std::string& message) const {
  std::vector<json> matching;
  for (auto& entry : log()) {
    // An entry without "msg" compares as an empty string, so it only matches an empty message.
    if (entry.value("msg", "") == message) matching.push_back(std::move(entry));
  }
  return matching;
}

std::string Murmurel::logText() const { return fs::exists(logFile()) ? readFile(logFile()) : ""; }

std::vector<pid_t> Murmurel::children() const {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The last ')' is used because the command name in parentheses may itself contain spaces or
    // parentheses. For "123 (a b) S 45 ...", the text after ") " reads state S and parent 45.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Matches on the parent PID, so only direct children of the started process count.
    if (parent == process_->pid()) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<nlohmann::json> startsAfterTheQuitBegan(const std::vector<nlohmann::json>& log) {
  std::vector<nlohmann::json> starts;
  bool quitting = false;
  bool shutDown = false;
  for (const auto& entry : log) {
    const std::string message = entry.value("msg", "");
    // Both flags latch once set and are never reset for later entries.
    if (message.starts_with("Termination requested")) quitting = true;
    if (message == "native_runtime_shutdown_complete") shutDown = true;
    if ((quitting && message == "native_runtime_initializing") ||
        (shutDown && message == "native_worker_process_started")) {
      starts.push_back(entry);
    }
  }
  return starts;
}

std::vector<nlohmann::json> workersStartedAfterTheQuitLine(const std::vector<nlohmann::json>& log) {
  std::vector<nlohmann::json> starts;
  bool quitting = false;
  for (const auto& entry : log) {
    const std::string message = entry.value("msg", "");
    if (message.starts_with("Termination requested")) quitting = true;
    if (quitting && message == "native_worker_process_started") starts.push_back(entry);
  }
  return starts;
}

std::vector<pid_t> processesOfHome(const fs::path& home) {
  const std::string wanted = "HOME=" + home.string();
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    std::string variable;
    // The environ file is NUL-separated, and the search stops at the first match. A file that
    // cannot be read simply matches nothing.
    while (std::getline(environment, variable, '\0')) {
      if (variable == wanted) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

bool processExists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  // The character right after ") " is the process state; a zombie, marked Z, counts as not
  // running.
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

void feedPipeSource(const std::vector<float>& speech16k) {
  std::ofstream pipe(std::getenv("MURMUREL_TEST_PIPE_SOURCE"), std::ios::binary);
  const int rate = std::atoi(std::getenv("MURMUREL_TEST_PIPE_SOURCE_RATE"));
  // This uses integer division: at 48000 each sample is written three times, and any rate below
  // 16000 gives 0, so no speech is written.
  const int factor = rate / 16000;
  std::string bytes;
  bytes.reserve(speech16k.size() * static_cast<std::size_t>(factor) * sizeof(float));
  for (float sample : speech16k) {
    for (int i = 0; i < factor; ++i) bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
  pipe.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One second of samples at the source's rate, all zero bytes, which as floats are 0.0.
  const std::string silence(static_cast<std::size_t>(rate) * sizeof(float), '\0');
  pipe.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

}  // namespace murmurel::testing
