#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_repository_types.h"

namespace murmurel::testing {

// "Downloads" bytes chosen by the test into a file without a name in `folder`, as the
// downloader hands over what it fetched, and reports progress against the pin's size.
class FakePinnedArtifactDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  LocalModelOwnedDownloadedFile download(std::stop_token, const LocalModelPinnedArtifact& artifact,
                                         const Progress& progress) override {
    requested.push_back(artifact);
    std::string content = bytes;
    if (!queued.empty()) {
      content = queued.front();
      queued.pop_front();
    }
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "O_TMPFILE in " + folder.string());
    LocalModelStorageOwnedDescriptor descriptor(FileSystem::standard(), fd);
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
      if (count <= 0) throw std::system_error(errno, std::generic_category(), "write");
      written += static_cast<std::size_t>(count);
      if (progress) {
        progress({std::min(static_cast<std::int64_t>(written), artifact.byteCount), artifact.byteCount});
      }
    }
    return LocalModelOwnedDownloadedFile(std::move(descriptor));
  }

  std::filesystem::path folder;
  std::string bytes;
  // The content of the next downloads, one each, before `bytes` again.
  std::deque<std::string> queued;
  std::vector<LocalModelPinnedArtifact> requested;
};

}  // namespace murmurel::testing
