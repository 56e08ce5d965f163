#pragma once

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "diagnostics/network_path_monitor.h"
#include "platform/linux/fd_reactor.h"

namespace murmurel {

// What the kernel's routing tables say about reaching the network.
struct RouteNetlinkSnapshot {
  std::map<int, unsigned> linkFlags;        // interface index -> IFF_* flags
  std::vector<int> defaultRouteInterfaces;  // output interfaces of main-table default routes

  // Satisfied while a link that is up and running, and not the loopback, carries a
  // default route (IPv4 or IPv6).
  bool satisfied() const;
};

enum class RouteNetlinkParse { more, done, failed };

// Adds the links and default routes of one buffer of rtnetlink messages to the
// snapshot. Every length is checked against the buffer; a malformed message ends the
// parse as failed. `done` once the dump's end or an error message was read.
RouteNetlinkParse parseRouteNetlinkMessages(std::string_view buffer, RouteNetlinkSnapshot& snapshot);

// The network monitor on Linux: listens to rtnetlink's link and route notifications
// and, after each batch of them, reads the links and routes again and reports when the
// answer changed. When netlink cannot be opened it never reports, so the machine counts
// as online.
//
// The sockets are opened by start(), in the network namespace of the thread that calls
// it, and read on `reactor`'s thread, where the handler runs.
class NetlinkNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  // `reactor` must outlive the monitor.
  explicit NetlinkNetworkPathMonitor(FdReactor& reactor) : reactor_(reactor) {}
  ~NetlinkNetworkPathMonitor() override;

  void start(Handler handler) override;
  void cancel() override;

 private:
  FdReactor& reactor_;
  // Held across start and cancel, the end of the watch included: the reactor never
  // takes it, and the handler must not call back into the monitor.
  std::mutex mutex_;
  FdReactor::WatchId watch_ = 0;
  bool started_ = false;
};

}  // namespace murmurel
