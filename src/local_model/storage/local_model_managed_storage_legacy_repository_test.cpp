/*
 * Lays out older repositories exactly as earlier versions left them, with chosen modes, owners,
 * hard links and symbolic links, by piping a JSON description to a Python child process. It then
 * drives load and retire directly, and the storage's retireLegacyRepositoryMetadata once. Every
 * outcome is reduced to a string: "ok", a storage error's description or a repository error's
 * name. Cases are compared against expected strings, and the root's sorted recursive listing shows
 * what a call removed or left. Load cases also check that the listing is unchanged, because a load
 * only reads.
 */
#include "local_model/storage/local_model_managed_storage_legacy_repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "testing/child_process.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Legacy = LocalModelManagedStorageLegacyRepository;
using Json = nlohmann::json;

// Lays out entries the way earlier versions left them, with exact modes and owners:
// each entry is {"path", "mode", and one of "text", "size" (that many spaces after a
// pending record), "directory", "symlink" (its target), "hardlink" (the other name),
// optionally "owner" (a uid)}. The input is a list of [root, entries] pairs, so that
// one run lays out many roots.
constexpr const char* kLayoutWriter = R"(import json, os, sys
for root, entries in json.load(sys.stdin):
    for entry in entries:
        path = os.path.join(root, entry["path"])
        if "directory" in entry:
            os.mkdir(path)
        elif "symlink" in entry:
            os.symlink(entry["symlink"], path)
            continue
        elif "hardlink" in entry:
            os.link(os.path.join(root, entry["hardlink"]), path)
            continue
        else:
            data = entry.get("text", "").encode()
            if "size" in entry:
                data = data + b" " * (entry["size"] - len(data))
            with open(path, "wb") as f:
                f.write(data)
        os.chmod(path, int(entry["mode"], 8))
        if "owner" in entry:
            os.chown(path, entry["owner"], -1)
)";

// The catalog fingerprint shared by selector, manifest and pending record; the "generation of
// another catalog" case gives the manifest 64 'e' instead, so the two no longer agree.
const std::string kFingerprint(64, 'f');
// The selector names the generation in upper case, while its manifest file carries the lower-case
// form; a retirement record naming the upper-case file is refused.
const char* const kGenerationID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const char* const kGenerationFile = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json";

// A version-1 selector pointing at kGenerationID; the table's "selector version 2" and
// empty-fingerprint cases both load as malformedManifest.
std::string selectorText(std::int64_t version = 1, const std::string& fingerprint = kFingerprint) {
  return "{\"version\":" + std::to_string(version) + ",\"generationID\":\"" + kGenerationID +
         "\",\"catalogFingerprint\":\"" + fingerprint + "\"}";
}

// A version-2 manifest with three artifacts keyed "polish", "speech" and "vad", each with a
// 64-character digest of one repeated digit; a load of it reports artifacts.size() == 3.
std::string manifestText(const std::string& fingerprint = kFingerprint) {
  std::string artifacts;
  // Joins the three artifact objects with commas, putting a comma before every entry but the
  // first.
  for (const auto& [key, digit] : {std::pair{"polish", 'c'}, {"speech", 'a'}, {"vad", 'b'}}) {
    if (!artifacts.empty()) artifacts += ",";
    artifacts += std::string("\"") + key + "\":{\"sha256\":\"" + std::string(64, digit) +
                 "\",\"device\":1,\"inode\":2,\"byteCount\":3,\"changeTimeSeconds\":4,\"changeTimeNanoseconds\":5}";
  }
  return "{\"version\":2,\"generationID\":\"" + std::string(kGenerationID) + "\",\"catalogFingerprint\":\"" +
         fingerprint + "\",\"artifacts\":{" + artifacts + "}}";
}

// A version-2 pending record with an empty artifactSHA256 list; it is the only file in the
// "pending alone" case, and a snapshot still results.
const std::string kPendingText =
    "{\"version\":2,\"generationID\":\"11111111-2222-4333-8444-555555555555\",\"catalogFingerprint\":\"" +
    kFingerprint + "\",\"artifactSHA256\":[]}";

