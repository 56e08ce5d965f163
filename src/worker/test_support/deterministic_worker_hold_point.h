#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.h"
#include "worker/worker_test_support.h"

namespace murmurel::testing {

// Where the deterministic worker's speech engine stops for a request whose session id
// is sessionId(): it tells its process id through one FIFO and waits on the other until
// the test lets go. One never released ends with its worker.
class HoldPoint {
 public:
  HoldPoint() {
    EXPECT_EQ(::mkfifo((dir_.path() / "held").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((dir_.path() / "release").c_str(), 0600), 0);
  }

  std::string sessionId() const { return "hold:" + dir_.path().string(); }

  // The worker's process id once its engine holds the request, or -1.
  pid_t waitUntilHeld() {
    const int fd = ::open((dir_.path() / "held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string text;
    // The writer's open pairs with ours; its close ends the text.
    while (true) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) break;
      char buffer[32];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 && !text.empty()) break;
    }
    ::close(fd);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  // Lets the held engine go on.
  void release() {
    int fd = -1;
    // The engine opens its end right after it announced itself.
    EXPECT_TRUE(worker_testing::eventually([&] {
      fd = ::open((dir_.path() / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }));
    if (fd >= 0) ::close(fd);
  }

 private:
  TempDir dir_;
};

}  // namespace murmurel::testing
