// Which folder may include which. The libraries are layered so that the worker process
// is built from the protocol, the channel and its own code alone, and the application's
// side never reaches into the worker's. The build links accordingly; this test keeps
// the includes true to it, folder by folder, so a new file needs no entry here and a
// new library folder needs one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

struct FolderRule {
  // Relative to the source root.
  std::string folder;
  // Folders whose headers the folder's own code may include, besides its own.
  std::vector<std::string> mayInclude;
  // What its tests may reach besides that: tests that drive a real worker across two
  // processes need the application's side and the worker's side together.
  std::vector<std::string> testsMayAlsoInclude = {};
};

const std::string kBase = "src/base";
const std::string kDiagnostics = "src/diagnostics";
const std::string kDictationValues = "src/dictation_values";
const std::string kProtocol = "src/native_runtime/protocol";
const std::string kChannel = "src/worker_channel";
const std::string kClient = "src/native_runtime";
const std::string kWorker = "src/worker";
const std::string kEngines = "src/worker/engines";
const std::string kModelVocabulary = "src/local_model/vocabulary";
const std::string kModelStorage = "src/local_model/storage";
const std::string kModelRepository = "src/local_model/repository";
const std::string kModelProvisioning = "src/local_model/provisioning";
const std::string kModelLifecycle = "src/local_model/lifecycle";
const std::string kDictation = "src/dictation";
const std::string kSession = "src/session";
const std::string kPlatform = "src/platform/linux";
const std::string kApplication = "src/application";
const std::string kUpdates = "src/application/updates";
const std::string kUninstall = "src/application/uninstall";
const std::string kUi = "src/ui";
const std::string kTesting = "src/testing";
const std::string kWorkerApp = "apps/murmurel-worker";
const std::string kApp = "apps/murmurel";

const std::vector<FolderRule>& projectRules() {
  static const std::vector<FolderRule> rules = {
      {kBase, {}},
      {kDiagnostics, {kBase}},
      // Shared by both processes.
      {kDictationValues, {kBase}},
      {kProtocol, {kBase, kDiagnostics, kDictationValues}},
      {kChannel, {kBase, kProtocol}},
      // The worker's side.
      {kWorker, {kBase, kDiagnostics, kDictationValues, kProtocol}},
      {kEngines, {kBase, kDiagnostics, kDictationValues, kProtocol, kWorker}},
      {kWorkerApp, {kBase, kDiagnostics, kDictationValues, kProtocol, kChannel, kWorker, kEngines}, {kClient, kPlatform}},
      // The application's side.
      {kClient, {kBase, kDiagnostics, kDictationValues, kProtocol}},
      {kModelVocabulary, {kBase}},
      {kModelStorage, {kBase, kDiagnostics, kModelVocabulary}},
      {kModelRepository, {kBase, kDiagnostics, kModelVocabulary, kModelStorage}},
      {kModelProvisioning, {kBase, kDiagnostics, kProtocol, kClient, kModelVocabulary, kModelStorage, kModelRepository}},
      {kModelLifecycle,
       {kBase, kDiagnostics, kProtocol, kClient, kModelVocabulary, kModelStorage, kModelRepository,
        kModelProvisioning}},
      {kDictation, {kBase, kDiagnostics, kDictationValues, kProtocol, kClient, kModelVocabulary}, {kPlatform, kWorker}},
      {kSession, {kBase, kDiagnostics, kDictationValues, kProtocol, kClient, kModelVocabulary, kDictation}},
      // Check for updates and the full uninstall: the core of two shell features. The
      // updater reaches the feed's HTTPS and the URL opener through ports declared beside
      // the session's, which the platform layer implements without including the updater.
      {kUpdates, {kBase, kDiagnostics, kSession}},
      {kUninstall, {kBase, kDiagnostics, kModelVocabulary, kModelStorage, kModelRepository, kModelProvisioning}},
      {kPlatform,
       {kBase, kDiagnostics, kDictationValues, kProtocol, kChannel, kClient, kModelVocabulary, kModelStorage, kModelRepository,
        kModelProvisioning, kModelLifecycle, kDictation, kSession},
       {kWorker, kEngines}},
      // The application's side put together, free of Qt.
      {kApplication,
       {kBase, kDiagnostics, kDictationValues, kProtocol, kChannel, kClient, kModelVocabulary, kModelStorage, kModelRepository,
        kModelProvisioning, kModelLifecycle, kDictation, kSession, kPlatform, kUpdates, kUninstall},
       {kWorker, kEngines}},
      // The desktop shell: Qt stays here.
      {kUi,
       {kBase, kDiagnostics, kDictationValues, kProtocol, kClient, kModelVocabulary, kModelStorage, kModelRepository,
        kModelProvisioning, kModelLifecycle, kDictation, kSession, kPlatform, kApplication, kUpdates, kUninstall},
       {kWorker, kEngines}},
      // The application's composition root.
      {kApp,
       {kBase, kDiagnostics, kDictationValues, kProtocol, kChannel, kClient, kModelVocabulary, kModelStorage, kModelRepository,
        kModelProvisioning, kModelLifecycle, kDictation, kSession, kPlatform, kApplication, kUninstall, kUi},
       {kWorker, kEngines}},
      {kTesting, {kBase}},
  };
  return rules;
}

