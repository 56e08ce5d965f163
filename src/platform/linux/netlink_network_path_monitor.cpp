/*
 * Turns the kernel's rtnetlink link and route notifications into an online/offline boolean,
 * reported only when it changes. start() opens two routing sockets into a shared Listener. One is
 * non-blocking and subscribed to link, IPv4-route and IPv6-route groups. The other is blocking and
 * sends dump requests. The reactor's watch callback owns that Listener. On each readiness onReady
 * drains the subscribed socket, then readSnapshot dumps links and routes. readDump feeds each
 * datagram to parseRouteNetlinkMessages, which dispatches to readLink and readRoute, and
 * satisfied() turns the snapshot into the answer.
 */
#include "platform/linux/netlink_network_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/file_system.h"

namespace murmurel {
namespace {

// Keeps only unicast default routes (prefix length zero) of the main table. It collects their
// output interfaces locally first, because RTA_TABLE may come after RTA_OIF. For example, table
// 1000 arrives as RT_TABLE_UNSPEC in the one-byte rtm_table and as 1000 in RTA_TABLE, so it is
// dropped.
void readRoute(const nlmsghdr* header, RouteNetlinkSnapshot& snapshot) {
  // A body shorter than rtmsg is skipped, not treated as a failure.
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  unsigned table = route->rtm_table;
  std::vector<int> interfaces;
  // RTA_OK and RTA_NEXT shrink this count as they go, so no attribute is read past the message's
  // own length.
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
      // Each next hop's header must fit in what is left of the attribute's payload.
      while (offset + sizeof(rtnexthop) <= size) {
        rtnexthop hop;
        std::memcpy(&hop, bytes + offset, sizeof hop);
        // A hop shorter than its header, or one running past the attribute, ends the list; hops
        // already read are kept.
        if (hop.rtnh_len < sizeof(rtnexthop) || offset + hop.rtnh_len > size) break;
        interfaces.push_back(hop.rtnh_ifindex);
        // Hops start on RTNH_ALIGN boundaries; with two 8-byte hops the offsets are 0 and 8, and
        // the loop stops at 16.
        offset += RTNH_ALIGN(hop.rtnh_len);
      }
    }
  }
  // The table is known only after every attribute has been read.
  if (table != RT_TABLE_MAIN) return;
  snapshot.defaultRouteInterfaces.insert(snapshot.defaultRouteInterfaces.end(), interfaces.begin(), interfaces.end());
}

// Later messages for an index overwrite earlier flags; RTM_DELLINK removes the index, so a route
// over it no longer counts.
void readLink(const nlmsghdr* header, RouteNetlinkSnapshot& snapshot) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  if (header->nlmsg_type == RTM_DELLINK) {
    snapshot.linkFlags.erase(link->ifi_index);
  } else {
    snapshot.linkFlags[link->ifi_index] = link->ifi_flags;
  }
}

// AF_UNSPEC asks for every family, so a single route dump carries IPv4 and IPv6. A zeroed
// sockaddr_nl with pid 0 addresses the kernel.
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
  // Aligned for nlmsghdr so the parser can read it in place.
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The kernel answers a dump at once; a silent socket for this long is broken.
    if (::poll(&ready, 1, 5000) <= 0) return false;
    // With MSG_TRUNC, recv returns the datagram's full length even when it did not fit; the next
    // check then rejects a cut datagram.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (static_cast<std::size_t>(n) > sizeof buffer) return false;
    // A dump spans several datagrams; the snapshot accumulates across them until NLMSG_DONE.
    const RouteNetlinkParse result =
        parseRouteNetlinkMessages(std::string_view(buffer, static_cast<std::size_t>(n)), snapshot);
    if (result == RouteNetlinkParse::failed) return false;
    if (result == RouteNetlinkParse::done) return true;
  }
}

// Reads the links and routes through `fd`, a socket of the monitor's namespace kept
// for these reads.
std::optional<RouteNetlinkSnapshot> readSnapshot(int fd, std::uint32_t& sequence) {
  // Whatever an earlier read left unread (it gave up half-way) is no part of this one.
  char stale[4096];
  while (::recv(fd, stale, sizeof stale, MSG_DONTWAIT) > 0 || errno == EINTR) {
  }
  RouteNetlinkSnapshot snapshot;
  // Links first, then routes, both into one snapshot. Each request takes the next sequence number.
  // A failure in either gives nullopt.
  if (!sendDumpRequest(fd, RTM_GETLINK, ++sequence) || !readDump(fd, snapshot)) return std::nullopt;
  if (!sendDumpRequest(fd, RTM_GETROUTE, ++sequence) || !readDump(fd, snapshot)) return std::nullopt;
  return snapshot;
}

