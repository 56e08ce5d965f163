#pragma once

// A downloader whose downloads a test can hold open, or let stall until they are
// cancelled, before it serves the bytes of another downloader.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/cancellation.h"
#include "local_model/repository/local_model_artifact_repository_types.h"

namespace murmurel::testing {

class GatedModelDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  explicit GatedModelDownloader(std::shared_ptr<LocalModelPinnedArtifactDownloading> inner)
      : inner_(std::move(inner)) {}

  LocalModelOwnedDownloadedFile download(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                         const Progress& progress) override {
    {
      std::unique_lock lock(mutex_);
      ++started_[artifact.kind];
      changed_.notify_all();
      // A held download waits for the test; a stalled one for its cancellation only.
      const bool released = changed_.wait(lock, token, [&] {
        return !held_.contains(artifact.kind) && !stalled_.contains(artifact.kind);
      });
      if (!released) throw CancellationError{};
    }
    return inner_->download(std::move(token), artifact, progress);
  }

  void hold(LocalModelArtifactKind kind) {
    std::lock_guard lock(mutex_);
    held_.insert(kind);
  }
  void release(LocalModelArtifactKind kind) {
    std::lock_guard lock(mutex_);
    held_.erase(kind);
    changed_.notify_all();
  }
  // Every download of `kind` from now on waits until it is cancelled.
  void stall(LocalModelArtifactKind kind) {
    std::lock_guard lock(mutex_);
    stalled_.insert(kind);
  }
  void unstall(LocalModelArtifactKind kind) {
    std::lock_guard lock(mutex_);
    stalled_.erase(kind);
    changed_.notify_all();
  }

  // Waits (at most 20 s of real time) until `count` downloads of `kind` began.
  [[nodiscard]] bool waitForStart(LocalModelArtifactKind kind, int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_[kind] >= count; });
  }

 private:
  const std::shared_ptr<LocalModelPinnedArtifactDownloading> inner_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<LocalModelArtifactKind, int> started_;
  std::set<LocalModelArtifactKind> held_;
  std::set<LocalModelArtifactKind> stalled_;
};

}  // namespace murmurel::testing
