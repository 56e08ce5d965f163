/*
 * Tests the managed artifact store one behaviour at a time. These cover the names it forms and
 * parses, and importing an outside file by clone, in-kernel copy or buffered copy with size and
 * digest checks before publishing. They also cover refusing entries that are links, FIFOs,
 * folders, extra hard links, other users' files or files others may read, measuring with reuse of
 * a recorded digest, serving paths, free space, and removal through quarantine names. Most tests
 * build a fresh ext4 blob folder and a store over a FaultInjectingFileSystem, which records each
 * call and can fail chosen ones. Small forwarding file systems wrapped around it act at one exact
 * moment, and outcomes are compared as the text thrownBy returns.
 */
#include "local_model/storage/local_model_managed_artifact_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Store = LocalModelManagedArtifactStore;
using testing::BlobFolder;
using testing::FaultInjectingFileSystem;
using testing::FileSystemCall;
using testing::FileSystemFault;
using testing::importArtifact;
using testing::LiveOperation;
using testing::outcomeOf;
using testing::patternBytes;
using testing::pinOf;
using testing::readFile;
using testing::StorageVolume;
using testing::writeFile;

using testing::kOtherUser;
using testing::kDigest;

// The text of what a call threw: a storage error's description, a repository error's
// case, "CancellationError", or "ok".
template <typename Call>
std::string thrownBy(Call call) {
  // Exceptions of any other type are not caught and so fail the test that called this.
  try {
    call();
    return "ok";
  } catch (const LocalModelManagedStorageError& error) {
    return error.description();
  } catch (const LocalModelArtifactRepositoryException& error) {
    return std::string(toString(error.error()));
  } catch (const CancellationError&) {
    return "CancellationError";
  }
}

// Counts the recorded events of one call kind since events were last cleared.
int count(const FaultInjectingFileSystem& files, FileSystemCall call) {
  const auto events = files.events();
  return static_cast<int>(
      std::count_if(events.begin(), events.end(), [call](const auto& event) { return event.call == call; }));
}

// --- Names -------------------------------------------------------------------------

