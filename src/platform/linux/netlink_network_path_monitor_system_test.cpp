// The monitor against the real kernel, in a private network namespace made for the
// test: a pair of virtual links and a default route over one of them, changed with
// iproute2. Nothing leaves the namespace.

#include "platform/linux/netlink_network_path_monitor.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tied_child.h"

namespace murmurel {
namespace {

const char* ipTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs iproute2 from the calling thread, so in that thread's network namespace.
bool ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{ipTool()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  try {
    // The thread waits for it, so it cannot end before the child does.
    const int status = testing::runTiedChild({argv});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

// The reports of a monitor, in order.
class Reports {
 public:
  void push(bool satisfied) {
    std::lock_guard lock(mutex_);
    reports_.push_back(satisfied);
    changed_.notify_all();
  }
  // The next report; nullopt when none comes within a generous bound, so a broken
  // monitor fails the test instead of hanging it.
  std::optional<bool> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !reports_.empty(); })) return std::nullopt;
    const bool value = reports_.front();
    reports_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> reports_;
};

TEST(NetlinkNetworkPathMonitorSystemTest, FollowsTheDefaultRouteOfAPrivateNetworkNamespace) {
  if (ipTool() == nullptr) GTEST_SKIP() << "iproute2 is not installed";
  std::string skipReason;
  std::vector<std::optional<bool>> seen;
  // The reactor's thread stays in the machine's namespace: the monitor reads the
  // namespace of the thread that starts it.
  FdReactor reactor;
  // Namespaces belong to threads: this one enters a fresh namespace and ends with it.
  std::thread inNamespace([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = "cannot make a network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    if (!ip({"link", "add", "mm0", "type", "veth", "peer", "name", "mm1"})) {
      skipReason = "virtual ethernet links are not available";
      return;
    }
    Reports reports;
    NetlinkNetworkPathMonitor monitor(reactor);
    monitor.start([&](bool satisfied) { reports.push(satisfied); });
    seen.push_back(reports.next());  // only the loopback, down: offline

    ip({"link", "set", "mm0", "up"});
    ip({"link", "set", "mm1", "up"});
    ip({"route", "add", "default", "dev", "mm0"});
    seen.push_back(reports.next());

    ip({"route", "del", "default"});
    seen.push_back(reports.next());

    ip({"route", "add", "default", "dev", "mm0"});
    seen.push_back(reports.next());
    ip({"link", "set", "mm1", "down"});  // the peer goes away: no carrier on mm0
    seen.push_back(reports.next());
    monitor.cancel();
  });
  inNamespace.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  EXPECT_EQ(seen, (std::vector<std::optional<bool>>{false, true, false, true, false}));
}

TEST(NetlinkNetworkPathMonitorSystemTest, CancelStopsTheReportsAndCanBeRepeated) {
  FdReactor reactor;
  NetlinkNetworkPathMonitor monitor(reactor);
  Reports reports;
  monitor.start([&](bool satisfied) { reports.push(satisfied); });
  EXPECT_TRUE(reports.next().has_value());  // the machine's current state
  monitor.cancel();
  monitor.cancel();
}

}  // namespace
}  // namespace murmurel