// Mode defaults to "600"; the "readable by others" case passes "644" and gets unsafePermissions.
Json file(const std::string& path, const std::string& text, const char* mode = "600") {
  return Json{{"path", path}, {"text", text}, {"mode", mode}};
}

// Both root files, a 0700 "generations" folder and the manifest the selector names, which is
// enough for load to return active and pending together.
Json fullLayout() {
  return Json::array({file("active.json", selectorText()), file("pending.json", kPendingText),
                      Json{{"path", "generations"}, {"directory", true}, {"mode", "700"}},
                      file(std::string("generations/") + kGenerationFile, manifestText())});
}

// Any exception other than the two caught types propagates and fails the test, instead of becoming
// an outcome string.
template <typename Call>
std::string legacyOutcomeOf(Call call) {
  try {
    call();
    return "ok";
  } catch (const LocalModelManagedStorageError& error) {
    return error.description();
  } catch (const LocalModelArtifactRepositoryException& error) {
    return std::string(toString(error.error()));
  }
}

// lstat, so a link is described rather than its target; device, inode and size form the triple a
// retirement record holds for each file.
LocalModelLegacyFileIdentity identityOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return {status.st_dev, status.st_ino, status.st_size};
}

class LegacyRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    // The first of tmpfs or ext4 that is available; with neither, the whole test is skipped with
    // the reason given.
    scratch_ =
        testing::ScratchFolder::onFirstOf({testing::StorageVolume::tmpfs, testing::StorageVolume::ext4}, &reason);
    if (!scratch_) GTEST_SKIP() << reason;
    fs::create_directory(root());
    // owner_all yields mode 0700 on the root, so any permission trouble a case reports comes from
    // the entries it lays out.
    fs::permissions(root(), fs::perms::owner_all);
  }

  fs::path root() const { return scratch_->path() / "LocalModelsV1"; }

  void lay(const Json& entries) const { layMany({{root(), entries}}); }

  // Every root is sent in one JSON array, so the Python interpreter starts once however many roots
  // a test lays out.
  void layMany(const std::vector<std::pair<fs::path, Json>>& roots) const {
    Json input = Json::array();
    for (const auto& [path, entries] : roots) input.push_back(Json::array({path.string(), entries}));
    const auto script = scratch_->path() / "layout.py";
    const auto inputFile = scratch_->path() / "layout.json";
    std::ofstream(script) << kLayoutWriter;
    std::ofstream(inputFile) << input.dump();
    const std::string command = "python3 '" + script.string() + "' < '" + inputFile.string() + "'";
    testing::ChildProcess writer({"/bin/sh", "-c", command});
    // Drains the child's output before waiting; the writer's exit status must be 0, and a Python
    // failure such as a refused chown shows up here.
    writer.readUntil();
    ASSERT_EQ(writer.wait(), 0) << command;
  }

  LocalModelStorageDirectoryDescriptor rootDescriptor() const { return testing::openTestFolder(root()); }

  std::optional<LocalModelLegacyRepositorySnapshot> load() const { return Legacy::load(rootDescriptor()); }

  void retire(const LocalModelLegacyRepositoryRetirement& retirement) const {
    Legacy::retire(rootDescriptor(), retirement);
  }

  std::vector<std::string> listing() const { return listingOf(root()); }

  // Names are relative to the folder and sorted, so comparisons ignore directory stream order; a
  // retired root compares equal to an empty vector.
  static std::vector<std::string> listingOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<testing::ScratchFolder> scratch_;
};

