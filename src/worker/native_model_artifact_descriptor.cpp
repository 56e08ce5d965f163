/*
 * Opens the worker's model files and holds them open as descriptors pinned to the identity the
 * runtime expects: device, inode, size and change time. A descriptor is opened by path or beneath
 * an allowlisted folder. It is kept only if it is a regular file owned by the effective user, has
 * one link, and matches the expected identity; any failure throws invalidPayload. The set opens
 * the speech, voice activity and polish files together and rewrites a runtime configuration so
 * that the first two are read through /dev/fd paths of the held descriptors.
 * sourcePathBindingFailure later tells whether the path still names the same file.
 */
#include "worker/native_model_artifact_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_system.h"
#include "base/paths.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/no_follow_path.h"

namespace murmurel {
namespace {

// Every field is compared exactly, change time to the nanosecond, so any metadata change to the
// file, such as chmod, breaks the match.
bool sameIdentity(const struct stat& status, const NativeModelArtifactIdentity& identity) {
  return static_cast<std::uint64_t>(status.st_dev) == identity.device &&
         static_cast<std::uint64_t>(status.st_ino) == identity.inode &&
         static_cast<std::int64_t>(status.st_size) == identity.byteCount &&
         static_cast<std::int64_t>(status.st_ctim.tv_sec) == identity.changeTimeSeconds &&
         static_cast<std::int64_t>(status.st_ctim.tv_nsec) == identity.changeTimeNanoseconds;
}

// Every refusal throws the same invalidPayload error, so a caller cannot tell which check failed.
[[noreturn]] void refuse() { throw NativeRuntimeException(NativeRuntimeError::invalidPayload); }

}  // namespace

// A value outside the enum falls through to path_unavailable.
std::string_view toString(NativeModelArtifactBindingFailure failure) {
  switch (failure) {
    case NativeModelArtifactBindingFailure::pathUnavailable: return "path_unavailable";
    case NativeModelArtifactBindingFailure::pathNotRegularFile: return "path_not_regular_file";
    case NativeModelArtifactBindingFailure::pathOwnerMismatch: return "path_owner_mismatch";
    case NativeModelArtifactBindingFailure::pathLinkCountMismatch: return "path_link_count_mismatch";
    case NativeModelArtifactBindingFailure::pathIdentityChanged: return "path_identity_changed";
  }
  return "path_unavailable";
}

// O_NONBLOCK: a FIFO planted at the path must not hang the worker in open(); the type
// check refuses it. It changes nothing for a regular file.
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

// location_ stays empty here, so sourcePathBindingFailure re-checks this path through
// no_follow::lstat on the same file system.
NativeModelArtifactDescriptor::NativeModelArtifactDescriptor(FileSystem& fileSystem, std::string path,
                                                             const NativeModelArtifactIdentity& expected)
    : fileSystem_(&fileSystem), sourcePath_(std::move(path)) {
  openAndCheck(no_follow::open(fileSystem, sourcePath_, kOpenFlags), expected);
}

NativeModelArtifactDescriptor::NativeModelArtifactDescriptor(WorkerModelPathLocation location, std::string path,
                                                             const NativeModelArtifactIdentity& expected)
    : sourcePath_(std::move(path)), location_(std::move(location)) {
  // A location without a folder is refused before anything is opened.
  if (!location_->folder) refuse();
  // The folder's file system then serves fstat and close for this descriptor.
  fileSystem_ = &location_->folder->fileSystem();
  openAndCheck(no_follow::openBeneath(*location_->folder, location_->relativePath, kOpenFlags), expected);
}

void NativeModelArtifactDescriptor::openAndCheck(int fd, const NativeModelArtifactIdentity& expected) {
  // A failed open arrives as a negative fd and is refused with nothing to close.
  if (fd < 0) refuse();
  struct stat status {};
  // fstat checks the open fd, not a second lookup of the path, so the checks apply to exactly the
  // file that was opened. One link means no other hard link names it.
  const bool matches = fileSystem_->fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                       status.st_uid == ::geteuid() && status.st_nlink == 1 && sameIdentity(status, expected);
  if (!matches) {
    // A constructor that throws runs no destructor, and rawValue_ is set only after the checks
    // pass, so a refused fd must be closed here.
    fileSystem_->close(fd);
    refuse();
  }
  rawValue_ = fd;
  identity_ = expected;  // equal to the open file's figures; the digest is carried over
}

NativeModelArtifactDescriptor::~NativeModelArtifactDescriptor() {
  if (rawValue_ >= 0) fileSystem_->close(rawValue_);
}

// Re-examines the path rather than the open file and reports the first check that fails, in the
// order openAndCheck made them. nullopt means the path still names the same regular, owned,
// single-link file.
std::optional<NativeModelArtifactBindingFailure> NativeModelArtifactDescriptor::sourcePathBindingFailure() const {
  const std::optional<struct stat> status = location_
                                                ? no_follow::lstatBeneath(*location_->folder, location_->relativePath)
                                                : no_follow::lstat(*fileSystem_, sourcePath_);
  if (!status) return NativeModelArtifactBindingFailure::pathUnavailable;
  if (!S_ISREG(status->st_mode)) return NativeModelArtifactBindingFailure::pathNotRegularFile;
  if (status->st_uid != ::geteuid()) return NativeModelArtifactBindingFailure::pathOwnerMismatch;
  if (status->st_nlink != 1) return NativeModelArtifactBindingFailure::pathLinkCountMismatch;
  if (!sameIdentity(*status, identity_)) return NativeModelArtifactBindingFailure::pathIdentityChanged;
  return std::nullopt;
}

NativeModelArtifactDescriptorSet::NativeModelArtifactDescriptorSet(
    std::shared_ptr<const NativeModelArtifactDescriptor> speechRecognition,
    std::shared_ptr<const NativeModelArtifactDescriptor> voiceActivityDetection,
    std::shared_ptr<const NativeModelArtifactDescriptor> textPolish)
    : speechRecognition_(std::move(speechRecognition)),
      voiceActivityDetection_(std::move(voiceActivityDetection)),
      textPolish_(std::move(textPolish)) {}

std::shared_ptr<const NativeModelArtifactDescriptorSet> NativeModelArtifactDescriptorSet::open(
    const NativeModelRuntimeConfiguration& configuration, const WorkerModelPathAllowlist& allowlist) {
  // Without expected identities there is nothing to pin the files to, so the whole set is refused.
  if (!configuration.artifactIdentities) refuse();
  const NativeModelArtifactIdentitySet& identities = *configuration.artifactIdentities;
  auto openLocated = [&](const std::string& path, const NativeModelArtifactIdentity& expected) {
    // Only absolute paths are looked up. The allowlist must then locate the standardized form, or
    // the path is refused.
    if (path.empty() || path.front() != '/') refuse();
    std::optional<WorkerModelPathLocation> location = allowlist.locate(no_follow::standardized(path));
    if (!location) refuse();
    return std::make_shared<const NativeModelArtifactDescriptor>(std::move(*location), path, expected);
  };
  // Each descriptor is owned from the moment it exists, so a later failure closes the
  // earlier ones on the way out.
  auto speech = openLocated(configuration.speechModelPath, identities.speechRecognition);
  // If this open throws, the speech descriptor is released with its shared_ptr and its fd is
  // closed.
  auto vad = openLocated(configuration.vadModelPath, identities.voiceActivityDetection);
  auto polish = openLocated(configuration.polishModelPath, identities.textPolish);
  return std::make_shared<const NativeModelArtifactDescriptorSet>(std::move(speech), std::move(vad),
                                                                  std::move(polish));
}

// These are the expected identities stored when each file was opened, which matched the open files
// at that time.
NativeModelArtifactIdentitySet NativeModelArtifactDescriptorSet::identities() const {
  return NativeModelArtifactIdentitySet{speechRecognition_->identity(), voiceActivityDetection_->identity(),
                                        textPolish_->identity()};
}

NativeModelRuntimeConfiguration NativeModelArtifactDescriptorSet::runtimeConfiguration(
    const NativeModelRuntimeConfiguration& from) const {
  NativeModelRuntimeConfiguration derived = from;
  // Speech and voice activity are handed on as paths of the held descriptors, "/dev/fd/7" for fd
  // 7, so a reader gets the very file checked here. Polish keeps its source path instead, so its
  // reader gets whatever that path names when it opens it.
  derived.speechModelPath = "/dev/fd/" + std::to_string(speechRecognition_->rawValue());
  derived.vadModelPath = "/dev/fd/" + std::to_string(voiceActivityDetection_->rawValue());
  derived.polishModelPath = textPolish_->sourcePath();
  derived.artifactIdentities = identities();
  return derived;
}

}  // namespace murmurel