TEST(LocalModelManagedArtifactStoreNamesTest, ArtifactNamesAreADigestAloneOrWithThePolishExtension) {
  // Only a digest alone, or one followed by ".litertlm", is an artifact name. Uppercase hex, 63
  // characters, a non-hex 'g', another extension or a trailing dot all fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {kDigest, true},
      {kDigest + ".litertlm", true},
      {kDigest + ".", false},
      {kDigest + ".bin", false},
      {kDigest + ".litertlm.partial", false},
      {std::string(64, 'A'), false},
      {std::string(63, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
      {".litertlm", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(Store::isArtifactName(name), expected) << name;
}

TEST(LocalModelManagedArtifactStoreNamesTest, NamesAreFormedFromNormalizedDigestsOnly) {
  // parse accepts the uppercase form, yet the staging name below shows the id in lowercase.
  const Uuid candidate = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F");
  EXPECT_EQ(Store::stagingName(kDigest, candidate), "." + kDigest + ".0a1b2c3d-0000-4000-8000-00000000000f.staged");
  EXPECT_EQ(Store::finalName(kDigest, LocalModelArtifactKind::textPolish), kDigest + ".litertlm");
  EXPECT_EQ(Store::finalName(kDigest, LocalModelArtifactKind::voiceActivityDetection), kDigest);
  // An uppercase digest, one of 63 or 65 characters, and one with a trailing space are each
  // refused by normalizing and by stagingName alike.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), kDigest + " "}) {
    EXPECT_EQ(thrownBy([&] { Store::normalizedSHA256(bad); }), "malformedManifest") << bad;
    EXPECT_EQ(thrownBy([&] { Store::stagingName(bad, candidate); }), "malformedManifest") << bad;
  }
}

TEST(LocalModelManagedArtifactStoreNamesTest, RemovalQuarantineNamesRecordDeviceInodeAndSizeInHexadecimal) {
  const Uuid nonce = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F");
  const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000000f";
  // Each number is written in lowercase hex without padding: device 256 becomes "100", inode 255
  // becomes "ff" and size 0 becomes "0".
  EXPECT_EQ(Store::removalQuarantineName(256, 255, 0, nonce), ".deleting-v2-100-ff-0-" + uuid);
  // The largest device, 2^64 − 1, takes 16 'f' digits; the largest size, 2^63 − 1, is
  // "7fffffffffffffff".
  EXPECT_EQ(Store::removalQuarantineName(std::numeric_limits<std::uint64_t>::max(), 1,
                                         std::numeric_limits<std::int64_t>::max(), nonce),
            ".deleting-v2-ffffffffffffffff-1-7fffffffffffffff-" + uuid);

  using Identity = LocalModelRemovalQuarantineIdentity;
  // Parsing accepts leading zeros and uppercase hex in the numbers, so "00100-FF-a" reads as 256,
  // 255 and 10, but the nonce must be lowercase. An empty or missing field is rejected, and so is
  // a size of 2^63, which is above the int64 range. A device of 17 hex digits, a sign, a non-hex
  // digit, trailing text and the older ".deleting-" form are rejected as well.
  const std::vector<std::pair<std::string, std::optional<Identity>>> cases = {
      {".deleting-v2-100-ff-0-" + uuid, Identity{256, 255, 0}},
      {".deleting-v2-00100-FF-a-" + uuid, Identity{256, 255, 10}},
      {".deleting-v2-100-ff-0-0A1B2C3D-0000-4000-8000-00000000000F", std::nullopt},
      {".deleting-v2-100-ff--" + uuid, std::nullopt},
      {".deleting-v2-100-ff-" + uuid, std::nullopt},
      {".deleting-v2-100-ff-8000000000000000-" + uuid, std::nullopt},
      {".deleting-v2-10000000000000000-ff-0-" + uuid, std::nullopt},
      {".deleting-v2-+100-ff-0-" + uuid, std::nullopt},
      {".deleting-v2-100-fg-0-" + uuid, std::nullopt},
      {".deleting-v2-100-ff-0-" + uuid + "-", std::nullopt},
      {".deleting-" + uuid, std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(Store::removalQuarantineIdentity(name), expected) << name;
}

// Only a leading dot, a 64-character digest, one uppercase id and ".download" are recognised. A
// lowercase id, a short digest, an extra segment, the ".staged" ending or a missing leading dot do
// not qualify.
TEST(LocalModelManagedArtifactStoreNamesTest, OnlyTheExactOlderDownloadStagingFormIsRecognised) {
  const std::string upper = "0A1B2C3D-0000-4000-8000-00000000000F";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"." + kDigest + "." + upper + ".download", true},
      {"." + kDigest + ".0a1b2c3d-0000-4000-8000-00000000000f.download", false},
      {"." + std::string(63, 'a') + "." + upper + ".download", false},
      {"." + kDigest + ".x." + upper + ".download", false},
      {"." + kDigest + "." + upper + ".staged", false},
      {kDigest + "." + upper + ".download", false},
      {"..download", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(Store::isLegacyDownloadStagingName(name), expected) << name;
}

// --- Importing a real file ---------------------------------------------------------

class LocalModelManagedArtifactStoreImportTest : public ::testing::TestWithParam<StorageVolume> {};

// Neither ext4 nor tmpfs can share extents: the clone is refused and the bytes are copied.
TEST_P(LocalModelManagedArtifactStoreImportTest, AFileIsCopiedVerifiedAndPublishedWhereCloningIsUnsupported) {
  std::string reason;
  auto folder = BlobFolder::on(GetParam(), &reason);
  if (!folder) GTEST_SKIP() << reason;
  FaultInjectingFileSystem files;
  const Store store = folder->store(files);
  // Three chunks and a bit: the copy and the hash cross chunk edges.
  const std::string bytes = patternBytes(3 * kLocalModelArtifactChunkBytes + 4097);
  const auto source = folder->scratch.path() / "model.bin";
  writeFile(source, bytes, 0644);
  // A text-polish pin publishes under the digest with ".litertlm", as the names checked below
  // show.
  const auto pin = pinOf(bytes, LocalModelArtifactKind::textPolish);
  LiveOperation live;

  // Answers the identity of the published file, which is compared with lstat below.
  const auto identity = importArtifact(store, store.openExternalSource(source), pin, *live.handle);

  const auto published = folder->blobs / (pin.sha256 + ".litertlm");
  EXPECT_EQ(testing::namesIn(folder->blobs), std::vector<std::string>{pin.sha256 + ".litertlm"});
  EXPECT_EQ(readFile(published), bytes);
  // The published blob is private even though the source was readable by others (0644).
  EXPECT_EQ(testing::permissionsOf(published), 0600u);
  struct stat status {};
  ASSERT_EQ(::lstat(published.c_str(), &status), 0);
  // The identity is the published file's device, inode, size, digest and change time in seconds
  // and nanoseconds.
  EXPECT_EQ(identity, (LocalModelArtifactFileIdentity{status.st_dev, status.st_ino, status.st_size, pin.sha256,
                                                      status.st_ctim.tv_sec, status.st_ctim.tv_nsec}));
  const auto trace = files.trace(folder->root);
  const auto clone = std::find_if(trace.begin(), trace.end(), [](const auto& line) { return line.rfind("clone", 0) == 0; });
  ASSERT_NE(clone, trace.end());
  EXPECT_NE(clone->find("!EOPNOTSUPP"), std::string::npos) << *clone;
  // The source is 3 chunks and 4097 bytes, so at least four in-kernel copy calls are expected.
  EXPECT_GE(count(files, FileSystemCall::copyFileRange), 4);
  EXPECT_EQ(count(files, FileSystemCall::write), 0) << "the kernel copied without a buffer";
}

// Run once on ext4 and once on tmpfs.
INSTANTIATE_TEST_SUITE_P(Volumes, LocalModelManagedArtifactStoreImportTest,
                         ::testing::Values(StorageVolume::ext4, StorageVolume::tmpfs));

class LocalModelManagedArtifactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    folder_ = BlobFolder::on(StorageVolume::ext4, &reason);
    if (!folder_) GTEST_SKIP() << reason;
  }

  // By default the store may change the folder and has no hooks.
  Store store(bool allowsMutation = true, LocalModelManagedArtifactStoreHooks hooks = {}) {
    return folder_->store(files_, allowsMutation, std::move(hooks));
  }
  fs::path blob(const std::string& name) const { return folder_->blobs / name; }
  fs::path outside(const std::string& name) const { return folder_->scratch.path() / name; }
  std::vector<std::string> names() const { return testing::namesIn(folder_->blobs); }

  std::optional<BlobFolder> folder_;
  FaultInjectingFileSystem files_;
  LiveOperation live_;
};

TEST_F(LocalModelManagedArtifactStoreTest, TheCopyFallsBackToABufferWhereTheKernelCannotCopyAndOnlyThen) {
  const std::string bytes = patternBytes(2 * kLocalModelArtifactChunkBytes + 1);
  writeFile(outside("model.bin"), bytes, 0600);
  const auto pin = pinOf(bytes);
  struct Case {
    const char* what;
    std::vector<FileSystemFault> faults;
    std::string outcome;
  };
  // The clone falling back on EOPNOTSUPP or EXDEV, and the in-kernel copy falling back on EXDEV,
  // ENOSYS or EINVAL, still import. Other errors end the import as a posixFailure that names the
  // step and the errno: 13 EACCES, 28 ENOSPC, 5 EIO, 29 ESPIPE. A buffered write that takes zero
  // bytes is reported as EIO.
  const std::vector<Case> cases = {
      {"clone unsupported, in-kernel copy refused across volumes",
       {{FileSystemCall::cloneFile, EOPNOTSUPP, ""}, {FileSystemCall::copyFileRange, EXDEV, ""}},
       "ok"},
      {"clone refused across volumes, in-kernel copy refused part-way",
       {{FileSystemCall::cloneFile, EXDEV, ""}, {FileSystemCall::copyFileRange, ENOSYS, "", 2}},
       "ok"},
      {"clone refused for permissions", {{FileSystemCall::cloneFile, EACCES, ""}},
       "posixFailure(operation: \"clone_staged_artifact\", code: 13)"},
      {"in-kernel copy out of space", {{FileSystemCall::copyFileRange, ENOSPC, ""}},
       "posixFailure(operation: \"write_staged_artifact\", code: 28)"},
      {"buffered read fails",
       {{FileSystemCall::copyFileRange, EINVAL, ""}, {FileSystemCall::read, EIO, "model.bin"}},
       "posixFailure(operation: \"read_source_artifact\", code: 5)"},
      {"buffered write takes nothing",
       {{FileSystemCall::copyFileRange, EINVAL, ""}, {FileSystemCall::write, 0, ".staged", 1, false, 0}},
       "posixFailure(operation: \"write_staged_artifact\", code: 5)"},
      {"source cannot be rewound", {{FileSystemCall::lseek, ESPIPE, "model.bin"}},
       "posixFailure(operation: \"rewind_source_artifact\", code: 29)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults are cleared before each case and again after the import, so the checks and the
    // removal that follow run without faults.
    files_.clearFaults();
    for (const auto& fault : c.faults) files_.failOn(fault);
    const Store subject = store();
    EXPECT_EQ(thrownBy([&] { importArtifact(subject, subject.openExternalSource(outside("model.bin")), pin, *live_.handle); }),
              c.outcome);
    files_.clearFaults();
    if (c.outcome == "ok") {
      EXPECT_EQ(readFile(blob(pin.sha256)), bytes);
      EXPECT_EQ(testing::permissionsOf(blob(pin.sha256)), 0600u);
      // Removing the published blob lets the names check below, and the next case, start from an
      // empty folder.
      subject.removeArtifact(pin.sha256);
    }
    EXPECT_EQ(names(), std::vector<std::string>{}) << "a failed import leaves no staged copy";
  }
}

TEST_F(LocalModelManagedArtifactStoreTest, OnlyBytesOfThePinnedSizeAndDigestArePublished) {
  const std::string bytes = patternBytes(kLocalModelArtifactChunkBytes + 17);
  writeFile(outside("model.bin"), bytes, 0600);
  const Store subject = store();
  struct Case {
    const char* what;
    LocalModelPinnedArtifact pin;
    int expectedHashes;
    std::function<void()> afterFullHash;
  };
  // A pin one byte longer than the file is refused before any hash is taken, which is why its
  // expected hash count is zero.
  auto longer = pinOf(bytes);
  longer.byteCount += 1;
  auto otherDigest = pinOf(bytes);
  // The right size with the digest of other bytes: this is hashed once and then refused.
  otherDigest.sha256 = testing::sha256Of(bytes + "x");
  // Finds staged copies by their 7-character ".staged" ending.
  const auto stagedFiles = [&] {
    std::vector<fs::path> staged;
    for (const auto& name : names()) {
      if (name.size() > 7 && name.substr(name.size() - 7) == ".staged") staged.push_back(blob(name));
    }
    return staged;
  };
  const std::vector<Case> cases = {
      {"a size one byte off is refused before any hashing", longer, 0, {}},
      {"the pinned size with another digest", otherDigest, 1, {}},
      {"the right bytes, changed after they were hashed", pinOf(bytes), 1,
       [&] {
         // Flips byte 5 of the staged copy after its full hash. The import must still refuse to
         // publish it.
         for (const auto& path : stagedFiles()) {
           std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
           file.seekp(5);
           file.put('\x01');
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int hashes = 0;
    // Runs after each full hash of the staged bytes; it counts the hashes and runs the case's
    // change, if it has one.
    const auto afterFullHash = [&] {
      ++hashes;
      if (c.afterFullHash) c.afterFullHash();
    };
    EXPECT_EQ(thrownBy([&] {
                importArtifact(subject, subject.openExternalSource(outside("model.bin")), c.pin, *live_.handle, {},
                               afterFullHash);
              }),
              "integrityFailure");
    EXPECT_EQ(hashes, c.expectedHashes);
    // A refused import leaves no staged copy behind.
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

TEST_F(LocalModelManagedArtifactStoreTest, ASourceThatChangesWhileItIsCopiedIsNeverPublished) {
  const std::string bytes = patternBytes(3 * kLocalModelArtifactChunkBytes);
  writeFile(outside("model.bin"), bytes, 0600);
  // Appends to the source after the first chunk has been copied.
  class Growing : public testing::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    std::filesystem::path source;
    ssize_t copyFileRange(int from, int to, std::size_t size) override {
      const ssize_t copied = ForwardingFileSystem::copyFileRange(from, to, size);
      // Appends 8 bytes to the source right after the first in-kernel copy call, while the copy is
      // still under way.
      if (++calls == 1) std::ofstream(source, std::ios::app | std::ios::binary) << "appended";
      return copied;
    }
    int calls = 0;
  };
  Growing growing(files_);
  growing.source = outside("model.bin");
  // This store runs over the wrapper, which forwards to the recording files_.
  const Store subject = folder_->store(growing);
  EXPECT_EQ(thrownBy([&] {
              importArtifact(subject, subject.openExternalSource(outside("model.bin")), pinOf(bytes), *live_.handle);
            }),
            "integrityFailure");
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// A different file already holds the final name. Publishing must not replace it: the inode and
// contents stay the same.
TEST_F(LocalModelManagedArtifactStoreTest, PublishingOntoAnExistingNameKeepsTheBlobThatIsThere) {
  const std::string bytes = patternBytes(1000);
  const auto pin = pinOf(bytes);
  writeFile(blob(pin.sha256), "the blob already published", 0600);
  struct stat before {};
  ASSERT_EQ(::lstat(blob(pin.sha256).c_str(), &before), 0);
  writeFile(outside("model.bin"), bytes, 0600);
  const Store subject = store();
  EXPECT_EQ(thrownBy([&] { importArtifact(subject, subject.openExternalSource(outside("model.bin")), pin, *live_.handle); }),
            "pathIdentityChanged");
  struct stat after {};
  ASSERT_EQ(::lstat(blob(pin.sha256).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(blob(pin.sha256)), "the blob already published");
  EXPECT_EQ(names(), std::vector<std::string>{pin.sha256}) << "the staged copy is removed";
}

// Cancels its handle (or stops its token) at the first chunk of one kind of call, and
// counts the chunks of that kind that still come.
class CancelAtFirstChunk : public testing::ForwardingFileSystem {
 public:
  // next is the file system that each call is forwarded to after it is counted.
  CancelAtFirstChunk(FileSystem& next, FileSystemCall which, std::function<void()> cancel)
      : ForwardingFileSystem(next), which_(which), cancel_(std::move(cancel)) {}
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    chunk(FileSystemCall::read);
    return ForwardingFileSystem::read(fd, buffer, size);
  }
  ssize_t copyFileRange(int from, int to, std::size_t size) override {
    chunk(FileSystemCall::copyFileRange);
    return ForwardingFileSystem::copyFileRange(from, to, size);
  }
  int chunks = 0;

 private:
  void chunk(FileSystemCall call) {
    // Cancels only on the first call of the chosen kind, but counts every later one too, so a
    // count of 1 means no chunk followed the cancellation.
    if (call == which_ && ++chunks == 1) cancel_();
  }
  FileSystemCall which_;
  std::function<void()> cancel_;
};

TEST_F(LocalModelManagedArtifactStoreTest, CancellationStopsHashingAndCopyingBeforeTheNextChunk) {
  const std::string bytes = patternBytes(4 * kLocalModelArtifactChunkBytes);
  writeFile(outside("model.bin"), bytes, 0600);
  // The blob is published in advance so the hash cases can open it.
  writeFile(blob(testing::sha256Of(bytes)), bytes, 0600);
  enum class Stop { token, handle, fence };
  struct Case {
    const char* what;
    Stop stop;
    bool buffered;
    bool hash;
  };
  for (const Case& c : {Case{"hash, token stopped", Stop::token, false, true},
                        Case{"hash, handle cancelled", Stop::handle, false, true},
                        Case{"in-kernel copy, handle cancelled", Stop::handle, false, false},
                        Case{"buffered copy, fence invalidated", Stop::fence, true, false}}) {
    SCOPED_TRACE(c.what);
    LiveOperation live;
    std::stop_source stop;
    // Hashing and the buffered copy read in chunks; the in-kernel copy calls copyFileRange
    // instead.
    CancelAtFirstChunk cancelling(files_, c.hash || c.buffered ? FileSystemCall::read : FileSystemCall::copyFileRange,
                                  [&] {
                                    if (c.stop == Stop::token) stop.request_stop();
                                    if (c.stop == Stop::handle) live.handle->cancel();
                                    if (c.stop == Stop::fence) live.fence->invalidate();
                                  });
    files_.clearFaults();
    // Refusing the in-kernel copy with EXDEV forces the buffered path, whose reads are then
    // counted.
    if (c.buffered) files_.failOn({FileSystemCall::copyFileRange, EXDEV, "", 1, true});
    const Store subject = folder_->store(cancelling);
    if (c.hash) {
      auto opened = subject.openArtifactIfPresent(testing::sha256Of(bytes), true);
      ASSERT_TRUE(opened);
      EXPECT_EQ(thrownBy([&] { subject.hash(stop.get_token(), opened->rawValue(), *live.handle); }),
                "CancellationError");
    } else {
      const auto source = subject.openExternalSource(outside("model.bin"));
      const std::string staging = Store::stagingName(testing::sha256Of(bytes), Uuid::random());
      EXPECT_EQ(thrownBy([&] { subject.cloneOrCopy(stop.get_token(), source, staging, *live.handle); }),
                "CancellationError");
      // Clears any staged copy the cancelled copy left, so the next case starts with only the
      // published blob.
      subject.removeEntryIfPresent(staging, false);
    }
    // Exactly one chunk proves the stop was seen before the next chunk began.
    EXPECT_EQ(cancelling.chunks, 1);
  }
}

TEST_F(LocalModelManagedArtifactStoreTest, ImportSourcesMustBeTheUsersOwnSingleLinkRegularFiles) {
  writeFile(outside("model.bin"), "bytes", 0644);
  fs::create_symlink(outside("model.bin"), outside("link"));
  fs::create_hard_link(outside("model.bin"), outside("second-name"));
  ASSERT_EQ(::mkfifo(outside("fifo").c_str(), 0600), 0);
  writeFile(outside("foreign"), "bytes", 0600);
  // The change of owner succeeds only as root; as any other user it must fail, and the expectation
  // checks that too.
  ASSERT_EQ(::chown(outside("foreign").c_str(), kOtherUser, kOtherUser), ::geteuid() == 0 ? 0 : -1);
  const Store subject = store();
  // Each of these fails as unsafeArtifact before any bytes are read: a symbolic link, a file with
  // a second name, a FIFO, and (as root) another user's file.
  EXPECT_EQ(thrownBy([&] { subject.openExternalSource(outside("link")); }), "unsafeArtifact");
  EXPECT_EQ(thrownBy([&] { subject.openExternalSource(outside("second-name")); }), "unsafeArtifact");
  EXPECT_EQ(thrownBy([&] { subject.openExternalSource(outside("fifo")); }), "unsafeArtifact");
  if (::geteuid() == 0) {
    EXPECT_EQ(thrownBy([&] { subject.openExternalSource(outside("foreign")); }), "unsafeArtifact");
  }
  // A missing source is a plain stat failure with ENOENT (2), not unsafeArtifact.
  EXPECT_EQ(thrownBy([&] { subject.openExternalSource(outside("absent")); }),
            "posixFailure(operation: \"stat_external_artifact\", code: 2)");
}

// --- Entries that are not what their names claim ----------------------------------

TEST_F(LocalModelManagedArtifactStoreTest, EntriesUnderOurNamesAreCheckedNeverFollowedAndNeverWaitedOn) {
  const std::string bytes = "model";
  const auto pin = pinOf(bytes);
  writeFile(outside("target"), bytes, 0600);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string outcome;
    bool needsRoot;
  };
  // Each case puts something other than a private, single-link file of the user under the blob's
  // own name.
  const std::vector<Case> cases = {
      {"a symbolic link to a valid model", [&](const fs::path& p) { fs::create_symlink(outside("target"), p); },
       "symbolicLinkDetected", false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "unexpectedFileType", false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "unexpectedFileType", false},
      {"a second hard link", [&](const fs::path& p) { fs::create_hard_link(outside("target"), p); }, "hardLinkDetected",
       false},
      {"another user's file",
       [&](const fs::path& p) {
         writeFile(p, bytes, 0600);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "ownershipMismatch", true},
      {"a readable-by-all file", [&](const fs::path& p) { writeFile(p, bytes, 0644); }, "unsafePermissions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // remove_all also clears the folder case, so each case starts with no entry.
    fs::remove_all(blob(pin.sha256));
    c.make(blob(pin.sha256));
    const Store subject = store();
    // Measuring and removing report the same error for the same entry.
    EXPECT_EQ(thrownBy([&] { subject.measure({}, pin, std::nullopt, *live_.handle, {}); }), c.outcome);
    EXPECT_EQ(thrownBy([&] { subject.removeArtifact(pin.sha256); }), c.outcome);
    // symlink_status counts a dangling or a valid link, so the entry must have been left in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(blob(pin.sha256)))) << "left where it is";
    EXPECT_EQ(readFile(outside("target")), bytes) << "a link's target is never touched";
  }
}

// --- Measuring ---------------------------------------------------------------------

TEST_F(LocalModelManagedArtifactStoreTest, MeasuringReusesTheRecordedDigestOnlyForAnUnchangedFile) {
  const std::string bytes = patternBytes(kLocalModelArtifactChunkBytes + 3);
  const auto pin = pinOf(bytes);
  const Store subject = store();
  // A blob that is not there measures as nullopt, not as an error.
  EXPECT_EQ(subject.measure({}, pin, std::nullopt, *live_.handle, {}), std::nullopt) << "absent";

  writeFile(blob(pin.sha256), bytes, 0600);
  int hashes = 0;
  const auto counting = [&] { ++hashes; };
  // counting runs once for each full hash the measurement takes.
  const auto measured = subject.measure({}, pin, std::nullopt, *live_.handle, counting);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->sha256, pin.sha256);
  EXPECT_EQ(hashes, 1);

  // A recorded digest that is not the file's shows whether it was reused or recomputed.
  auto recorded = *measured;
  // Sixty-four 'e's are not this file's digest, so getting them back proves the recorded value was
  // reused rather than recomputed.
  recorded.sha256 = std::string(64, 'e');
  files_.clearEvents();
  EXPECT_EQ(subject.measure({}, pin, recorded, *live_.handle, counting), recorded);
  EXPECT_EQ(count(files_, FileSystemCall::read), 0) << "an unchanged blob is not read";
  EXPECT_EQ(hashes, 1);

  auto touched = recorded;
  // A change time one nanosecond off makes the file count as changed, so it is hashed again and
  // the real digest comes back.
  touched.changeTimeNanoseconds += 1;
  EXPECT_EQ(subject.measure({}, pin, touched, *live_.handle, counting), measured);
  EXPECT_EQ(hashes, 2);

  EXPECT_EQ(thrownBy([&] {
              // Appending during the hash changes the file, so the measurement ends in an error
              // instead of an identity.
              subject.measure({}, pin, std::nullopt, *live_.handle, [&] {
                std::ofstream(blob(pin.sha256), std::ios::app) << "x";
              });
            }),
            "pathIdentityChanged")
      << "a blob written while it was hashed gets no identity";
}

// --- Serving paths -----------------------------------------------------------------

TEST_F(LocalModelManagedArtifactStoreTest, AServingPathLeadsThroughOwnedPrivateFoldersToTheCheckedBlob) {
  const auto pin = pinOf("polish model", LocalModelArtifactKind::textPolish);
  const Store subject = store();
  // Before the blob exists, asking for its path is unsafeArtifact.
  EXPECT_EQ(thrownBy([&] { subject.servingURL(pin.sha256, pin.kind); }), "unsafeArtifact");

  writeFile(blob(pin.sha256 + ".litertlm"), "polish model", 0600);
  // The path runs through root and "blobs" to the final name for the pin's kind.
  EXPECT_EQ(subject.servingURL(pin.sha256, pin.kind), folder_->root / "blobs" / (pin.sha256 + ".litertlm"));
  // A kind whose name is not in the folder gets no path.
  EXPECT_EQ(thrownBy([&] { subject.servingURL(pin.sha256, LocalModelArtifactKind::speechRecognition); }),
            "unsafeArtifact");

  // "blobs" is now another private folder: with a file of that name the path leads
  // elsewhere; without one the walk fails first.
  fs::rename(folder_->blobs, folder_->root / "blobs.moved");
  // The store still holds the original folder, so a new private folder under the same name does
  // not count as it.
  fs::create_directory(folder_->blobs);
  fs::permissions(folder_->blobs, fs::perms::owner_all);
  // With no file in the new folder, the walk fails at the file with ENOENT (2).
  EXPECT_EQ(thrownBy([&] { subject.servingURL(pin.sha256, pin.kind); }),
            "posixFailure(operation: \"validate_serving_path\", code: 2)");
  writeFile(blob(pin.sha256 + ".litertlm"), "polish model", 0600);
  // With a file there, the walk succeeds, but the folder is not the store's own, so the answer is
  // a changed identity.
  EXPECT_EQ(thrownBy([&] { subject.servingURL(pin.sha256, pin.kind); }), "pathIdentityChanged");
  fs::remove_all(folder_->blobs);
  fs::rename(folder_->root / "blobs.moved", folder_->blobs);

  // Group read and search on the root are enough to refuse the path.
  fs::permissions(folder_->root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(thrownBy([&] { subject.servingURL(pin.sha256, pin.kind); }), "unsafePermissions");
  fs::permissions(folder_->root, fs::perms::owner_all);
  fs::rename(folder_->root, folder_->scratch.path() / "elsewhere");
  // Once the root is a symbolic link to the moved folder, the walk refuses the link.
  fs::create_directory_symlink(folder_->scratch.path() / "elsewhere", folder_->root);
  EXPECT_EQ(thrownBy([&] { subject.servingURL(pin.sha256, pin.kind); }), "symbolicLinkDetected");
}

// --- Free space --------------------------------------------------------------------

TEST_F(LocalModelManagedArtifactStoreTest, FreeSpaceIsWhatTheUserMayFillAndSaturatesAt64Bits) {
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(folder_->blobs.c_str(), &volume), 0);
  // A 64 MiB tolerance allows for free space changing between the two readings.
  EXPECT_NEAR(static_cast<double>(store().availableCapacity()),
              static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize), 64.0 * 1048576.0);

  class Volume : public testing::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    unsigned long long available = 0;
    long fragment = 0;
    long block = 1;
    // Answers fixed numbers in place of the real volume's.
    int fstatfs(int, struct statfs* info) override {
      *info = {};
      info->f_bavail = available;
      info->f_frsize = fragment;
      info->f_bsize = block;
      return 0;
    }
  };
  const auto maximum = std::numeric_limits<std::int64_t>::max();
  struct Case {
    unsigned long long available;
    long fragment;
    long block;
    std::int64_t expected;
  };
  // The fragment size is the unit where the volume reports one, else the block size.
  for (const Case& c : {Case{1000, 4096, 1, 4096000}, Case{1000, 0, 512, 512000}, Case{1ULL << 51, 4096, 1, maximum},
                        Case{1ULL << 50, 8192, 1, maximum}, Case{(1ULL << 51) - 1, 4096, 1, maximum - 4095},
                        Case{~0ULL, 2, 1, maximum}}) {
    Volume volumeFiles(files_);
    volumeFiles.available = c.available;
    volumeFiles.fragment = c.fragment;
    volumeFiles.block = c.block;
    EXPECT_EQ(folder_->store(volumeFiles).availableCapacity(), c.expected) << c.available << " x " << c.fragment;
  }
  // A failing fstatfs surfaces as stat_blob_volume with EIO (5).
  files_.failOn({FileSystemCall::fstatfs, EIO, ""});
  EXPECT_EQ(thrownBy([&] { store().availableCapacity(); }), "posixFailure(operation: \"stat_blob_volume\", code: 5)");
}

// --- Removal -----------------------------------------------------------------------

TEST_F(LocalModelManagedArtifactStoreTest, RemovalGoesThroughAQuarantineNameAndTakesOnlyTheFileItLookedAt) {
  const Store subject = store();
  // Removing an absent name is not an error.
  EXPECT_EQ(thrownBy([&] { subject.removeEntryIfPresent("absent", true); }), "ok");

  writeFile(blob(kDigest), "blob", 0600);
  struct stat status {};
  ASSERT_EQ(::lstat(blob(kDigest).c_str(), &status), 0);
  files_.clearEvents();
  subject.removeEntryIfPresent(kDigest, true);
  EXPECT_EQ(names(), std::vector<std::string>{});
  const auto trace = files_.trace(folder_->blobs);
  ASSERT_EQ(trace.size(), 3u) << ::testing::PrintToString(trace);
  std::string quarantine = Store::removalQuarantineName(status.st_dev, status.st_ino, status.st_size, Uuid{});
  // Cuts the 36-character nonce text from the end, leaving the prefix built from the entry's
  // device, inode and size.
  quarantine.resize(quarantine.size() - 36);  // without the nonce
  // The entry is first renamed to a name built from its lstat numbers; then the folder is flushed,
  // and only after that is the quarantine unlinked.
  EXPECT_EQ(trace[0].rfind("rename " + kDigest + " -> " + quarantine, 0), 0u) << trace[0];
  EXPECT_EQ(trace[1], "fsync .");
  EXPECT_EQ(trace[2].rfind("unlink .deleting-v2-", 0), 0u) << trace[2];
}

TEST_F(LocalModelManagedArtifactStoreTest, AnEntryExchangedBeforeItsQuarantineIsPutBackAndNotDeleted) {
  writeFile(blob(kDigest), "looked at", 0600);
  writeFile(outside("replacement"), "exchanged", 0600);
  // The hook swaps another file in under the blob's name after the store looked at it and before
  // it moved it to quarantine.
  const Store subject = store(true, {[&] {
                                fs::rename(blob(kDigest), outside("looked-at"));
                                fs::rename(outside("replacement"), blob(kDigest));
                              }});
  // The store notices that the quarantined file is not the one it inspected and renames it back,
  // so the exchanged file ends up under the digest again.
  EXPECT_EQ(thrownBy([&] { subject.removeEntryIfPresent(kDigest, true); }), "pathIdentityChanged");
  EXPECT_EQ(names(), std::vector<std::string>{kDigest});
  EXPECT_EQ(readFile(blob(kDigest)), "exchanged");

  // When the former name is taken meanwhile, the quarantine stays for reconciliation.
  class TakeNameAfterQuarantine : public testing::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    std::function<void()> afterQuarantine;
    int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
      const int result = ForwardingFileSystem::renameAt2(fromDirFd, from, toDirFd, to, flags);
      // Runs the callback only after a rename onto a v2 quarantine name.
      if (std::string_view(to).rfind(".deleting-v2-", 0) == 0 && afterQuarantine) afterQuarantine();
      return result;
    }
  };
  TakeNameAfterQuarantine taking(files_);
  writeFile(outside("replacement"), "exchanged again", 0600);
  // A new file takes the digest name while the exchanged one sits in quarantine, so it cannot be
  // put back.
  taking.afterQuarantine = [&] { writeFile(blob(kDigest), "new arrival", 0600); };
  const Store racing = folder_->store(taking, true, {[&] {
                                        fs::rename(blob(kDigest), outside("looked-at-2"));
                                        fs::rename(outside("replacement"), blob(kDigest));
                                      }});
  EXPECT_EQ(thrownBy([&] { racing.removeEntryIfPresent(kDigest, true); }), "pathIdentityChanged");
  const auto left = names();
  // The quarantine sorts first because '.' sorts before any hex digit.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].rfind(".deleting-v2-", 0), 0u);
  EXPECT_EQ(readFile(blob(left[0])), "exchanged again");
  EXPECT_EQ(readFile(blob(kDigest)), "new arrival");
}

TEST_F(LocalModelManagedArtifactStoreTest, RemovingBlobsAndStagedCopies) {
  const Uuid candidate = Uuid::random();
  const Uuid otherCandidate = Uuid::random();
  const std::string b(64, 'b');
  writeFile(blob(kDigest), "speech", 0600);
  writeFile(blob(kDigest + ".litertlm"), "polish with the same digest", 0600);
  writeFile(blob(kDigest + ".bin"), "not ours", 0600);
  // The private mode is not required for staged copies: this 0644 copy is still removed with its
  // candidate below.
  writeFile(blob(Store::stagingName(kDigest, candidate)), "staged", 0644);
  writeFile(blob(Store::stagingName(b, candidate)), "staged", 0600);
  writeFile(blob(Store::stagingName(kDigest, otherCandidate)), "staged", 0600);

  const Store readOnly = store(false);
  files_.clearEvents();
  // A read-only store refuses at once: there are no events at all, not even a listing of the
  // folder.
  EXPECT_EQ(thrownBy([&] { readOnly.removeArtifact(kDigest); }), "mutationLeaseUnavailable");
  EXPECT_EQ(thrownBy([&] { readOnly.removeCandidateStaging(candidate, {}); }), "mutationLeaseUnavailable");
  EXPECT_EQ(files_.events().size(), 0u) << "a read-only store does not even list the folder";

  const Store subject = store();
  EXPECT_EQ(subject.stagingEntries(candidate),
            (std::vector{Store::stagingName(kDigest, candidate), Store::stagingName(b, candidate)}));
  // One malformed digest in the list makes the call remove nothing, as the next check shows.
  EXPECT_EQ(thrownBy([&] { subject.removeCandidateStaging(candidate, {b, "NOT A DIGEST"}); }), "malformedManifest");
  EXPECT_EQ(subject.stagingEntries(candidate).size(), 2u) << "a malformed digest removes nothing";
  // Removes every staging entry of this candidate and leaves the other candidate's.
  subject.removeCandidateStaging(candidate, {});
  EXPECT_EQ(subject.stagingEntries(candidate), std::vector<std::string>{});
  EXPECT_EQ(subject.stagingEntries(otherCandidate).size(), 1u);

  // Removing a digest takes both its bare name and its ".litertlm" name, but not ".bin" or another
  // candidate's staging entry.
  subject.removeArtifact(kDigest);
  EXPECT_EQ(names(), (std::vector{Store::stagingName(kDigest, otherCandidate), kDigest + ".bin"}));

  files_.clearEvents();
  subject.removeArtifact(b);
  // Nothing under b's names is left, yet the folder is still flushed.
  EXPECT_EQ(files_.trace(folder_->blobs), std::vector<std::string>{"fsync ."}) << "flushed even when nothing matched";
}

// Several blobs go in ascending digest order whatever order they are given in, so which
// remain after a failure is always the same.
TEST_F(LocalModelManagedArtifactStoreTest, SeveralBlobsAreRemovedInSortedOrderUpToTheFirstFailure) {
  const std::string a(64, '1'), b(64, '2'), c(64, '3');
  // The orders include a duplicate of b and three different arrangements; in each, a goes first, b
  // fails, and c is never reached.
  for (const auto& order : {std::vector{c, b, a, b}, std::vector{a, b, c}, std::vector{b, c, a}}) {
    writeFile(blob(a), "a", 0600);
    // b is readable by others, which is what makes its removal fail.
    writeFile(blob(b), "b", 0644);
    writeFile(blob(c), "c", 0600);
    EXPECT_EQ(thrownBy([&] { store().removeArtifacts(order); }), "unsafePermissions");
    EXPECT_EQ(names(), (std::vector{b, c}));
    fs::remove(blob(b));
    fs::remove(blob(c));
  }
}

// The store over a real managed root: writable with the mutation lease (and then it
// reconciles), read-only without it.
TEST(LocalModelManagedArtifactStoreOfRootTest, AWritableRootReconcilesAndServesAReadOnlyOneOnlyLooks) {
  std::string reason;
  auto scratch = testing::ScratchFolder::on(StorageVolume::ext4, &reason);
  if (!scratch) GTEST_SKIP() << reason;
  const auto appSupport = scratch->path() / "MURMUREL";
  fs::create_directory(appSupport);
  fs::permissions(appSupport, fs::perms::owner_all);
  const auto root = appSupport / "LocalModelsV1";
  // The file is made in the scratch folder on the same volume and renamed into the blob folder, so
  // the quarantine's numbers match it.
  const auto leaveQuarantine = [&] {
    writeFile(scratch->path() / "removed", "removed", 0600);
    struct stat status {};
    EXPECT_EQ(::lstat((scratch->path() / "removed").c_str(), &status), 0);
    const auto name = Store::removalQuarantineName(status.st_dev, status.st_ino, status.st_size, Uuid::random());
    fs::rename(scratch->path() / "removed", root / "blobs" / name);
    return name;
  };

  const std::string bytes = patternBytes(5000);
  const auto pin = pinOf(bytes, LocalModelArtifactKind::textPolish);
  writeFile(scratch->path() / "model.bin", bytes, 0600);
  LiveOperation live;
  {
    // The writable storage is opened before the quarantine is left, so only the store's
    // construction can remove it.
    const auto storage = LocalModelManagedStorage::open(appSupport, nullptr, FileSystem::standard());
    leaveQuarantine();
    const Store store(*storage, root);
    EXPECT_TRUE(store.allowsMutation());
    // The empty folder shows the store reconciled as it was constructed.
    EXPECT_EQ(testing::namesIn(root / "blobs"), std::vector<std::string>{});
    importArtifact(store, store.openExternalSource(scratch->path() / "model.bin"), pin, *live.handle);
    EXPECT_EQ(store.servingURL(pin.sha256, pin.kind), root / "blobs" / (pin.sha256 + ".litertlm"));
  }

  // The writable storage was released at the end of the block above; this quarantine is left for
  // the read-only store to find.
  const std::string leftover = leaveQuarantine();
  const auto storage = LocalModelManagedStorage::openReadOnly(appSupport, FileSystem::standard());
  ASSERT_NE(storage, nullptr);
  const Store store(*storage, root);
  EXPECT_FALSE(store.allowsMutation());
  // A read-only store leaves the quarantine alone and still sees the published blob.
  EXPECT_EQ(testing::namesIn(root / "blobs"), (std::vector<std::string>{leftover, pin.sha256 + ".litertlm"}));
  // Measuring needs no mutation, so it works read-only.
  EXPECT_EQ(store.measure({}, pin, std::nullopt, *live.handle, {})->sha256, pin.sha256);
  EXPECT_EQ(store.servingURL(pin.sha256, pin.kind), root / "blobs" / (pin.sha256 + ".litertlm"));
  EXPECT_EQ(thrownBy([&] { store.removeArtifact(pin.sha256); }), "mutationLeaseUnavailable");
}

}  // namespace
}  // namespace murmurel