// The folders the worker executable is built from. None of them may be allowed an
// application-side folder, whatever rules are added later.
const std::set<std::string>& workerSideFolders() {
  static const std::set<std::string> folders = {kBase,    kDictationValues, kDiagnostics, kProtocol,
                                                kChannel, kWorker,          kEngines,     kWorkerApp};
  return folders;
}

// Test code: test programs and the helpers only they use. Production code never
// includes it.
bool isTestCode(const std::string& relativePath) {
  const std::string name = fs::path(relativePath).filename().string();
  return relativePath.starts_with(kTesting + "/") || relativePath.find("/test_support/") != std::string::npos ||
         relativePath.find("/probe/") != std::string::npos || name.find("_test") != std::string::npos;
}

// The longest rule folder that holds `relativePath`.
std::optional<std::string> folderOf(const std::vector<FolderRule>& rules, const std::string& relativePath) {
  std::optional<std::string> best;
  for (const FolderRule& rule : rules) {
    if (relativePath.starts_with(rule.folder + "/") && (!best || rule.folder.size() > best->size())) {
      best = rule.folder;
    }
  }
  return best;
}

std::string relativeTo(const fs::path& root, const fs::path& path) {
  return path.lexically_relative(root).generic_string();
}

// One line per include that breaks a rule, and per library folder without a rule.
std::vector<std::string> findIncludeViolations(const fs::path& root, const std::vector<FolderRule>& rules) {
  std::map<std::string, const FolderRule*> byFolder;
  for (const FolderRule& rule : rules) byFolder[rule.folder] = &rule;

  std::vector<std::string> violations;
  std::vector<std::string> foldersWithoutRule;
  static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<fs::path> files;
  // Every header of the tree by its file name, for includes that give only that.
  std::multimap<std::string, std::string> headersByName;
  for (const char* top : {"src", "apps"}) {
    if (!fs::exists(root / top)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& path = entry.path();
      const std::string relative = relativeTo(root, path);
      if (path.filename() == "CMakeLists.txt") {
        const std::string folder = relativeTo(root, path.parent_path());
        if (folder != "src" && folder != "apps" && !byFolder.contains(folder)) {
          foldersWithoutRule.push_back(folder + " builds a library or program but has no include rule");
        }
      }
      const std::string extension = path.extension().string();
      if (extension == ".h" || extension == ".cpp") files.push_back(path);
      if (extension == ".h") headersByName.emplace(path.filename().string(), relative);
    }
  }
  std::sort(foldersWithoutRule.begin(), foldersWithoutRule.end());
  violations = std::move(foldersWithoutRule);
  std::sort(files.begin(), files.end());

  for (const fs::path& path : files) {
    const std::string relative = relativeTo(root, path);
    // These tests read the tree and belong to no layer.
    if (relative == "src/include_rules_test.cpp" || relative == "src/setting_keys_test.cpp" ||
        relative == "src/object_lookup_rules_test.cpp") {
      continue;
    }
    const std::optional<std::string> folder = folderOf(rules, relative);
    if (!folder) {
      violations.push_back(relative + " lies in no folder with an include rule");
      continue;
    }
    const FolderRule& rule = *byFolder.at(*folder);
    const bool fromTest = isTestCode(relative);
    std::set<std::string> allowed(rule.mayInclude.begin(), rule.mayInclude.end());
    allowed.insert(*folder);
    if (fromTest) {
      allowed.insert(kTesting);
      allowed.insert(rule.testsMayAlsoInclude.begin(), rule.testsMayAlsoInclude.end());
    }

    std::ifstream in(path);
    std::string line;
    for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
      std::smatch match;
      if (!std::regex_search(line, match, includeLine)) continue;
      const std::string included = match[1].str();
      const std::string where = relative + ":" + std::to_string(lineNumber) + ": includes \"" + included + "\"";
      // Project headers are named from src/. A bare name is what the compiler finds for
      // it: the including file's neighbour, or else a header of that name that an
      // include folder of the build offers, which must be the only one in the tree.
      std::string target;
      if (included.find('/') != std::string::npos) {
        target = "src/" + included;
      } else if (fs::exists(path.parent_path() / included)) {
        target = relativeTo(root, path.parent_path() / included);
      } else {
        const auto [first, last] = headersByName.equal_range(included);
        const auto count = std::distance(first, last);
        if (count != 1) {
          violations.push_back(where + (count == 0 ? ", which names no header of the tree"
                                                   : ", which names several headers of the tree"));
          continue;
        }
        target = first->second;
      }
      const std::optional<std::string> targetFolder = folderOf(rules, target);
      if (!targetFolder) {
        violations.push_back(where + ", which lies in no folder with an include rule");
        continue;
      }
      if (!allowed.contains(*targetFolder)) {
        violations.push_back(where + ": " + *folder + (fromTest ? " (tests)" : "") + " may not include " +
                             *targetFolder);
      } else if (!fromTest && isTestCode(target)) {
        violations.push_back(where + ": production code may not include test code");
      }
    }
  }
  return violations;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(IncludeRules, TheSourceTreeKeepsToTheRules) {
  const std::vector<std::string> violations = findIncludeViolations(MURMUREL_SOURCE_ROOT, projectRules());
  EXPECT_TRUE(violations.empty()) << joined(violations);
}

