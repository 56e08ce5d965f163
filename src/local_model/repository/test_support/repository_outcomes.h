#pragma once

// What the repository's tests compare: the text of what a call threw, and a volume
// whose free space the test sets.

#include <sys/statfs.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "base/cancellation.h"
#include "local_model/repository/local_model_artifact_candidates.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "testing/forwarding_file_system.h"

namespace murmurel::testing {

// What an error is, as text.
inline std::string describeRepositoryError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalModelArtifactRepositoryException& error) {
    return std::string(toString(error.error()));
  } catch (const LocalModelManagedStorageError& error) {
    return error.description();
  } catch (const CancellationError&) {
    return "CancellationError";
  } catch (const LocalModelInsufficientDiskException& error) {
    return "insufficientDisk(" + std::to_string(error.error().requiredBytes) + ", " +
           std::to_string(error.error().availableBytes) + ")";
  } catch (const LocalModelCommittedWithLeftoversException& error) {
    return "committed, then " + describeRepositoryError(error.cause());
  } catch (const std::exception& error) {
    return std::string("unexpected: ") + error.what();
  }
}

// The outcome of a call as the text of what it threw, or "ok".
template <typename Call>
std::string thrownBy(Call call) {
  try {
    call();
    return "ok";
  } catch (...) {
    return describeRepositoryError(std::current_exception());
  }
}

// A volume with exactly the free bytes the test names.
class VolumeWithFreeBytes final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  int fstatfs(int fd, struct statfs* info) override {
    const int result = ForwardingFileSystem::fstatfs(fd, info);
    if (result == 0) {
      info->f_bavail = static_cast<decltype(info->f_bavail)>(freeBytes);
      info->f_frsize = 1;
      info->f_bsize = 1;
    }
    return result;
  }
  std::int64_t freeBytes = std::numeric_limits<std::int64_t>::max() / 2;
};

}  // namespace murmurel::testing