TEST_F(LegacyRepository, AWholeLayoutLoadsWithTheIdentityOfEveryFileItRead) {
  auto layout = fullLayout();
  // A second manifest that the selector does not name; it must not appear in the retirement
  // record, because load never reads it.
  layout.push_back(file("generations/99999999-2222-4333-8444-555555555555.json", manifestText()));
  lay(layout);
  const auto snapshot = load();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->active);
  EXPECT_EQ(snapshot->active->generationID, *Uuid::parse(kGenerationID));
  EXPECT_EQ(snapshot->active->artifacts.size(), 3u);
  ASSERT_TRUE(snapshot->pending);
  EXPECT_EQ(snapshot->pending->catalogFingerprint, kFingerprint);

  // The folder is recorded by device and inode only, with no size, unlike the files.
  struct stat folder {};
  ASSERT_EQ(::lstat((root() / "generations").c_str(), &folder), 0);
  const LocalModelLegacyRepositoryRetirement expected{
      {{"active.json", identityOf(root() / "active.json")}, {"pending.json", identityOf(root() / "pending.json")}},
      {{kGenerationFile, identityOf(root() / "generations" / kGenerationFile)}},
      LocalModelLegacyDirectoryIdentity{folder.st_dev, folder.st_ino}};
  EXPECT_EQ(snapshot->retirement, expected);
}

TEST_F(LegacyRepository, WhatTheLayoutHoldsDecidesTheOutcome) {
  const Json folder = Json{{"path", "generations"}, {"directory", true}, {"mode", "700"}};
  const std::string generation = std::string("generations/") + kGenerationFile;
  // kFileByteLimit is 1,048,576, so the two size cases write exactly 1,048,576 and 1,048,577
  // bytes, the pending record padded with spaces.
  const auto limit = static_cast<std::int64_t>(Legacy::kFileByteLimit);
  struct Case {
    const char* name;
    Json layout;
    const char* outcome;
  };
  // Expected outcomes: "none" when neither root file exists, "snapshot" for a loaded layout,
  // otherwise the error string. A selector without its "generations" folder fails at stat with
  // code 2, while a missing or foreign manifest inside an existing folder is malformedManifest.
  const std::vector<Case> cases = {
      {"nothing but the folder", Json::array({folder}), "none"},
      {"pending alone", Json::array({file("pending.json", kPendingText)}), "snapshot"},
      {"pending of exactly the limit",
       Json::array({Json{{"path", "pending.json"}, {"text", kPendingText}, {"size", limit}, {"mode", "600"}}}),
       "snapshot"},
      {"pending one byte over the limit",
       Json::array({Json{{"path", "pending.json"}, {"text", kPendingText}, {"size", limit + 1}, {"mode", "600"}}}),
       "pathIdentityChanged"},
      {"pending not a record", Json::array({file("pending.json", "[]")}), "malformedManifest"},
      {"selector version 2",
       Json::array({file("active.json", selectorText(2)), folder, file(generation, manifestText())}),
       "malformedManifest"},
      {"selector without fingerprint",
       Json::array({file("active.json", selectorText(1, "")), folder, file(generation, manifestText())}),
       "malformedManifest"},
      {"selector not json", Json::array({file("active.json", "{\"version\":")}), "malformedSelector"},
      {"generations missing", Json::array({file("active.json", selectorText())}),
       "posixFailure(operation: \"stat_legacy_generations\", code: 2)"},
      {"generation file missing", Json::array({file("active.json", selectorText()), folder}), "malformedManifest"},
      {"generation of another catalog",
       Json::array({file("active.json", selectorText()), folder, file(generation, manifestText(std::string(64, 'e')))}),
       "malformedManifest"},
      {"generation not a manifest",
       Json::array({file("active.json", selectorText()), folder, file(generation, "{}")}), "malformedManifest"},
      {"readable by others", Json::array({file("pending.json", kPendingText, "644")}), "unsafePermissions"},
      {"hard-linked",
       Json::array({file("elsewhere", kPendingText), Json{{"path", "pending.json"}, {"hardlink", "elsewhere"}}}),
       "hardLinkDetected"},
      {"a link", Json::array({file("elsewhere", selectorText()), Json{{"path", "active.json"}, {"symlink", "elsewhere"}}}),
       "symbolicLinkDetected"},
      {"a folder", Json::array({Json{{"path", "active.json"}, {"directory", true}, {"mode", "700"}}}),
       "unexpectedFileType"},
      {"another owner",
       Json::array({Json{{"path", "pending.json"}, {"text", kPendingText}, {"mode", "600"}, {"owner", 65534}}}),
       "ownershipMismatch"},
      {"generations open to others",
       Json::array({file("active.json", selectorText()),
                    Json{{"path", "generations"}, {"directory", true}, {"mode", "755"}}, file(generation, manifestText())}),
       "unsafePermissions"},
  };
  // Each case in a root of its own, all laid out by one run of the writer.
  std::vector<std::pair<fs::path, Json>> roots;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own root "case-<i>", also 0700, so the cases cannot see one another's
    // files.
    const auto caseRoot = scratch_->path() / ("case-" + std::to_string(i));
    fs::create_directory(caseRoot);
    fs::permissions(caseRoot, fs::perms::owner_all);
    roots.emplace_back(caseRoot, cases[i].layout);
  }
  layMany(roots);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;  // only root can give a file away
    // Taken before the load, so the next check can show the load created, renamed and removed
    // nothing, even when it threw.
    const auto before = listingOf(roots[i].first);
    std::optional<LocalModelLegacyRepositorySnapshot> snapshot;
    const auto outcome = legacyOutcomeOf([&] { snapshot = Legacy::load(testing::openTestFolder(roots[i].first)); });
    // A successful load becomes "snapshot" or "none" depending on whether it returned a value.
    EXPECT_EQ(outcome == "ok" ? (snapshot ? "snapshot" : "none") : outcome, c.outcome);
    EXPECT_EQ(listingOf(roots[i].first), before) << "a load only reads";
  }
}