TEST(IncludeRules, NoWorkerSideFolderMayIncludeTheApplicationSide) {
  for (const FolderRule& rule : projectRules()) {
    if (!workerSideFolders().contains(rule.folder)) continue;
    for (const std::string& included : rule.mayInclude) {
      EXPECT_TRUE(workerSideFolders().contains(included)) << rule.folder << " may include " << included;
    }
  }
}

// The application's folders sit above every other library but the shell's: no folder
// below them, its tests included, may be allowed one of theirs. A port the platform
// layer implements is declared below it, beside the session's.
TEST(IncludeRules, NoFolderBelowTheApplicationMayIncludeIt) {
  const std::string application = kApplication + "/";
  const auto underApplication = [&](const std::string& folder) {
    return folder == kApplication || folder.starts_with(application);
  };
  for (const FolderRule& rule : projectRules()) {
    if (underApplication(rule.folder) || rule.folder == kUi || rule.folder == kApp) continue;
    for (const auto* list : {&rule.mayInclude, &rule.testsMayAlsoInclude}) {
      for (const std::string& included : *list) {
        EXPECT_FALSE(underApplication(included)) << rule.folder << " may include " << included;
      }
    }
  }
}

// The wire codec stays at the two edges of the worker protocol: the application's worker
// client packs a request and the worker's service unpacks it; everything between them
// speaks domain values. Test peers that play either edge may use it too.
TEST(IncludeRules, OnlyTheEdgesOfTheWorkerProtocolUseTheCodec) {
  const std::string codec = "native_runtime/protocol/native_runtime_payload_codec.h";
  const std::set<std::string> edges = {"src/native_runtime/protocol/native_runtime_payload_codec.cpp",
                                       "src/native_runtime/native_worker_client.cpp",
                                       "src/worker/native_worker_service.cpp"};
  const fs::path root = MURMUREL_SOURCE_ROOT;
  std::vector<std::string> users;
  for (const char* top : {"src", "apps"}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string relative = relativeTo(root, entry.path());
      if (!entry.is_regular_file() || isTestCode(relative) || edges.contains(relative)) continue;
      if (entry.path().extension() != ".h" && entry.path().extension() != ".cpp") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("#include \"" + codec + "\"") != std::string::npos) users.push_back(relative);
      }
    }
  }
  EXPECT_TRUE(users.empty()) << joined(users);
}

