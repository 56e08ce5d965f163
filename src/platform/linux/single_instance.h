#pragma once

// One running application per user: the first start holds an exclusive lock on a file
// in the runtime folder and listens on a Unix socket beside it; a later start finds
// the lock held, asks the running instance through the socket to show its window, and
// ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/environment_variables.h"

namespace murmurel {

class SingleInstance {
 public:
  static constexpr const char* kLockFileName = "murmurel.lock";
  static constexpr const char* kSocketFileName = "murmurel.sock";

  // $XDG_RUNTIME_DIR/murmurel when the runtime folder is set and absolute in
  // `variables`, else /tmp/murmurel-<uid>.
  static std::filesystem::path defaultFolder(const EnvironmentVariables& variables);

  struct Acquired;
  // Becomes the one instance: makes `folder` (0700; an existing one must be a folder of
  // this user that nobody else may write), takes the lock and listens. nullptr when
  // another instance holds the lock. Throws std::system_error when the folder, the lock
  // or the socket cannot be had.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& folder);

  // Asks the instance holding the lock in `folder` to show itself; false when nobody
  // listens there.
  static bool notifyRunningInstance(const std::filesystem::path& folder);

  // Unlinks the socket and lets the lock go.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Readable when another start knocked. Non-blocking, closed on exec.
  int listenFd() const { return listenFd_; }
  // Takes every waiting knock; returns how many there were.
  int takeRequests();

 private:
  SingleInstance(int lockFd, int listenFd, std::filesystem::path socketPath)
      : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {}

  int lockFd_;
  int listenFd_;
  std::filesystem::path socketPath_;
};

}  // namespace murmurel
