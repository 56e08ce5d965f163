/*
 * Checks the legacy measurer against real files on a scratch tmpfs or ext4 volume. Each test
 * builds a private home, installs pattern contents whose digests the catalog pins, runs the
 * measurer with a 1024-byte chunk and compares a one-line text summary. Hooks change the disk at
 * exact points (after a chunk, after the digest), and a live operation's handle can cancel
 * mid-read. The cases cover trust refusals, files or folders replaced during measurement, reuse of
 * a prior identity, cancellation, a moved data folder, non-regular files and wrong sizes.
 */
#include "local_model/repository/local_model_legacy_artifact_set_measurer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include "base/cancellation.h"
#include "base/file_system.h"
#include "local_model/storage/local_model_storage_process_test_support.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;
using Measurer = LocalModelLegacyArtifactSetMeasurer;
using testing::patternBytes;
using testing::pinOf;

// Small enough that every test file spans several chunks. For example, speech (seed 1) is 2500 +
// 1000 = 3500 bytes, so 4 chunks (3 × 1024 plus 428), and polish (seed 3) is 5500 bytes, so 6
// chunks. Hooks keyed to chunk 1 therefore act in the middle of a hash.
constexpr std::size_t kChunk = 1024;

// What a measurement gave: per kind "missing" or "present:<first 8 digest digits>", or
// the text of what it threw.
template <typename Call>
std::string measurementOf(Call call) {
  // Only the two expected exception types become text; anything else propagates and fails the
  // test. Kinds appear in the order measurement.artifacts iterates, which the expected strings
  // spell as speech, vad, polish.
  try {
    const LocalModelArtifactSetMeasurement measurement = call();
    std::string text;
    for (const auto& [kind, artifact] : measurement.artifacts) {
      if (!text.empty()) text += " ";
      text += std::string(localModelArtifactKindKey(kind)) + "=" +
              (artifact.identity ? "present:" + artifact.identity->sha256.substr(0, 8) : "missing");
    }
    return text;
  } catch (const LocalModelOperationException& error) {
    return toString(error.error());
  } catch (const CancellationError&) {
    return "CancellationError";
  }
}

class LegacyMeasurer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ =
        testing::ScratchFolder::onFirstOf({testing::StorageVolume::tmpfs, testing::StorageVolume::ext4}, &reason);
    // A volume other than tmpfs or ext4 would make the results depend on that filesystem, so the
    // test skips instead and reports why.
    if (!scratch_) GTEST_SKIP() << reason;
    fs::create_directory(home());
    // Home must be private for the trust policy to accept it as an anchor; the group-writable home
    // case shows 0770 is refused.
    fs::permissions(home(), fs::perms(0700));
    // Each kind gets a distinct seed, so sizes and contents differ. The catalog lists the
    // artifacts in push order: polish, speech, vad.
    for (const auto& [kind, seed] :
         {std::pair{Kind::textPolish, 3u}, {Kind::speechRecognition, 1u}, {Kind::voiceActivityDetection, 2u}}) {
      contents_[kind] = patternBytes(2500 + seed * 1000, seed);
      catalog_.artifacts.push_back(pinOf(contents_[kind], kind));
    }
    catalog_.fingerprint = std::string(64, 'f');
  }

  fs::path home() const { return scratch_->path() / "home"; }
  fs::path url(Kind kind) const { return Measurer::legacyURL(home(), kind); }

  // Puts the kind's file in place with private folders on its way.
  void install(Kind kind) const {
    fs::create_directories(url(kind).parent_path());
    // The loop stops before home, so only the folders between home and the file become 0700.
    // Without it, a folder created under a loose umask could be group-writable and refuse the
    // whole set.
    for (fs::path folder = url(kind).parent_path(); folder != home(); folder = folder.parent_path()) {
      fs::permissions(folder, fs::perms(0700));
    }
    testing::writeFile(url(kind), contents_.at(kind), 0600);
  }

  std::string digestPrefix(Kind kind) const { return catalog_.artifact(kind)->sha256.substr(0, 8); }

  LocalModelArtifactSetMeasurementRequest request(
      std::optional<LocalModelVerifiedArtifactSet> prior = std::nullopt) const {
    // The fence's current generation marks the operation as current, so measurement proceeds until
    // live_.handle is cancelled.
    return {LocalModelTrustSubject::selected(), catalog_, live_.fence->generation(), live_.fence, live_.handle, prior};
  }

  std::string measure(const Measurer::Hooks& hooks = {}, const fs::path& homeDirectory = {},
                      std::optional<LocalModelVerifiedArtifactSet> prior = std::nullopt) const {
    // An empty path means the fixture's own home; the trust cases pass other spellings of it, or a
    // link to it.
    Measurer measurer(homeDirectory.empty() ? home() : homeDirectory, kChunk, hooks);
    return measurementOf([&] { return measurer.measure({}, request(std::move(prior))); });
  }

  std::string measureIn(const LocalModelLegacyFolders& folders) const {
    Measurer measurer(folders, kChunk);
    return measurementOf([&] { return measurer.measure({}, request()); });
  }

  std::string present(Kind kind) const { return "present:" + digestPrefix(kind); }

  std::optional<testing::ScratchFolder> scratch_;
  LocalModelPinnedCatalog catalog_;
  std::map<Kind, std::string> contents_;
  testing::LiveOperation live_;
};

