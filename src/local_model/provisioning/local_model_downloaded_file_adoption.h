#pragma once

// Takes a freshly downloaded model file over by descriptor and removes its last name, so
// that nothing else can reach its bytes by path.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_repository_types.h"

namespace murmurel {

// Points between the steps of an adoption where a test may act (swap the file, plant a
// name). Production passes none.
struct LocalModelDownloadedFileAdoptionHooks {
  std::function<void()> afterParentOpened;
  std::function<void()> beforeQuarantineRename;
};

// The start of the hidden name a file is moved to while it is adopted; a UUID in lower
// case follows.
inline constexpr std::string_view kAdoptedDownloadNamePrefix = ".murmurel-download-";

// Adopts the regular file at `file` (absolute): its folder must belong to the effective
// user and grant nothing to group or others; the file must be a plain file of the
// effective user with one link. The file is opened read-only, moved aside under a hidden
// name of its folder (".murmurel-download-<uuid>", never replacing anything), checked to
// be the file opened, and unlinked; the folder is flushed. Nothing follows a symbolic
// link, and every check after the open is made on descriptors.
//
// Every refusal and failure throws LocalModelArtifactRepositoryException(unsafeArtifact).
// A failure before the move leaves the file untouched; one after it puts the file back
// under its name when it can, where the caller's clean-up removes it.
LocalModelOwnedDownloadedFile adoptLocalModelDownloadedFile(FileSystem& fileSystem, const std::filesystem::path& file,
                                                            const LocalModelDownloadedFileAdoptionHooks& hooks = {});

}  // namespace murmurel
