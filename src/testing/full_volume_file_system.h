#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>

#include "testing/forwarding_file_system.h"

namespace murmurel::testing {

// A volume that fills up: once `room` bytes have been written, a write takes only what
// still fits and answers that count, as a full disk does, and the write after it fails
// with ENOSPC. With no room set it has all the room of the volume beneath. Truncation
// can be made to fail as well, to stand for a file that cannot be cut back.
class FullVolumeFileSystem final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  void setRoom(std::optional<std::size_t> room) {
    std::lock_guard lock(mutex_);
    room_ = room;
  }
  void failTruncation(bool fail) {
    std::lock_guard lock(mutex_);
    failTruncation_ = fail;
  }

  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    std::lock_guard lock(mutex_);
    if (!room_) return ForwardingFileSystem::write(fd, bytes, size);
    if (*room_ == 0 && size > 0) return -ENOSPC;
    const ssize_t written = ForwardingFileSystem::write(fd, bytes, std::min(size, *room_));
    if (written > 0) *room_ -= static_cast<std::size_t>(written);
    return written;
  }
  int ftruncate(int fd, off_t length) override {
    {
      std::lock_guard lock(mutex_);
      if (failTruncation_) return -EIO;
    }
    return ForwardingFileSystem::ftruncate(fd, length);
  }

 private:
  std::mutex mutex_;
  std::optional<std::size_t> room_;
  bool failTruncation_ = false;
};

}  // namespace murmurel::testing
