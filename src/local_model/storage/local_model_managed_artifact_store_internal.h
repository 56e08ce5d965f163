#pragma once

// Steps shared by the parts of the blob store.

#include <fcntl.h>
#include <sys/stat.h>

#include <stop_token>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel::local_model_artifact_store {

inline constexpr std::string_view kRemovalQuarantinePrefix = ".deleting-v2-";
inline constexpr std::string_view kPredecessorQuarantinePrefix = ".deleting-";

inline constexpr int kFolderOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK: opening a FIFO left under one of our names must fail its type check, not
// wait for a writer. It changes nothing for regular files.
inline constexpr int kEntryOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
inline constexpr int kStagedCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Exactly 64 characters 0-9 a-f.
bool isLowerHexDigest(std::string_view text);
std::string lowerCaseUuid(const Uuid& uuid);
// Text that equals its own lower case and the lower-cased canonical form of the UUID it
// parses as.
bool isCanonicalLowerCaseUuid(std::string_view text);

// Device, inode, size and change time of the status, with the digest.
LocalModelArtifactFileIdentity identityOf(const struct stat& status, std::string digest);
// Same file, same size, same modification and change time: nothing wrote to it between
// the two statuses.
bool sameContentStatus(const struct stat& before, const struct stat& after);

// CancellationError once the token is stopped or the handle is no longer live.
void requireLive(const std::stop_token& token, const LocalModelOperationHandle& operation);

}  // namespace murmurel::local_model_artifact_store
