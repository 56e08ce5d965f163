/*
 * Measures each catalog artifact at its older location. A prior verified identity is reused when
 * the file still has the same device, inode, size and change time. Otherwise the file is reached
 * by a link-free walk, hashed in full, and walked again, and the two walks must agree. Walker
 * holds the request and, before nearly every step, checks for cancellation and that the operation
 * and its fence still belong to the request's generation. A missing file becomes a missing
 * measurement. Any other walk failure ends the whole measurement with a blocked error.
 */
#include "local_model/repository/local_model_legacy_artifact_set_measurer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/file_system.h"
#include "base/sha256.h"
#include "local_model/repository/local_model_legacy_artifact_trust_policy.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;
using Failure = LegacyArtifactMeasurementFailure;
using Phase = LegacyArtifactMeasurementPhase;
using Policy = LocalModelLegacyArtifactTrustPolicy;

[[noreturn]] void failWalk(Failure failure) { throwLegacyArtifactFailure(failure); }

// A folder on the way is still the same folder when it is the same inode with the same
// type, owner and permissions. Its times, size and link count move whenever anyone adds
// or removes an entry in it (a shell saving its history in the home folder, another
// program's file in /tmp) and say nothing about the path to the model file, which every
// walk proves entry by entry.
bool sameFolderMetadata(const LegacyArtifactMetadata& a, const LegacyArtifactMetadata& b) {
  // Only device, inode, mode, owner and group are compared; times, size and link count are left
  // out on purpose.
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.user == b.user && a.group == b.group;
}

// One folder of a walk with what the trust policy saw of it.
struct LegacyArtifactTrustedIdentity {
  LegacyArtifactMetadata metadata;
  LegacyArtifactACLSnapshot accessControl;
};

bool sameFolders(const std::vector<LegacyArtifactTrustedIdentity>& a,
                 const std::vector<LegacyArtifactTrustedIdentity>& b) {
  // The two-range form of std::equal also fails when the walks saw a different number of folders.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LegacyArtifactTrustedIdentity& x,
                                                               const LegacyArtifactTrustedIdentity& y) {
    return sameFolderMetadata(x.metadata, y.metadata) && x.accessControl == y.accessControl;
  });
}

LegacyArtifactMetadata descriptorMetadata(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) failWalk(Failure::inputOutput);
  return LegacyArtifactMetadata::of(status);
}

LegacyArtifactMetadata namedMetadata(int directory, const std::string& name, Phase phase) {
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW makes a link at the name report as a link, so the directory and file
  // checks that follow reject it.
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    failWalk(classifyLegacyWalkError(errno, phase));
  }
  return LegacyArtifactMetadata::of(status);
}

bool isSingleLinkFile(const LegacyArtifactMetadata& metadata) {
  // A file with a second hard link is refused as well as anything that is not a regular file.
  return metadata.isRegularFile() && metadata.linkCount == 1;
}

// What one walk opened: the folders from the anchor down, the open file, its status and
// what the trust policy saw of it.
struct LegacyOpenedArtifact {
  std::vector<LegacyArtifactTrustedIdentity> directories;
  UniqueFd file;
  LegacyArtifactMetadata fileMetadata;
  LegacyArtifactACLSnapshot fileAccessControl;
};

class Walker {
 public:
  Walker(const LocalModelLegacyArtifactSetMeasurer& measurer, const LocalModelLegacyArtifactSetMeasurer::Hooks& hooks,
         std::stop_token token, const LocalModelArtifactSetMeasurementRequest& request)
      : measurer_(measurer), hooks_(hooks), token_(std::move(token)), request_(request) {}

  // The request's operation must still be the current one.
  void validateOperation() const {
    // Cancellation is checked first. A missing operation or fence, a generation that differs from
    // either of them, or an inactive operation then also end the walk as a cancellation rather
    // than a failure.
    throwIfCancelled(token_);
    const auto& operation = request_.operation;
    const auto& fence = request_.generationFence;
    if (!operation || !fence || !(request_.generation == fence->generation()) ||
        !(request_.generation == operation->generation()) || !operation->isActive()) {
      throw CancellationError();
    }
  }

