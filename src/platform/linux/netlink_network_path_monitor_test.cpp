/*
 * Tests the netlink parser and satisfied() on byte buffers built by hand. MessageBuilder writes
 * headers, bodies and attributes with the kernel's padding. One test walks the route and link
 * filters with a known outcome. Another cuts or corrupts a buffer to check that a malformed
 * message fails the parse. A parameterized table pins down which link flags and route lists count
 * as online.
 */
#include "platform/linux/netlink_network_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

// Builds rtnetlink messages the way the kernel lays them out.
class MessageBuilder {
 public:
  // RTM_DELLINK can be passed as `type` to build a deletion.
  void link(int index, unsigned flags, std::uint16_t type = RTM_NEWLINK) {
    ifinfomsg body{};
    body.ifi_index = index;
    body.ifi_flags = flags;
    append(type, &body, sizeof body, {});
  }

  // A route with an output interface, or with several next hops when `hops` is given.
  void route(std::uint8_t destinationLength, std::uint32_t table, int outputInterface,
             const std::vector<int>& hops = {}, std::uint8_t type = RTN_UNICAST) {
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = destinationLength;
    // rtm_table holds only one byte. Larger tables are written as RT_TABLE_UNSPEC, and the full
    // number goes only in RTA_TABLE, which the parser prefers.
    body.rtm_table = static_cast<std::uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
    body.rtm_type = type;
    std::string attributes = attribute(RTA_TABLE, &table, sizeof table);
    if (hops.empty()) {
      attributes += attribute(RTA_OIF, &outputInterface, sizeof outputInterface);
    } else {
      std::string list;
      for (const int hop : hops) {
        rtnexthop next{};
        // Each hop carries just its header, so hops follow one another every sizeof(rtnexthop)
        // bytes.
        next.rtnh_len = sizeof next;
        next.rtnh_ifindex = hop;
        list.append(reinterpret_cast<const char*>(&next), sizeof next);
      }
      attributes += attribute(RTA_MULTIPATH, list.data(), list.size());
    }
    append(RTM_NEWROUTE, &body, sizeof body, attributes);
  }

  void done() { append(NLMSG_DONE, nullptr, 0, {}); }

  const std::string& bytes() const { return bytes_; }

 private:
  static std::string attribute(std::uint16_t type, const void* data, std::size_t size) {
    // RTA_SPACE pads the attribute to RTA_ALIGNTO, while rta_len records the unpadded RTA_LENGTH,
    // as the kernel does.
    std::string text(RTA_SPACE(size), '\0');
    rtattr header{static_cast<std::uint16_t>(RTA_LENGTH(size)), type};
    std::memcpy(text.data(), &header, sizeof header);
    std::memcpy(text.data() + RTA_LENGTH(0), data, size);
    return text;
  }

  void append(std::uint16_t type, const void* body, std::size_t size, const std::string& attributes) {
    // The body is padded to NLMSG_ALIGN before the attributes. nlmsg_len excludes the trailing
    // pad, but the appended bytes include it, so the next message starts aligned.
    const std::size_t payload = NLMSG_ALIGN(size) + attributes.size();
    std::string message(NLMSG_SPACE(payload), '\0');
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(payload);
    header.nlmsg_type = type;
    std::memcpy(message.data(), &header, sizeof header);
    if (size > 0) std::memcpy(message.data() + NLMSG_LENGTH(0), body, size);
    std::memcpy(message.data() + NLMSG_LENGTH(0) + NLMSG_ALIGN(size), attributes.data(), attributes.size());
    bytes_ += message;
  }

