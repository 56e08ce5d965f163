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
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;

enum class Failure { missing, unsafePath, permissionDenied, inputOutput };

struct WalkFailure {
  Failure failure;
};

// Whether a vanished name means the file is missing (first look) or was moved from
// under us (the second walk, after the file was seen).
enum class Phase { observation, verification };

[[noreturn]] void failWalk(Failure failure) { throw WalkFailure{failure}; }

Failure classify(int error, Phase phase) {
  switch (error) {
    case ENOENT:
      return phase == Phase::observation ? Failure::missing : Failure::unsafePath;
    case EPERM:
    case EACCES:
      return Failure::permissionDenied;
    case ENOTDIR:
    case ELOOP:
      return Failure::unsafePath;
    default:
      return Failure::inputOutput;
  }
}

struct Metadata {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::uint64_t linkCount = 0;
  std::uint32_t mode = 0;
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  static Metadata of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::uint64_t>(status.st_nlink),
            status.st_mode,
            status.st_uid,
            status.st_gid,
            status.st_mtim.tv_sec,
            status.st_mtim.tv_nsec,
            status.st_ctim.tv_sec,
            status.st_ctim.tv_nsec};
  }
  bool isDirectory() const { return S_ISDIR(mode); }
  bool isSingleLinkFile() const { return S_ISREG(mode) && linkCount == 1; }

  bool operator==(const Metadata&) const = default;
};

// A folder on the way is still the same folder when it is the same inode with the same
// type, owner and permissions. Its times, size and link count move whenever anyone adds
// or removes an entry in it (a shell saving its history in the home folder, another
// program's file in /tmp) and say nothing about the path to the model file, which every
// walk proves entry by entry.
bool sameFolder(const Metadata& a, const Metadata& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.user == b.user && a.group == b.group;
}

bool sameFolders(const std::vector<Metadata>& a, const std::vector<Metadata>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameFolder);
}

Metadata descriptorMetadata(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) failWalk(Failure::inputOutput);
  return Metadata::of(status);
}

Metadata namedMetadata(int directory, const std::string& name, Phase phase) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) failWalk(classify(errno, phase));
  return Metadata::of(status);
}

// The home folder and everything below it must be the effective user's and writable by
// nobody else, or another account could swap a model file under us.
void requireTrusted(const Metadata& metadata) {
  if (metadata.user != ::geteuid() || (metadata.mode & (S_IWGRP | S_IWOTH)) != 0) failWalk(Failure::unsafePath);
}

struct OpenedArtifact {
  std::vector<Metadata> directories;
  UniqueFd file;
  Metadata fileMetadata;
};

class Walker {
 public:
  Walker(const LocalModelLegacyArtifactSetMeasurer& measurer, const LocalModelLegacyArtifactSetMeasurer::Hooks& hooks,
         std::stop_token token, const LocalModelArtifactSetMeasurementRequest& request)
      : measurer_(measurer), hooks_(hooks), token_(std::move(token)), request_(request) {}

  // The request's operation must still be the current one.
  void validateOperation() const {
    throwIfCancelled(token_);
    const auto& operation = request_.operation;
    const auto& fence = request_.generationFence;
    if (!operation || !fence || !(request_.generation == fence->generation()) ||
        !(request_.generation == operation->generation()) || !operation->isActive()) {
      throw CancellationError();
    }
  }

  std::vector<std::string> homeComponents() const {
    const auto& home = measurer_.homeDirectory();
    std::vector<std::string> components;
    for (const auto& part : home) components.push_back(part.string());
    if (components.size() < 2 || components.front() != "/") failWalk(Failure::unsafePath);
    components.erase(components.begin());
    for (const auto& component : components) {
      if (component.empty() || component == "." || component == ".." || component == "/") failWalk(Failure::unsafePath);
    }
    return components;
  }