TEST_F(LegacyRepository, RetirementRemovesWhatWasReadAndMayRunAgain) {
  lay(fullLayout());
  const auto snapshot = load();
  ASSERT_TRUE(snapshot);
  retire(snapshot->retirement);
  // Every recorded file and the emptied "generations" folder are gone; only the root itself
  // remains.
  EXPECT_EQ(listing(), std::vector<std::string>{});
  EXPECT_EQ(load(), std::nullopt);
  // After a crash the same record is retired again; nothing is left to do.
  EXPECT_EQ(legacyOutcomeOf([&] { retire(snapshot->retirement); }), "ok");
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

TEST_F(LegacyRepository, FilesTheLoadDidNotReadStay) {
  const std::string other = "generations/99999999-2222-4333-8444-555555555555.json";
  auto layout = fullLayout();
  layout.push_back(file(other, manifestText()));
  lay(layout);
  const auto snapshot = load();
  ASSERT_TRUE(snapshot);

  // pending.json replaced after the load: another file under the same name.
  fs::remove(root() / "pending.json");
  // The replacement has a new inode and one more byte, so its identity differs from the recorded
  // one and retire refuses it, leaving its contents intact.
  testing::writeFile(root() / "pending.json", kPendingText + " ", 0600);
  EXPECT_EQ(legacyOutcomeOf([&] { retire(snapshot->retirement); }), "pathIdentityChanged");
  EXPECT_EQ(testing::readFile(root() / "pending.json"), kPendingText + " ");

  // Without it, the rest goes and the folder stays for the manifest no load read.
  auto rest = snapshot->retirement;
  // Dropping the replaced file's entry lets the rest of the record retire normally.
  rest.rootFiles.erase("pending.json");
  EXPECT_EQ(legacyOutcomeOf([&] { retire(rest); }), "ok");
  // The unread manifest keeps "generations" from being empty, so the folder stays along with it
  // and the new pending.json.
  EXPECT_EQ(listing(), (std::vector<std::string>{"generations", other, "pending.json"}));
}

TEST_F(LegacyRepository, RecordsNamingFilesThisLayoutNeverHadAreRefused) {
  lay(fullLayout());
  const auto snapshot = load();
  ASSERT_TRUE(snapshot);
  const auto before = listing();
  auto foreignRoot = snapshot->retirement;
  // "config.json" is neither "active.json" nor "pending.json", so the record is refused whatever
  // identity it carries.
  foreignRoot.rootFiles = {{"config.json", {1, 2, 3}}};
  EXPECT_EQ(legacyOutcomeOf([&] { retire(foreignRoot); }), "malformedState");
  auto upperCase = snapshot->retirement;
  upperCase.rootFiles.clear();
  upperCase.generationFiles = {{std::string(kGenerationID) + ".json", {1, 2, 3}}};
  // The listing is unchanged after both refusals, so a refused record removes nothing.
  EXPECT_EQ(legacyOutcomeOf([&] { retire(upperCase); }), "malformedState");
  EXPECT_EQ(listing(), before);
}

TEST_F(LegacyRepository, LeftoverRetirementsAreFinishedOnlyWhenTheyStillMatchTheirNames) {
  struct Case {
    const char* name;
    std::int64_t sizeDelta;
    const char* outcome;
  };
  // A size delta of 1 makes the size written into the retirement name differ from the renamed
  // file's real size.
  for (const auto& c : std::vector<Case>{{"matching", 0, "ok"}, {"of another size", 1, "pathIdentityChanged"}}) {
    SCOPED_TRACE(c.name);
    // A fresh 0700 root on each pass, so the second case does not see what the first removed.
    fs::remove_all(root());
    fs::create_directory(root());
    fs::permissions(root(), fs::perms::owner_all);
    auto layout = fullLayout();
    // Three extra entries become leftovers: a root file, a file inside "generations" and an empty
    // folder.
    for (auto entry : {file("leftover", "old selector"), file("generations/leftover", "old manifest"),
                       Json{{"path", "emptied"}, {"directory", true}, {"mode", "700"}}}) {
      layout.push_back(entry);
    }
    lay(layout);
    const auto snapshot = load();
    ASSERT_TRUE(snapshot);
    // Entries whose retirement was interrupted between the rename and the unlink.
    const auto leftover = identityOf(root() / "leftover");
    // Renamed under a file retirement name carrying the file's own device and inode, and its size
    // plus the case's delta.
    fs::rename(root() / "leftover", root() / Legacy::fileRetirementName(leftover.device, leftover.inode,
                                                                        leftover.byteCount + c.sizeDelta, Uuid::random()));
    const auto inner = identityOf(root() / "generations" / "leftover");
    fs::rename(root() / "generations" / "leftover",
               root() / "generations" / Legacy::fileRetirementName(inner.device, inner.inode, inner.byteCount, Uuid::random()));
    const auto emptied = identityOf(root() / "emptied");
    fs::rename(root() / "emptied", root() / Legacy::directoryRetirementName(emptied.device, emptied.inode, Uuid::random()));

    // The record from load does not mention the leftovers, yet retire finishes them too. When
    // every leftover matches its name the root ends up empty; a mismatching one stops retire with
    // pathIdentityChanged.
    EXPECT_EQ(legacyOutcomeOf([&] { retire(snapshot->retirement); }), c.outcome);
    if (c.sizeDelta == 0) {
      EXPECT_EQ(listing(), std::vector<std::string>{});
    } else {
      // Stopped before any file was retired.
      EXPECT_TRUE(fs::exists(root() / "active.json"));
      EXPECT_TRUE(fs::exists(root() / "pending.json"));
    }
  }
}

TEST_F(LegacyRepository, ALeftoverRetiredFolderThatIsNotEmptyStopsTheRetirement) {
  lay(Json::array({Json{{"path", "emptied"}, {"directory", true}, {"mode", "700"}}, file("emptied/keep", "x"),
                   file("pending.json", kPendingText)}));
  const auto snapshot = load();
  ASSERT_TRUE(snapshot);
  const auto emptied = identityOf(root() / "emptied");
  const auto retiredName = Legacy::directoryRetirementName(emptied.device, emptied.inode, Uuid::random());
  fs::rename(root() / "emptied", root() / retiredName);
  // The non-empty leftover folder stops retire before any recorded file is touched, so both "keep"
  // and pending.json survive.
  EXPECT_EQ(legacyOutcomeOf([&] { retire(snapshot->retirement); }), "pathIdentityChanged");
  EXPECT_TRUE(fs::exists(root() / retiredName / "keep"));
  EXPECT_TRUE(fs::exists(root() / "pending.json"));
}

TEST(LegacyRetirementNames, OnlyExactNamesParse) {
  const auto uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Numbers print in lower-case hexadecimal without padding: 0x803 becomes "803", 0xabc becomes
  // "abc" and a size of 0 becomes "0".
  EXPECT_EQ(Legacy::fileRetirementName(0x803, 0xabc, 0, *Uuid::parse(uuid)),
            std::string(".legacy-retiring-v1-803-abc-0-") + uuid);
  EXPECT_EQ(Legacy::directoryRetirementName(0x803, 0xabc, *Uuid::parse(uuid)),
            std::string(".legacy-generations-retiring-v1-803-abc-") + uuid);
  struct Case {
    std::string name;
    bool isFile;
    bool parses;
  };
  const std::string file = ".legacy-retiring-v1-";
  const std::string folder = ".legacy-generations-retiring-v1-";
  // The refusals in order: a missing size, an empty inode, non-hex digits, an upper-case UUID,
  // trailing text, 18 hex digits that overflow 64 bits, a folder name with an extra field, and a
  // folder name missing its inode.
  const std::vector<Case> cases = {
      {file + "803-abc-10-" + uuid, true, true},
      {file + "803-abc-" + uuid, true, false},
      {file + "803--10-" + uuid, true, false},
      {file + "803-abc-zz-" + uuid, true, false},
      {file + "803-abc-10-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true, false},
      {file + "803-abc-10-" + uuid + "-x", true, false},
      {file + "ffffffffffffffffff-abc-10-" + uuid, true, false},
      {folder + "803-abc-" + uuid, false, true},
      {folder + "803-abc-1-" + uuid, false, false},
      {folder + "803-" + uuid, false, false},
  };
  for (const auto& c : cases) {
    const bool parsed = c.isFile ? Legacy::fileRetirementIdentity(c.name).has_value()
                                 : Legacy::directoryRetirementIdentity(c.name).has_value();
    EXPECT_EQ(parsed, c.parses) << c.name;
  }
  // A folder retirement name does not parse as a file retirement name, since the two prefixes
  // differ.
  EXPECT_FALSE(Legacy::fileRetirementIdentity(folder + "803-abc-" + uuid));
}

TEST(LegacyRetirementThroughStorage, AReadOnlyHandleRetiresNothing) {
  std::string reason;
  auto fixture = testing::ManagedRootFixture::onFastVolume(&reason);
  if (!fixture) GTEST_SKIP() << reason;
  fixture->build();
  testing::writeFile(fixture->root() / "pending.json", kPendingText, 0600);
  // Taken through a plain load of the root, so the record names only pending.json.
  const auto record = Legacy::load(testing::openTestFolder(fixture->root()))->retirement;

  const auto readOnly = LocalModelManagedStorage::openReadOnly(fixture->appSupport(), FileSystem::standard());
  ASSERT_TRUE(readOnly);
  // A read-only handle cannot take the mutation lease, so it refuses with mutationLeaseUnavailable
  // before touching pending.json.
  EXPECT_EQ(legacyOutcomeOf([&] { readOnly->retireLegacyRepositoryMetadata(record); }), "mutationLeaseUnavailable");
  EXPECT_TRUE(fs::exists(fixture->root() / "pending.json"));

  const auto writable = LocalModelManagedStorage::open(fixture->appSupport(), nullptr, FileSystem::standard());
  // The writable handle retires the same record, and pending.json is gone.
  EXPECT_EQ(legacyOutcomeOf([&] { writable->retireLegacyRepositoryMetadata(record); }), "ok");
  EXPECT_FALSE(fs::exists(fixture->root() / "pending.json"));
}

}  // namespace
}  // namespace murmurel