// What the watch reads with; it goes with the watch.
struct Listener {
  // Subscribed to the change groups and non-blocking, so onReady can drain it until EAGAIN.
  UniqueFd events;
  // Blocking, used only for dumps; readDump bounds each wait with poll.
  UniqueFd queries;
  std::uint32_t sequence = 0;
  // True until the first onReady, which start() forces through trigger.
  bool firstRead = true;
  // Empty until the first successful read, so that read is always reported.
  std::optional<bool> reported;
  NetworkPathMonitor::Handler handler;

  // Runs on the reactor's thread.
  void onReady() {
    // Drain the batch; an overrun (ENOBUFS) lost notifications, and the fresh read
    // below covers them. The first read needs no notification.
    bool changed = std::exchange(firstRead, false);
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(events.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      // Data, or an ENOBUFS overrun, means something changed; n == 0 or EAGAIN ends the drain.
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (!changed) return;
    // If the snapshot fails, nothing is reported and `reported` keeps its value; the next
    // notification tries again.
    if (const auto snapshot = readSnapshot(queries.get(), sequence)) {
      const bool satisfied = snapshot->satisfied();
      // An empty optional differs from both true and false, so the first snapshot always calls the
      // handler.
      if (reported != satisfied) {
        reported = satisfied;
        handler(satisfied);
      }
    }
  }
};

}  // namespace

// Needs a known interface with both IFF_UP and IFF_RUNNING set and IFF_LOOPBACK clear. Flags of
// IFF_UP alone give false, and so do an index missing from linkFlags or an empty route list.
bool RouteNetlinkSnapshot::satisfied() const {
  return std::any_of(defaultRouteInterfaces.begin(), defaultRouteInterfaces.end(), [&](int index) {
    const auto found = linkFlags.find(index);
    if (found == linkFlags.end()) return false;
    const unsigned flags = found->second;
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
  });
}

RouteNetlinkParse parseRouteNetlinkMessages(std::string_view buffer, RouteNetlinkSnapshot& snapshot) {
  // For an unaligned buffer, the bytes are copied into nlmsghdr storage, which is aligned, and the
  // copy is parsed once more. For example, 100 bytes with a 16-byte header need 100/16+1 = 7
  // elements, which is 112 bytes.
  if (reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(nlmsghdr) != 0) {
    std::vector<nlmsghdr> aligned(buffer.size() / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), buffer.data(), buffer.size());
    return parseRouteNetlinkMessages(std::string_view(reinterpret_cast<const char*>(aligned.data()), buffer.size()),
                                     snapshot);
  }
  // The NLMSG macros count in int; the cap keeps the conversion in range.
  int remaining = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
  // NLMSG_OK checks that the header fits and that its length lies between the header size and what
  // remains, before anything is read.
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    switch (header->nlmsg_type) {
      case NLMSG_DONE:
      // An error message also ends the dump as done, with whatever was read so far.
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

// A second start while started does nothing. If a socket or the bind fails, the method returns
// with no watch and the local Listener is freed, so no report ever comes.
void NetlinkNetworkPathMonitor::start(Handler handler) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  auto listener = std::make_shared<Listener>();
  listener->handler = std::move(handler);
  listener->events = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  listener->queries = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (listener->events.get() < 0 || listener->queries.get() < 0) return;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(listener->events.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) return;
  // Subscribed before the first read, so no change between the two is missed.
  const int events = listener->events.get();
  // The callback holds the Listener by shared_ptr and asks for POLLIN again each time, so the
  // watch stays until unwatched.
  watch_ = reactor_.watch(events, {POLLIN, {}}, [listener](short) -> std::optional<FdReactor::Interest> {
    listener->onReady();
    return FdReactor::Interest{POLLIN, {}};
  });
  // Runs the callback once without waiting for readiness, which gives the initial report.
  reactor_.trigger(watch_);
}

// Resetting watch_ to 0 means a repeated cancel never passes the old id again.
void NetlinkNetworkPathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  // The sockets close with the watch's callback.
  reactor_.unwatch(std::exchange(watch_, 0));
  started_ = false;
}

}  // namespace murmurel