// The checker itself, on a small tree of its own: a vacuous checker would pass the
// real tree as well.
TEST(IncludeRules, ReportsEveryKindOfBreach) {
  testing::TempDir tree;
  const auto write = [&](const std::string& relative, const std::string& text) {
    fs::create_directories((tree.path() / relative).parent_path());
    std::ofstream(tree.path() / relative) << text;
  };
  write("src/worker/CMakeLists.txt", "");
  write("src/native_runtime/CMakeLists.txt", "");
  write("src/extra/CMakeLists.txt", "");
  write("src/native_runtime/coordinator.h", "#pragma once\n");
  write("src/native_runtime/test_support/fake.h", "#pragma once\n");
  write("src/worker/runtime.h", "#pragma once\n");
  write("src/worker/runtime.cpp",
        "#include \"worker/runtime.h\"\n"
        "#include <vector>\n"
        "  #  include \"native_runtime/coordinator.h\"\n");
  write("src/worker/runtime_test.cpp", "#include \"testing/temp_home.h\"\n#include \"native_runtime/coordinator.h\"\n");
  write("src/native_runtime/coordinator.cpp",
        "#include \"native_runtime/coordinator.h\"\n#include \"worker/runtime.h\"\n"
        "#include \"native_runtime/test_support/fake.h\"\n#include \"nowhere/x.h\"\n");
  write("src/native_runtime/coordinator_test.cpp",
        "#include \"native_runtime/test_support/fake.h\"\n#include \"worker/runtime.h\"\n");
  write("src/stray.cpp", "");
  // Bare names: a neighbour, a header an include folder elsewhere offers, one of two
  // headers of that name, and none at all.
  write("apps/worker/CMakeLists.txt", "");
  write("apps/worker/entry.h", "#pragma once\n");
  write("apps/worker/twin.h", "#pragma once\n");
  write("src/worker/twin.h", "#pragma once\n");
  write("src/worker/test_support/helper.h", "#pragma once\n");
  write("src/worker/test_support/main.cpp",
        "#include \"helper.h\"\n#include \"entry.h\"\n#include \"twin.h\"\n#include \"gone.h\"\n");

  const std::vector<FolderRule> rules = {
      {"src/worker", {}},
      {"src/native_runtime", {}, {"src/worker"}},
      {"apps/worker", {"src/worker"}},
      {kTesting, {}},
  };
  const std::vector<std::string> violations = findIncludeViolations(tree.path(), rules);
  const std::vector<std::string> expected = {
      "src/extra builds a library or program but has no include rule",
      "src/native_runtime/coordinator.cpp:2: includes \"worker/runtime.h\": src/native_runtime may not include "
      "src/worker",
      "src/native_runtime/coordinator.cpp:3: includes \"native_runtime/test_support/fake.h\": production code may "
      "not include test code",
      "src/native_runtime/coordinator.cpp:4: includes \"nowhere/x.h\", which lies in no folder with an include rule",
      "src/stray.cpp lies in no folder with an include rule",
      "src/worker/runtime.cpp:3: includes \"native_runtime/coordinator.h\": src/worker may not include "
      "src/native_runtime",
      "src/worker/runtime_test.cpp:2: includes \"native_runtime/coordinator.h\": src/worker (tests) may not "
      "include src/native_runtime",
      "src/worker/test_support/main.cpp:2: includes \"entry.h\": src/worker (tests) may not include apps/worker",
      "src/worker/test_support/main.cpp:3: includes \"twin.h\", which names several headers of the tree",
      "src/worker/test_support/main.cpp:4: includes \"gone.h\", which names no header of the tree",
  };
  EXPECT_EQ(violations, expected) << joined(violations);
}

}  // namespace
}  // namespace murmurel
