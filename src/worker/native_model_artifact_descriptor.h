#pragma once

// The model files of an accepted configuration, opened by the worker itself and checked
// against the identities the application measured when it verified them. Engines are
// pointed at "/dev/fd/N" paths of these descriptors, so they read exactly the checked
// files even if the configured paths change later. The polish model keeps its path;
// its binding to the open file is checked around the polish engine's load.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "worker/worker_configuration_acceptance.h"

namespace murmurel {

class FileSystem;

// Why a descriptor's path no longer names its open file.
enum class NativeModelArtifactBindingFailure {
  pathUnavailable,        // the path cannot be examined (gone, or reached through a link)
  pathNotRegularFile,     // a symbolic link included
  pathOwnerMismatch,      // not owned by the effective user
  pathLinkCountMismatch,  // a hard-link count other than 1
  pathIdentityChanged,    // device, inode, size or change time differ
};

std::string_view toString(NativeModelArtifactBindingFailure failure);

// One open model file; owns its descriptor (read-only, close-on-exec) and closes it
// when destroyed. Every call goes through the file system it was opened with.
class NativeModelArtifactDescriptor {
 public:
  // Opens `path` without following a symbolic link in any component and checks, in
  // this order: regular file, owned by the effective user, exactly one link, device,
  // inode, size, change time seconds and nanoseconds. Throws NativeRuntimeException
  // (invalidPayload) on any failure, with nothing left open. The content is never read:
  // the digest is the application's, and the change time moves with every change of
  // content, links or owner.
  NativeModelArtifactDescriptor(FileSystem& fileSystem, std::string path, const NativeModelArtifactIdentity& expected);
  // The same for a file the allowlist located: opened from its allowed folder (through
  // the folder's file system), following no symbolic link beneath it. `path` is the
  // path as configured.
  NativeModelArtifactDescriptor(WorkerModelPathLocation location, std::string path,
                                const NativeModelArtifactIdentity& expected);
  ~NativeModelArtifactDescriptor();
  NativeModelArtifactDescriptor(const NativeModelArtifactDescriptor&) = delete;
  NativeModelArtifactDescriptor& operator=(const NativeModelArtifactDescriptor&) = delete;

  int rawValue() const { return rawValue_; }
  const NativeModelArtifactIdentity& identity() const { return identity_; }
  const std::string& sourcePath() const { return sourcePath_; }

  // Whether `sourcePath` still names the open file, examined without following links
  // (beneath its allowed folder, for a located file).
  std::optional<NativeModelArtifactBindingFailure> sourcePathBindingFailure() const;

 private:
  void openAndCheck(int fd, const NativeModelArtifactIdentity& expected);

  FileSystem* fileSystem_ = nullptr;  // set before anything is opened
  int rawValue_ = -1;
  NativeModelArtifactIdentity identity_;
  std::string sourcePath_;
  std::optional<WorkerModelPathLocation> location_;
};

// The three open files of one configuration.
class NativeModelArtifactDescriptorSet {
 public:
  NativeModelArtifactDescriptorSet(std::shared_ptr<const NativeModelArtifactDescriptor> speechRecognition,
                                   std::shared_ptr<const NativeModelArtifactDescriptor> voiceActivityDetection,
                                   std::shared_ptr<const NativeModelArtifactDescriptor> textPolish);

  // Opens speech, voice activity, then polish, each from the allowed folder the
  // allowlist locates it in. Throws invalidPayload on the first failure (a path the
  // allowlist does not name included, or a configuration without identities); files
  // opened before it are closed.
  static std::shared_ptr<const NativeModelArtifactDescriptorSet> open(
      const NativeModelRuntimeConfiguration& configuration, const WorkerModelPathAllowlist& allowlist);

  const NativeModelArtifactDescriptor& speechRecognition() const { return *speechRecognition_; }
  const NativeModelArtifactDescriptor& voiceActivityDetection() const { return *voiceActivityDetection_; }
  const NativeModelArtifactDescriptor& textPolish() const { return *textPolish_; }

  NativeModelArtifactIdentitySet identities() const;

  // The configuration for the engines: speech and voice activity by "/dev/fd/N" paths of
  // the open descriptors, polish by its configured path, the identities of the open
  // files; every other field copied.
  NativeModelRuntimeConfiguration runtimeConfiguration(const NativeModelRuntimeConfiguration& from) const;

 private:
  std::shared_ptr<const NativeModelArtifactDescriptor> speechRecognition_;
  std::shared_ptr<const NativeModelArtifactDescriptor> voiceActivityDetection_;
  std::shared_ptr<const NativeModelArtifactDescriptor> textPolish_;
};

}  // namespace murmurel