TEST_F(LegacyMeasurer, FilesAtTheOlderLocationsAreMeasuredInFullAndAbsentOnesAreMissing) {
  EXPECT_EQ(measure(), "speech=missing vad=missing polish=missing");

  install(Kind::speechRecognition);
  install(Kind::textPolish);
  EXPECT_EQ(measure(), "speech=present:" + digestPrefix(Kind::speechRecognition) +
                           " vad=missing polish=present:" + digestPrefix(Kind::textPolish));

  // A second, direct run exposes the parts the text summary hides: the location, the recovery
  // intent and the exact identity.
  Measurer measurer(home(), kChunk);
  const auto measurement = measurer.measure({}, request());
  EXPECT_EQ(measurement.location, LocalModelArtifactSetLocation::legacy());
  EXPECT_FALSE(measurement.recoveryIntent);
  struct stat status {};
  ASSERT_EQ(::lstat(url(Kind::speechRecognition).c_str(), &status), 0);
  // The identity expected is what lstat shows for the name (device, inode, size, change time),
  // plus the catalog digest the hash must reproduce.
  const LocalModelArtifactFileIdentity expected{static_cast<std::uint64_t>(status.st_dev),
                                                static_cast<std::uint64_t>(status.st_ino),
                                                status.st_size,
                                                catalog_.artifact(Kind::speechRecognition)->sha256,
                                                status.st_ctim.tv_sec,
                                                status.st_ctim.tv_nsec};
  EXPECT_EQ(measurement.artifacts.at(Kind::speechRecognition).identity, expected);
}

TEST_F(LegacyMeasurer, AnUntrustworthyPathRefusesTheWholeSet) {
  const std::string untrusted = "blocked(trustVerificationFailed)";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path homeDirectory;
    std::string outcome;
  };
  const fs::path elsewhere = scratch_->path() / "elsewhere";
  // Links and hard links below the anchor are refused, and so are anchor spellings such as /, a ..
  // component or a trailing slash. A group-writable parent of home is accepted because trust
  // checks start at the anchor.
  const std::vector<Case> cases = {
      {"polish file is a link to a good copy",
       [&] {
         install(Kind::textPolish);
         fs::rename(url(Kind::textPolish), elsewhere);
         fs::create_symlink(elsewhere, url(Kind::textPolish));
       },
       {},
       untrusted},
      {".litert-lm is a link to a folder elsewhere",
       [&] {
         install(Kind::textPolish);
         fs::rename(home() / ".litert-lm", elsewhere);
         fs::create_directory_symlink(elsewhere, home() / ".litert-lm");
       },
       {},
       untrusted},
      {"speech file has a second link",
       [&] {
         install(Kind::speechRecognition);
         fs::create_hard_link(url(Kind::speechRecognition), scratch_->path() / "second");
       },
       {},
       untrusted},
      {"home writable by its group", [&] { fs::permissions(home(), fs::perms(0770)); }, {}, untrusted},
      {"the parent of home writable by its group",
       [&] { fs::permissions(scratch_->path(), fs::perms(0770)); },
       {},
       "speech=missing vad=missing polish=missing"},
      {"home is /", [] {}, "/", untrusted},
      {"home with a .. component", [] {}, scratch_->path() / "home" / ".." / "home", untrusted},
      {"home with a trailing slash", [] {}, scratch_->path() / "home" / "", untrusted},
  };
  // After each case, home is rebuilt empty and private, the link target and the second link are
  // removed, and the scratch mode is restored, so no case sees another's leftovers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(measure({}, c.homeDirectory), c.outcome);
    fs::remove_all(home());
    fs::remove_all(elsewhere);
    fs::remove_all(scratch_->path() / "second");
    fs::create_directory(home());
    fs::permissions(home(), fs::perms(0700));
    // Needed after the parent-of-home case, which opens the scratch folder to its group.
    fs::permissions(scratch_->path(), fs::perms(0700));
  }
}