  OpenedArtifact open(Kind kind, Phase phase) const {
    const auto home = homeComponents();
    const auto& relative = LocalModelLegacyArtifactSetMeasurer::relativeComponents(kind);
    std::vector<std::string> directories = home;
    directories.insert(directories.end(), relative.begin(), relative.end() - 1);
    const std::string& leaf = relative.back();
    constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    OpenedArtifact opened;
    UniqueFd current(::open("/", kDirectoryFlags));
    if (current.get() < 0) failWalk(classify(errno, Phase::observation));
    opened.directories.push_back(descriptorMetadata(current.get()));
    for (std::size_t index = 0; index < directories.size(); ++index) {
      validateOperation();
      const Metadata named = namedMetadata(current.get(), directories[index], phase);
      if (!named.isDirectory()) failWalk(Failure::unsafePath);
      UniqueFd next(::openat(current.get(), directories[index].c_str(), kDirectoryFlags));
      if (next.get() < 0) failWalk(classify(errno, Phase::verification));
      const Metadata metadata = descriptorMetadata(next.get());
      if (!metadata.isDirectory() || !sameFolder(metadata, named)) failWalk(Failure::unsafePath);
      // The folders above the home folder (such as /home) belong to the system.
      if (index + 1 >= home.size()) requireTrusted(metadata);
      opened.directories.push_back(metadata);
      current = std::move(next);
    }

    validateOperation();
    const Metadata named = namedMetadata(current.get(), leaf, phase);
    if (!named.isSingleLinkFile()) failWalk(Failure::unsafePath);
    if (hooks_.afterLeafObservation) hooks_.afterLeafObservation(kind);
    validateOperation();
    // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
    UniqueFd file(::openat(current.get(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) failWalk(classify(errno, Phase::verification));
    const Metadata metadata = descriptorMetadata(file.get());
    if (!metadata.isSingleLinkFile() || !(metadata == named)) failWalk(Failure::unsafePath);
    requireTrusted(metadata);
    opened.file = std::move(file);
    opened.fileMetadata = metadata;
    return opened;
  }

  std::string fullSHA256(int fd, Kind kind) const {
    std::vector<std::uint8_t> buffer(measurer_.chunkSize());
    Sha256 digest;
    for (int chunks = 0;;) {
      validateOperation();
      ssize_t count = 0;
      do {
        count = ::read(fd, buffer.data(), buffer.size());
      } while (count < 0 && errno == EINTR);
      if (count < 0) failWalk(Failure::inputOutput);
      if (count == 0) break;
      digest.update({buffer.data(), static_cast<std::size_t>(count)});
      ++chunks;
      if (hooks_.afterReadChunk) hooks_.afterReadChunk(kind, chunks);
      validateOperation();
    }
    const auto bytes = digest.finish();
    return toLowerHex(bytes);
  }

  LocalModelArtifactFileIdentity measureInFull(Kind kind) const {
    const OpenedArtifact first = open(kind, Phase::observation);
    const std::string sha256 = fullSHA256(first.file.get(), kind);
    // Size, modification and change time must not have moved while the bytes were read.
    if (!(descriptorMetadata(first.file.get()) == first.fileMetadata)) failWalk(Failure::unsafePath);
    validateOperation();
    if (hooks_.afterDigest) hooks_.afterDigest(kind);
    validateOperation();
    const OpenedArtifact second = open(kind, Phase::verification);
    if (!sameFolders(second.directories, first.directories) || !(second.fileMetadata == first.fileMetadata)) {
      failWalk(Failure::unsafePath);
    }
    validateOperation();
    const Metadata& metadata = first.fileMetadata;
    return {metadata.device, metadata.inode,          metadata.byteCount,
            sha256,          metadata.changedSeconds, metadata.changedNanoseconds};
  }

  // The prior identity when the file is provably the one it describes, else nothing.
  std::optional<LocalModelArtifactFileIdentity> reusableIdentity(Kind kind) const {
    const auto& prior = request_.priorVerifiedArtifactSet;
    if (!prior || prior->location != LocalModelArtifactSetLocation::legacy()) return std::nullopt;
    const auto entry = prior->artifacts.find(kind);
    if (entry == prior->artifacts.end()) return std::nullopt;
    const auto& identity = entry->second;
    if (identity.changeTimeSeconds == 0 && identity.changeTimeNanoseconds == 0) return std::nullopt;
    const OpenedArtifact opened = open(kind, Phase::observation);
    const Metadata& metadata = opened.fileMetadata;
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

LocalModelLegacyArtifactSetMeasurer::LocalModelLegacyArtifactSetMeasurer(std::filesystem::path homeDirectory,
                                                                         std::size_t chunkSize, Hooks hooks)
    : homeDirectory_(std::move(homeDirectory)), chunkSize_(chunkSize == 0 ? 1 : chunkSize), hooks_(std::move(hooks)) {}

const std::vector<std::string>& LocalModelLegacyArtifactSetMeasurer::relativeComponents(LocalModelArtifactKind kind) {
  // The application-support folder of those versions is the XDG default below the home.
  static const std::vector<std::string> speech = {".local", "share", "MURMUREL", "Models",
                                                  "ggml-large-v3-turbo-q5_0.bin"};
  static const std::vector<std::string> vad = {".local", "share", "MURMUREL", "Models", "ggml-silero-v5.1.2.bin"};
  static const std::vector<std::string> polish = {".litert-lm", "models", "gemma4-e2b-litert", "model.litertlm"};
  switch (kind) {
    case Kind::speechRecognition:
      return speech;
    case Kind::voiceActivityDetection:
      return vad;
    case Kind::textPolish:
      break;
  }
  return polish;
}

std::filesystem::path LocalModelLegacyArtifactSetMeasurer::legacyURL(const std::filesystem::path& homeDirectory,
                                                                     LocalModelArtifactKind kind) {
  std::filesystem::path url = homeDirectory;
  for (const auto& component : relativeComponents(kind)) url /= component;
  return url;
}

LocalModelArtifactSetMeasurement LocalModelLegacyArtifactSetMeasurer::measure(
    std::stop_token token, const LocalModelArtifactSetMeasurementRequest& request) {
  const Walker walker(*this, hooks_, std::move(token), request);
  walker.validateOperation();
  LocalModelArtifactSetMeasurement measurement{LocalModelArtifactSetLocation::legacy(), {}, std::nullopt};
  for (const auto& artifact : request.catalog.artifacts) {
    walker.validateOperation();
    try {
      auto identity = walker.reusableIdentity(artifact.kind);
      if (!identity) identity = walker.measureInFull(artifact.kind);
      measurement.artifacts[artifact.kind] = LocalModelArtifactMeasurement::present(*identity);
    } catch (const WalkFailure& failure) {
      switch (failure.failure) {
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
  walker.validateOperation();
  return measurement;
}

}  // namespace murmurel
