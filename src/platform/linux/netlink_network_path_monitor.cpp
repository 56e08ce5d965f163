#include "platform/linux/netlink_network_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file_system.h"

namespace murmurel {
namespace {

void readRoute(const nlmsghdr* header, RouteNetlinkSnapshot& snapshot) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  unsigned table = route->rtm_table;
  std::vector<int> interfaces;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == RTA_TABLE && size >= sizeof(std::uint32_t)) {
      std::uint32_t value;
      std::memcpy(&value, RTA_DATA(attribute), sizeof value);
      table = value;
    } else if (attribute->rta_type == RTA_OIF && size >= sizeof(int)) {
      int value;
      std::memcpy(&value, RTA_DATA(attribute), sizeof value);
      interfaces.push_back(value);
    } else if (attribute->rta_type == RTA_MULTIPATH) {
      // A list of next hops, each with its own output interface.
      const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(attribute));
      std::size_t offset = 0;
      while (offset + sizeof(rtnexthop) <= size) {
        rtnexthop hop;
        std::memcpy(&hop, bytes + offset, sizeof hop);
        if (hop.rtnh_len < sizeof(rtnexthop) || offset + hop.rtnh_len > size) break;
        interfaces.push_back(hop.rtnh_ifindex);
        offset += RTNH_ALIGN(hop.rtnh_len);
      }
    }
  }
  if (table != RT_TABLE_MAIN) return;
  snapshot.defaultRouteInterfaces.insert(snapshot.defaultRouteInterfaces.end(), interfaces.begin(), interfaces.end());
}

void readLink(const nlmsghdr* header, RouteNetlinkSnapshot& snapshot) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  if (header->nlmsg_type == RTM_DELLINK) {
    snapshot.linkFlags.erase(link->ifi_index);
  } else {
    snapshot.linkFlags[link->ifi_index] = link->ifi_flags;
  }
}

bool sendDumpRequest(int fd, std::uint16_t type, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    rtgenmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.message.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// Reads one whole dump; false on any failure.
bool readDump(int fd, RouteNetlinkSnapshot& snapshot) {
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The kernel answers a dump at once; a silent socket for this long is broken.
    if (::poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (static_cast<std::size_t>(n) > sizeof buffer) return false;
    const RouteNetlinkParse result =
        parseRouteNetlinkMessages(std::string_view(buffer, static_cast<std::size_t>(n)), snapshot);
    if (result == RouteNetlinkParse::failed) return false;
    if (result == RouteNetlinkParse::done) return true;
  }
}

std::optional<RouteNetlinkSnapshot> readSnapshot() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::nullopt;
  RouteNetlinkSnapshot snapshot;
  if (!sendDumpRequest(fd.get(), RTM_GETLINK, 1) || !readDump(fd.get(), snapshot)) return std::nullopt;
  if (!sendDumpRequest(fd.get(), RTM_GETROUTE, 2) || !readDump(fd.get(), snapshot)) return std::nullopt;
  return snapshot;
}

}  // namespace

bool RouteNetlinkSnapshot::satisfied() const {
  return std::any_of(defaultRouteInterfaces.begin(), defaultRouteInterfaces.end(), [&](int index) {
    const auto found = linkFlags.find(index);
    if (found == linkFlags.end()) return false;
    const unsigned flags = found->second;
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
  });
}

RouteNetlinkParse parseRouteNetlinkMessages(std::string_view buffer, RouteNetlinkSnapshot& snapshot) {
  if (reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(nlmsghdr) != 0) {
    std::vector<nlmsghdr> aligned(buffer.size() / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), buffer.data(), buffer.size());
    return parseRouteNetlinkMessages(std::string_view(reinterpret_cast<const char*>(aligned.data()), buffer.size()),
                                     snapshot);
  }
  int remaining = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    switch (header->nlmsg_type) {
      case NLMSG_DONE:
      case NLMSG_ERROR:
        return RouteNetlinkParse::done;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        readLink(header, snapshot);
        break;
      case RTM_NEWROUTE:
        readRoute(header, snapshot);
        break;
      default:
        break;
    }
  }
  // Trailing bytes too short for a message are malformed.
  return remaining == 0 ? RouteNetlinkParse::more : RouteNetlinkParse::failed;
}

NetlinkNetworkPathMonitor::~NetlinkNetworkPathMonitor() { cancel(); }

void NetlinkNetworkPathMonitor::start(Handler handler) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || wakeFd_ >= 0) return;
  const int events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (events < 0) return;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (::bind(events, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0 || wake < 0) {
    ::close(events);
    if (wake >= 0) ::close(wake);
    return;
  }
  wakeFd_ = wake;
  thread_ = std::thread([events, wake, handler = std::move(handler)] {
    UniqueFd eventsOwner(events);
    std::optional<bool> reported;
    // Subscribed before the first read, so no change between the two is missed.
    for (bool changed = true;;) {
      if (changed) {
        if (const auto snapshot = readSnapshot()) {
          const bool satisfied = snapshot->satisfied();
          if (reported != satisfied) {
            reported = satisfied;
            handler(satisfied);
          }
        }
      }
      pollfd ready[2] = {{events, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents != 0) return;
      // Drain the batch; an overrun (ENOBUFS) lost notifications, and the fresh read
      // below covers them.
      changed = false;
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::recv(events, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
  });
}

void NetlinkNetworkPathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

}  // namespace murmurel