TEST_F(LegacyMeasurer, AFileThatMovesWhileItIsMeasuredIsRefusedNotMissing) {
  install(Kind::speechRecognition);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"grows", [&] { std::ofstream(url(Kind::speechRecognition), std::ios::app) << "x"; }},
      {"replaced by an equal copy", [&] { testing::replaceWithCopy(url(Kind::speechRecognition)); }},
      {"deleted", [&] { fs::remove(url(Kind::speechRecognition)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalled on every pass because the deleted case removes the file.
    install(Kind::speechRecognition);
    Measurer::Hooks hooks;
    // afterDigest runs between the hash and the confirming walk. A size change, a new inode from
    // an equal copy, or a vanished name makes that walk disagree with the first. The result is a
    // refusal, not missing, because the file was already seen.
    hooks.afterDigest = [&](Kind kind) {
      if (kind == Kind::speechRecognition) c.change();
    };
    EXPECT_EQ(measure(hooks), "blocked(trustVerificationFailed)");
  }
}

TEST_F(LegacyMeasurer, FoldersOnTheWayMayGainAndLoseEntriesButNotBeReplaced) {
  install(Kind::speechRecognition);
  const fs::path models = url(Kind::speechRecognition).parent_path();
  const std::string measured = "speech=present:" + digestPrefix(Kind::speechRecognition) + " vad=missing polish=missing";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // What other programs do beside the model file all the time.
      {"an entry comes and goes in the folder above home",
       [&] {
         testing::writeFile(scratch_->path() / "other", "x");
         fs::remove(scratch_->path() / "other");
       },
       measured},
      {"home gains a file and a folder",
       [&] {
         testing::writeFile(home() / ".history", "x");
         fs::create_directory(home() / ".cache");
       },
       measured},
      {"the model file's folder gains a file", [&] { testing::writeFile(models / "partial.download", "x"); },
       measured},
      // The model file itself untouched, but reached through other folders now.
      {"a folder on the way is replaced by another holding the same files",
       [&] {
         // home/.local/share/<application>/Models/<file>
         const fs::path application = models.parent_path();
         const fs::path local = application.parent_path().parent_path();
         const fs::path old = home() / "old";
         // Moving .local aside and rebuilding the path keeps the model file's inode but replaces
         // the folders above it. The repeated walk notices this and refuses.
         fs::rename(local, old);
         fs::create_directories(application.parent_path());
         fs::rename(old / fs::relative(application, local), application);
       },
       "blocked(trustVerificationFailed)"},
      {"the model file's folder is opened to its group",
       [&] { fs::permissions(models, fs::perms(0770)); }, "blocked(trustVerificationFailed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Measurer::Hooks hooks;
    bool changed = false;
    hooks.afterReadChunk = [&](Kind kind, int) {
      // afterReadChunk fires for each of speech's 4 chunks. std::exchange returns false only the
      // first time, so each change runs exactly once.
      if (kind == Kind::speechRecognition && !std::exchange(changed, true)) c.change();
    };
    EXPECT_EQ(measure(hooks), c.outcome);
    // Proves the hook fired; otherwise a matching outcome would say nothing about changes made
    // mid-measurement.
    EXPECT_TRUE(changed);
    fs::remove_all(home());
    fs::create_directory(home());
    fs::permissions(home(), fs::perms(0700));
    // Reinstalls speech so the next case starts with a fresh home and the same file.
    install(Kind::speechRecognition);
  }
}

TEST_F(LegacyMeasurer, AnUnchangedFileKeepsItsPriorDigestWithoutARead) {
  for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) install(kind);
  // A first, full measurement of all three files supplies genuine prior identities.
  const auto first = Measurer(home(), kChunk).measure({}, request());
  LocalModelVerifiedArtifactSet prior{LocalModelArtifactSetLocation::legacy(), {}};
  for (const auto& [kind, artifact] : first.artifacts) prior.artifacts[kind] = *artifact.identity;
  // A digest the file does not have proves the prior entry is what came back.
  prior.artifacts[Kind::speechRecognition].sha256 = std::string(64, '0');

  struct Case {
    const char* name;
    std::function<void(LocalModelVerifiedArtifactSet&)> adjust;
    bool speechRead;
  };
  const std::vector<Case> cases = {
      {"identity unchanged", [](auto&) {}, false},
      {"change time differs", [](auto& set) { set.artifacts[Kind::speechRecognition].changeTimeNanoseconds += 1; },
       true},
      {"change time both zero",
       [](auto& set) {
         set.artifacts[Kind::speechRecognition].changeTimeSeconds = 0;
         set.artifacts[Kind::speechRecognition].changeTimeNanoseconds = 0;
       },
       true},
      {"prior set of a managed generation",
       [](auto& set) { set.location = LocalModelArtifactSetLocation::managed(Uuid::random()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adjusted = prior;
    c.adjust(adjusted);
    // The map keeps the last chunk count per kind, so the presence of a speech key alone shows
    // that speech was read.
    std::map<Kind, int> chunks;
    Measurer::Hooks hooks;
    hooks.afterReadChunk = [&](Kind kind, int count) { chunks[kind] = count; };
    Measurer measurer(home(), kChunk, hooks);
    const auto measurement = measurer.measure({}, request(adjusted));
    const auto& speech = *measurement.artifacts.at(Kind::speechRecognition).identity;
    // A prior entry with a zeroed change time no longer matches the file's real one, and a prior
    // set from a managed location is never reused, so both cases force a read.
    EXPECT_EQ(chunks.count(Kind::speechRecognition) == 1, c.speechRead);
    // Without a read, the planted all-zero digest must come back, which shows the prior entry was
    // returned as it stood.
    EXPECT_EQ(speech.sha256, c.speechRead ? catalog_.artifact(Kind::speechRecognition)->sha256 : std::string(64, '0'));
  }
}

TEST_F(LegacyMeasurer, CancellationStopsHashingWithinOneChunk) {
  install(Kind::textPolish);
  int chunksRead = 0;
  Measurer::Hooks hooks;
  hooks.afterReadChunk = [&](Kind, int count) {
    chunksRead = count;
    // Polish has 6 chunks. Cancelling during the first stops the measurer at its next per-chunk
    // check, so the count stays at 1.
    if (count == 1) live_.handle->cancel();
  };
  EXPECT_EQ(measure(hooks), "CancellationError");
  EXPECT_EQ(chunksRead, 1);
}

TEST_F(LegacyMeasurer, AHomeReachedThroughALinkAndAMovedDataFolderAreFollowed) {
  install(Kind::speechRecognition);
  install(Kind::textPolish);
  const std::string both = "speech=" + present(Kind::speechRecognition) + " vad=missing polish=" + present(Kind::textPolish);
  const fs::path link = scratch_->path() / "home-link";
  // Only the anchor is opened by its full path, so a link in the home path itself is followed,
  // unlike links below it.
  fs::create_directory_symlink(home(), link);
  EXPECT_EQ(measure({}, link), both);

  // $XDG_DATA_HOME outside the home folder: its own walk, its own trust checks.
  const fs::path data = scratch_->path() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0700));
  // Speech lives under the data folder and polish under .litert-lm in home. After the move, the
  // standard folders find speech missing while the moved folders still find it. Vad is never
  // installed in this test.
  fs::rename(home() / ".local" / "share" / "MURMUREL", data / "MURMUREL");
  const LocalModelLegacyFolders moved{home(), data};
  EXPECT_EQ(measureIn(moved), both);
  EXPECT_EQ(measureIn(LocalModelLegacyFolders::standard(home())),
            "speech=missing vad=missing polish=" + present(Kind::textPolish));
  // The data folder is an anchor with its own checks, so opening it to its group refuses the whole
  // set.
  fs::permissions(data, fs::perms(0770));
  EXPECT_EQ(measureIn(moved), "blocked(trustVerificationFailed)");
}

TEST_F(LegacyMeasurer, WhatIsNotAPrivateRegularFileAtAnOlderNameIsNeverRead) {
  const fs::path polish = url(Kind::textPolish);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // A FIFO would block an open without a writer: it must be refused before any open.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(polish.c_str(), 0600), 0); }, "blocked(trustVerificationFailed)"},
      {"a socket",
       [&] {
         const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = polish.string();
         ASSERT_LT(path.size(), sizeof address.sun_path) << "scratch path too long for a socket";
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       },
       "blocked(trustVerificationFailed)"},
      {"a character device",
       [&] {
         // Creating a device node needs root; without it the case is skipped.
         if (::mknod(polish.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
       },
       "blocked(trustVerificationFailed)"},
      {"a folder", [&] { fs::create_directory(polish); }, "blocked(trustVerificationFailed)"},
      {"a file whose ACL lets another user write",
       [&] {
         install(Kind::textPolish);
         if (!testing::run("setfacl -m u:" + std::to_string(testing::kOtherUser) + ":rw -m m::rw " +
                           testing::quoted(polish.string()))) {
           GTEST_SKIP() << "setfacl failed (package acl, or a volume without ACLs)";
         }
       },
       "blocked(trustVerificationFailed)"},
      {"a file under a name with a line feed",
       [&] {
         install(Kind::textPolish);
         // The file now sits under another name, so the older name simply does not exist and
         // polish is missing rather than refused.
         fs::rename(polish, polish.string() + "\n");
       },
       "speech=missing vad=missing polish=missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(polish.parent_path());
    c.arrange();
    // GTEST_SKIP inside the lambda only leaves the lambda; this check ends the whole test once a
    // case has skipped.
    if (IsSkipped()) return;
    EXPECT_EQ(measure(), c.outcome);
    // Clears whatever the case left at polish's place before the next case recreates its parent
    // folders.
    fs::remove_all(home() / ".litert-lm");
  }
}

TEST_F(LegacyMeasurer, FilesOfTheWrongSizeAreMeasuredForTheInspectionToRefuse) {
  // The well-known SHA-256 digest of empty input begins with these digits.
  const std::string emptyDigest = "e3b0c442";
  install(Kind::textPolish);
  testing::writeFile(url(Kind::textPolish), "", 0600);
  EXPECT_EQ(measure(), "speech=missing vad=missing polish=present:" + emptyDigest);
  // The measurer hashes whatever is there without comparing it to the catalog size, so a larger
  // file reports a present digest that differs from the pin.
  testing::writeFile(url(Kind::textPolish), contents_.at(Kind::textPolish) + "tail", 0600);
  const auto larger = measure();
  EXPECT_EQ(larger.rfind("speech=missing vad=missing polish=present:", 0), 0u) << larger;
  EXPECT_EQ(larger.find(digestPrefix(Kind::textPolish)), std::string::npos) << larger;
}

TEST_F(LegacyMeasurer, AFileOrItsACLChangedWhileItIsHashedIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"touched", [](const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1)); }},
      {"a read-only reader added to its ACL",
       [](const fs::path& file) {
         ASSERT_TRUE(testing::run("setfacl -m u:" + std::to_string(testing::kOtherUser) + ":r " +
                                  testing::quoted(file.string())));
       }},
      {"made read-only", [](const fs::path& file) { fs::permissions(file, fs::perms(0400)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(Kind::textPolish);
    int chunks = 0;
    Measurer::Hooks hooks;
    hooks.afterReadChunk = [&](Kind, int count) {
      chunks = count;
      if (count == 1) c.change(url(Kind::textPolish));
    };
    EXPECT_EQ(measure(hooks), "blocked(trustVerificationFailed)");
    // Polish spans 6 chunks, so a final count above 1 shows the change landed partway through the
    // hash.
    EXPECT_GT(chunks, 1) << "the change came in the middle of hashing";
  }
}

}  // namespace
}  // namespace murmurel