  std::string bytes_;
};

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// Link 4 is added then deleted, so it is absent. The route in table 1000, the /24 route and the
// unreachable route are filtered out. The multipath route adds 3 and 5, which gives {2, 3, 5},
// with 5 kept even though no link 5 exists.
TEST(RouteNetlinkParseTest, ReadsLinksAndMainTableDefaultRoutes) {
  MessageBuilder messages;
  messages.link(1, kUpRunning | IFF_LOOPBACK);
  messages.link(2, kUpRunning);
  messages.link(3, IFF_UP);
  messages.link(4, kUpRunning);
  messages.link(4, 0, RTM_DELLINK);
  messages.route(0, RT_TABLE_MAIN, 2);
  messages.route(0, 1000, 3);          // another table: policy routing, not the main path
  messages.route(24, RT_TABLE_MAIN, 3);  // not a default route
  messages.route(0, RT_TABLE_MAIN, 3, {}, RTN_UNREACHABLE);
  messages.route(0, RT_TABLE_MAIN, 0, {3, 5});
  messages.done();

  RouteNetlinkSnapshot snapshot;
  // The final NLMSG_DONE makes the result `done` rather than `more`.
  EXPECT_EQ(parseRouteNetlinkMessages(messages.bytes(), snapshot), RouteNetlinkParse::done);
  EXPECT_EQ(snapshot.linkFlags, (std::map<int, unsigned>{{1, kUpRunning | IFF_LOOPBACK}, {2, kUpRunning}, {3, IFF_UP}}));
  EXPECT_EQ(snapshot.defaultRouteInterfaces, (std::vector<int>{2, 3, 5}));
}

TEST(RouteNetlinkParseTest, MalformedMessagesFailTheParse) {
  MessageBuilder messages;
  messages.link(2, kUpRunning);
  messages.route(0, RT_TABLE_MAIN, 2);
  const std::string& bytes = messages.bytes();
  RouteNetlinkSnapshot snapshot;
  // With no NLMSG_DONE, two whole messages leave nothing over, so the parser asks for more.
  EXPECT_EQ(parseRouteNetlinkMessages(bytes, snapshot), RouteNetlinkParse::more);

  RouteNetlinkSnapshot cut;
  // Dropping three bytes makes the route's nlmsg_len exceed what is left, so NLMSG_OK stops with
  // bytes remaining.
  EXPECT_EQ(parseRouteNetlinkMessages(std::string_view(bytes).substr(0, bytes.size() - 3), cut),
            RouteNetlinkParse::failed);

  std::string lying = bytes;
  const std::uint32_t huge = 1u << 30;
  // The first header now claims 2^30 bytes, which NLMSG_OK rejects before any message is read;
  // hence the empty map below.
  std::memcpy(lying.data(), &huge, sizeof huge);
  RouteNetlinkSnapshot claimed;
  EXPECT_EQ(parseRouteNetlinkMessages(lying, claimed), RouteNetlinkParse::failed);
  EXPECT_TRUE(claimed.linkFlags.empty());
}

struct PathCase {
  const char* name;
  std::map<int, unsigned> links;
  std::vector<int> defaults;
  bool satisfied;
};

class RouteNetlinkSatisfiedTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RouteNetlinkSatisfiedTest, NeedsARunningNonLoopbackLinkWithADefaultRoute) {
  // Aggregate order is linkFlags, then defaultRouteInterfaces.
  RouteNetlinkSnapshot snapshot{GetParam().links, GetParam().defaults};
  EXPECT_EQ(snapshot.satisfied(), GetParam().satisfied);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteNetlinkSatisfiedTest,
    ::testing::Values(PathCase{"noDefaultRoute", {{2, kUpRunning}}, {}, false},
                      PathCase{"defaultOverRunningLink", {{2, kUpRunning}}, {2}, true},
                      PathCase{"defaultOverLoopback", {{1, kUpRunning | IFF_LOOPBACK}}, {1}, false},
                      PathCase{"linkUpWithoutCarrier", {{2, IFF_UP}}, {2}, false},
                      PathCase{"linkDown", {{2, IFF_RUNNING}}, {2}, false},
                      PathCase{"unknownInterface", {{2, kUpRunning}}, {7}, false},
                      PathCase{"oneOfSeveral", {{2, IFF_UP}, {3, kUpRunning}}, {2, 3}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmurel
