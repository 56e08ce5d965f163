#include "platform/linux/default_permission_checker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/test_support/minimal_x_server.h"
#include "session/test_support/permission_printing.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;

// A Unix socket at `path` that takes connections into its backlog and never says a word
// (`listening`), or one bound but not listening, which refuses them.
class QuietSocket {
 public:
  QuietSocket(const std::string& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          (!listening || ::listen(fd_, 8) == 0);
  }
  ~QuietSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  QuietSocket(const QuietSocket&) = delete;
  QuietSocket& operator=(const QuietSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

DefaultPermissionChecker::Options checkerOn(const std::string& display, const std::string& bus,
                                            milliseconds timeout) {
  DefaultPermissionChecker::Options options;
  options.displayName = display;
  options.sessionBusAddress = bus;
  options.pulseServer = "unix:/nonexistent/murmurel-pulse";
  options.timeout = timeout;
  return options;
}

// A service that took the connection and then said nothing is no refusal, and the check
// gives up on it within its time-out (once for the X server, once for the buses).
TEST(DefaultPermissionChecker, AServiceThatKeepsSilentLeavesTheCheckUndeterminedWithinItsTimeout) {
  testing::TempDir folder;
  const std::string silentBus = (folder.path() / "silent-bus").string();
  QuietSocket quiet(silentBus, true);
  ASSERT_TRUE(quiet.ok());
  struct Case {
    const char* name;
    testing::MinimalXServer::Options server;
    std::string bus;
    std::string reason;
  };
  const Case cases[] = {
      // libxcb's own wait for the input extension's opcode has no bound.
      {"an X server silent from its first request", {2, true, "XInputExtension"}, "", "the X server did not answer"},
      // The input extension answered; the question for XTEST never is: not "lacks XTEST".
      {"an X server silent after the input extension", {2, true, "XTEST"}, "", "the X server did not answer"},
      {"an X server that hangs up after the input extension", {2, true, "XTEST", true}, "",
       "the X server did not answer"},
      {"a session bus that accepts and says nothing", {2, true}, "unix:path=" + silentBus,
       "cannot reach the session bus: no answer in time"},
  };
  const milliseconds timeout(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MinimalXServer server(c.server);
    ASSERT_FALSE(server.display().empty()) << server.failure();
    DefaultPermissionChecker checker(checkerOn(server.display(), c.bus, timeout));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{false, c.reason, true}));
    // Scheduling on a loaded machine adds a little to the two waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * timeout + milliseconds(700));
  }
}

// What the services say, or that nothing is there at all, is an answer.
TEST(DefaultPermissionChecker, WhatTheServicesSayIsADeterminedAnswer) {
  testing::TempDir folder;
  const std::string closedBus = (folder.path() / "closed-bus").string();
  QuietSocket closed(closedBus, false);
  ASSERT_TRUE(closed.ok());
  struct Case {
    const char* name;
    testing::MinimalXServer::Options server;
    bool display;
    std::string bus;
    std::string reason;
  };
  const Case cases[] = {
      {"no display", {2, true}, false, "", "cannot connect to the X display (no DISPLAY)"},
      {"no input extension", {std::nullopt, true}, true, "", "the X server lacks XInput 2.2"},
      {"input extension 2.1", {1, true}, true, "", "the X server lacks XInput 2.2"},
      {"no XTEST", {2, false}, true, "", "the X server lacks XTEST"},
      {"no session bus", {2, true}, true, "", "no session bus"},
      {"no socket at the bus address", {2, true}, true,
       "unix:path=" + (folder.path() / "nobody").string(), "cannot reach the session bus: No such file or directory"},
      {"nobody listening at the bus address", {2, true}, true, "unix:path=" + closedBus,
       "cannot reach the session bus: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MinimalXServer server(c.server);
    ASSERT_FALSE(server.display().empty()) << server.failure();
    DefaultPermissionChecker checker(checkerOn(c.display ? server.display() : "", c.bus, milliseconds(5000)));
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{false, c.reason, false}));
  }
}

}  // namespace
}  // namespace murmurel