  LegacyOpenedArtifact openArtifact(Kind kind, Phase phase) const {
    const auto route = legacyArtifactRoute(measurer_.folders(), kind);
    constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    LegacyOpenedArtifact opened;
    validateOperation();
    // The anchor is opened once by its path: a home folder reached through a link is the
    // user's own arrangement. Everything below it is opened without following one.
    UniqueFd current(::open(route.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only this open follows links. Its errno is classified under the caller's phase.
    if (current.get() < 0) failWalk(classifyLegacyWalkError(errno, phase));
    const LegacyArtifactMetadata anchor = descriptorMetadata(current.get());
    if (!anchor.isDirectory()) failWalk(Failure::unsafePath);
    opened.directories.push_back({anchor, Policy::inspect(current.get(), anchor)});
    for (const auto& name : route.folders) {
      validateOperation();
      // Each folder is first examined by name, then opened with O_NOFOLLOW, then examined again
      // through the descriptor. A link fails the first check, and an entry swapped between the two
      // steps fails the comparison.
      const LegacyArtifactMetadata named = namedMetadata(current.get(), name, phase);
      if (!named.isDirectory()) failWalk(Failure::unsafePath);
      UniqueFd next(::openat(current.get(), name.c_str(), kDirectoryFlags));
      // The name was just seen, so open errors here are classified under the verification phase
      // whatever phase the walk is in.
      if (next.get() < 0) failWalk(classifyLegacyWalkError(errno, Phase::verification));
      const LegacyArtifactMetadata metadata = descriptorMetadata(next.get());
      if (!metadata.isDirectory() || !sameFolderMetadata(metadata, named)) failWalk(Failure::unsafePath);
      opened.directories.push_back({metadata, Policy::inspect(next.get(), metadata)});
      // The descriptor of the folder above is replaced by the one just opened.
      current = std::move(next);
    }

    validateOperation();
    const LegacyArtifactMetadata named = namedMetadata(current.get(), route.leaf, phase);
    // The leaf must be a single-link regular file before it is opened, so a FIFO or a link is
    // refused before any open.
    if (!isSingleLinkFile(named)) failWalk(Failure::unsafePath);
    // Runs between seeing the leaf by name and opening it, the window the comparison below guards.
    if (hooks_.afterLeafObservation) hooks_.afterLeafObservation(kind);
    validateOperation();
    // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
    UniqueFd file(::openat(current.get(), route.leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) failWalk(classifyLegacyWalkError(errno, Phase::verification));
    const LegacyArtifactMetadata metadata = descriptorMetadata(file.get());
    // The opened file's status must equal what was seen by name, so a file swapped in between is
    // refused.
    if (!isSingleLinkFile(metadata) || !(metadata == named)) failWalk(Failure::unsafePath);
    opened.fileAccessControl = Policy::inspect(file.get(), metadata);
    opened.file = std::move(file);
    opened.fileMetadata = metadata;
    return opened;
  }

  std::string fullSHA256(int fd, Kind kind) const {
    // The constructor keeps the chunk size at least 1.
    std::vector<std::uint8_t> buffer(measurer_.chunkSize());
    Sha256 digest;
    for (int chunks = 0;;) {
      validateOperation();
      ssize_t count = 0;
      // Reads interrupted by a signal are retried. Other read errors become inputOutput, and a
      // zero count means end of file.
      do {
        count = ::read(fd, buffer.data(), buffer.size());
      } while (count < 0 && errno == EINTR);
      if (count < 0) failWalk(Failure::inputOutput);
      if (count == 0) break;
      digest.update({buffer.data(), static_cast<std::size_t>(count)});
      ++chunks;
      // Chunks are counted from 1, so the hook's first call gets 1.
      if (hooks_.afterReadChunk) hooks_.afterReadChunk(kind, chunks);
      validateOperation();
    }
    const auto bytes = digest.finish();
    return toLowerHex(bytes);
  }

  LocalModelArtifactFileIdentity measureInFull(Kind kind) const {
    // The first walk runs in the observation phase and the second in verification, so their errors
    // are classified differently.
    const LegacyOpenedArtifact first = openArtifact(kind, Phase::observation);
    const std::string sha256 = fullSHA256(first.file.get(), kind);
    // Size, modification and change time must not have moved while the bytes were read,
    // nor the file's ACL.
    const LegacyArtifactMetadata afterHashing = descriptorMetadata(first.file.get());
    if (!(afterHashing == first.fileMetadata)) failWalk(Failure::unsafePath);
    if (!(Policy::inspect(first.file.get(), afterHashing) == first.fileAccessControl)) failWalk(Failure::unsafePath);
    validateOperation();
    if (hooks_.afterDigest) hooks_.afterDigest(kind);
    validateOperation();
    // The second walk must find the same folders, each with the same ACL, and the same file status
    // and ACL. A file or folder replaced during hashing makes the measurement fail rather than
    // pass.
    const LegacyOpenedArtifact second = openArtifact(kind, Phase::verification);
    if (!sameFolders(second.directories, first.directories) || !(second.fileMetadata == first.fileMetadata) ||
        !(second.fileAccessControl == first.fileAccessControl)) {
      failWalk(Failure::unsafePath);
    }
    validateOperation();
    // The identity uses the first walk's status, which the checks above have shown equal to the
    // state after hashing.
    const LegacyArtifactMetadata& metadata = first.fileMetadata;
    return {metadata.device, metadata.inode,          metadata.byteCount,
            sha256,          metadata.changedSeconds, metadata.changedNanoseconds};
  }

  // The prior identity when the file is provably the one it describes, else nothing.
  std::optional<LocalModelArtifactFileIdentity> reusableIdentity(Kind kind) const {
    const auto& prior = request_.priorVerifiedArtifactSet;
    // Only a prior set measured at the older location can be reused.
    if (!prior || prior->location != LocalModelArtifactSetLocation::legacy()) return std::nullopt;
    const auto entry = prior->artifacts.find(kind);
    if (entry == prior->artifacts.end()) return std::nullopt;
    const auto& identity = entry->second;
    // An identity with a zero change time is never reused and is measured in full instead.
    if (identity.changeTimeSeconds == 0 && identity.changeTimeNanoseconds == 0) return std::nullopt;
    // Reuse still walks once, so every link and folder check applies. Only the hashing is skipped,
    // and the digest comes from the prior identity.
    const LegacyOpenedArtifact opened = openArtifact(kind, Phase::observation);
    const LegacyArtifactMetadata& metadata = opened.fileMetadata;
    // The change time moves on every write to the file, so matching it together with device, inode
    // and size stands in for rehashing.
    if (metadata.device == identity.device && metadata.inode == identity.inode &&
        metadata.byteCount == identity.byteCount && metadata.changedSeconds == identity.changeTimeSeconds &&
        metadata.changedNanoseconds == identity.changeTimeNanoseconds) {
      return identity;
    }
    return std::nullopt;
  }

 private:
  const LocalModelLegacyArtifactSetMeasurer& measurer_;
  const LocalModelLegacyArtifactSetMeasurer::Hooks& hooks_;
  std::stop_token token_;
  const LocalModelArtifactSetMeasurementRequest& request_;
};

[[noreturn]] void throwBlocked(LocalModelFailureReason reason) {
  throw LocalModelOperationException(LocalModelOperationError::blocked(reason));
}

}  // namespace

LocalModelLegacyArtifactSetMeasurer::LocalModelLegacyArtifactSetMeasurer(LocalModelLegacyFolders folders,
                                                                         std::size_t chunkSize, Hooks hooks)
    : folders_(std::move(folders)), chunkSize_(chunkSize == 0 ? 1 : chunkSize), hooks_(std::move(hooks)) {}

LocalModelLegacyArtifactSetMeasurer::LocalModelLegacyArtifactSetMeasurer(const std::filesystem::path& homeDirectory,
                                                                         std::size_t chunkSize, Hooks hooks)
    : LocalModelLegacyArtifactSetMeasurer(LocalModelLegacyFolders::standard(homeDirectory), chunkSize,
                                          std::move(hooks)) {}

std::filesystem::path LocalModelLegacyArtifactSetMeasurer::legacyURL(const std::filesystem::path& homeDirectory,
                                                                     LocalModelArtifactKind kind) {
  // Uses the standard folders, so the data folder is taken to be below this home.
  return legacyArtifactURL(LocalModelLegacyFolders::standard(homeDirectory), kind);
}

LocalModelArtifactSetMeasurement LocalModelLegacyArtifactSetMeasurer::measure(
    std::stop_token token, const LocalModelArtifactSetMeasurementRequest& request) {
  const Walker walker(*this, hooks_, std::move(token), request);
  walker.validateOperation();
  LocalModelArtifactSetMeasurement measurement{LocalModelArtifactSetLocation::legacy(), {}, std::nullopt};
  for (const auto& artifact : request.catalog.artifacts) {
    walker.validateOperation();
    try {
      // Reuse is tried first. Both it and the full measurement throw walk failures into the same
      // handler.
      auto identity = walker.reusableIdentity(artifact.kind);
      if (!identity) identity = walker.measureInFull(artifact.kind);
      measurement.artifacts[artifact.kind] = LocalModelArtifactMeasurement::present(*identity);
    } catch (const LegacyArtifactMeasurementException& failure) {
      switch (failure.failure()) {
        // Only a missing file lets the loop continue. Each other failure throws and ends the
        // measurement for all kinds; cancellation and other exceptions pass through untouched.
        case Failure::missing:
          measurement.artifacts[artifact.kind] = LocalModelArtifactMeasurement::missing();
          continue;
        case Failure::unsafePath:
          throwBlocked(LocalModelFailureReason::trustVerificationFailed);
        case Failure::permissionDenied:
          throwBlocked(LocalModelFailureReason::permissionDenied);
        case Failure::inputOutput:
          throwBlocked(LocalModelFailureReason::unexpectedAdapterFailure);
      }
    }
  }
  // A measurement that finished after its operation stopped being current is not returned.
  walker.validateOperation();
  return measurement;
}

}  // namespace murmurel
