/*
 * Speaks just enough of the X11 wire protocol, little-endian only, for Xlib clients to connect and
 * probe extensions. The constructor picks a display number on an abstract-namespace Unix socket
 * and starts serve on a jthread; serve polls an eventfd, the listener and every client, buffers
 * bytes per client, answers connection setup with a fixed one-screen description, then cuts
 * requests by their length field. QueryExtension, InternAtom, GetProperty, GetInputFocus and two
 * input-extension version queries get replies shaped by Options; listed core requests and any
 * extension opcode get an error, the rest get nothing. The destructor requests stop and writes the
 * eventfd so poll returns.
 */
#include "platform/linux/test_support/minimal_x_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurel::testing {

namespace {

constexpr std::uint8_t kInputExtensionOpcode = 131;
constexpr std::uint8_t kInputExtensionFirstEvent = 66;
constexpr std::uint8_t kInputExtensionFirstError = 129;
constexpr std::uint8_t kXTestOpcode = 132;
constexpr std::uint32_t kRootWindow = 0x100;
constexpr std::uint32_t kRootVisual = 0x21;
constexpr std::uint32_t kColormap = 0x20;
// Cap on one client's unparsed bytes; a client that would pass it is dropped.
constexpr std::size_t kMaxBuffered = 1 << 20;

// Core requests that are answered by a reply; the others are answered by nothing.
const std::set<std::uint8_t> kRepliedRequests = {3,  14, 15, 16, 17, 20, 21, 23, 26, 31,  38,  39,  40,  43,  44,
                                                 47, 48, 49, 50, 52, 73, 83, 84, 85, 86,  87,  91,  92,  97,  98,
                                                 99, 101, 103, 106, 108, 110, 116, 117, 118, 119};

// Appends little-endian integers; text is padded to a 4-byte boundary, as X pads strings.
class Writer {
 public:
  void u8(std::uint8_t value) { bytes.push_back(value); }
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  void text(std::string_view value) {
    bytes.insert(bytes.end(), value.begin(), value.end());
    pad();
  }
  void pad() {
    while (bytes.size() % 4 != 0) u8(0);
  }
  void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
  std::vector<std::uint8_t> bytes;
};

std::uint16_t u16At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // Little-endian; the caller makes sure offset + 1 is in range.
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::vector<std::uint8_t> setupReply() {
  const std::string_view vendor = "murmurel test server";
  // The data block is built first so its size in 4-byte words can go into the header below; every
  // part is padded, so the division is exact.
  Writer data;
  data.u32(1);           // release
  data.u32(0x00200000);  // resource id base
  data.u32(0x001FFFFF);  // resource id mask
  data.u32(0);           // motion buffer
  data.u16(static_cast<std::uint16_t>(vendor.size()));
  data.u16(0xFFFF);  // maximum request length
  data.u8(1);        // screens
  data.u8(1);        // pixmap formats
  data.u8(0);        // image byte order: LSB first
  data.u8(0);        // bitmap bit order
  data.u8(32);
  data.u8(32);
  data.u8(8);    // min keycode
  data.u8(255);  // max keycode
  data.zeros(4);
  // "murmurel test server" is 20 bytes, already a multiple of 4, so no padding follows.
  data.text(vendor);
  // Format: depth 24 at 32 bits per pixel.
  data.u8(24);
  data.u8(32);
  data.u8(32);
  data.zeros(5);
  // Screen.
  data.u32(kRootWindow);
  data.u32(kColormap);
  data.u32(0xFFFFFF);
  data.u32(0);
  data.u32(0);
  data.u16(320);
  data.u16(240);
  data.u16(85);
  data.u16(64);
  data.u16(1);
  data.u16(1);
  data.u32(kRootVisual);
  data.u8(0);   // backing stores: never
  data.u8(0);   // save unders
  data.u8(24);  // root depth
  data.u8(1);   // depths
  // Depth 24 with one TrueColor visual.
  data.u8(24);
  data.u8(0);
  data.u16(1);
  data.zeros(4);
  data.u32(kRootVisual);
  data.u8(4);  // TrueColor
  data.u8(8);
  data.u16(256);
  data.u32(0xFF0000);
  data.u32(0x00FF00);
  data.u32(0x0000FF);
  data.zeros(4);

  Writer reply;
  reply.u8(1);
  reply.u8(0);
  reply.u16(11);
  reply.u16(0);
  reply.u16(static_cast<std::uint16_t>(data.bytes.size() / 4));
  reply.bytes.insert(reply.bytes.end(), data.bytes.begin(), data.bytes.end());
  return reply.bytes;
}

// A 32-byte reply whose bytes 8 onwards are `body`.
std::vector<std::uint8_t> reply(std::uint16_t sequence, std::uint8_t detail, const Writer& body) {
  // The header's length field is 0, so the body must fit in the 24 bytes after the 8-byte header;
  // zeros fill the rest to 32.
  Writer out;
  out.u8(1);
  out.u8(detail);
  out.u16(sequence);
  out.u32(0);
  out.bytes.insert(out.bytes.end(), body.bytes.begin(), body.bytes.end());
  out.zeros(32 - out.bytes.size());
  return out.bytes;
}

std::vector<std::uint8_t> error(std::uint16_t sequence, std::uint8_t major, std::uint8_t minor) {
  // The minor opcode goes at byte 8 and the major at byte 10.
  Writer out;
  out.u8(0);
  out.u8(17);  // BadImplementation
  out.u16(sequence);
  out.u32(0);
  out.u16(minor);
  out.u8(major);
  out.zeros(32 - out.bytes.size());
  return out.bytes;
}

// One connection's parse state. sequence counts every request, wrapping at 16 bits; nextAtom hands
// out numbers from 100 up, a new one per InternAtom even for a name already seen; silent, once
// set, stops all answers.
struct Client {
  int fd = -1;
  bool setUp = false;
  bool silent = false;
  std::uint16_t sequence = 0;
  std::uint32_t nextAtom = 100;
  std::vector<std::uint8_t> input;
};

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a hung-up peer into an error instead of SIGPIPE; an interrupted send is
    // retried.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MinimalXServer::MinimalXServer(Options options) : options_(options) {
  // Xlib looks for ":N" in the abstract namespace first, so no file is needed.
  for (int number = 40000 + ::getpid() % 5000; number < 50000; number += 7) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
      listener_ = fd;
      display_ = ":" + std::to_string(number);
      break;
    }
    ::close(fd);
  }
  // With no number bound, failure_ is set and no thread starts.
  if (listener_ < 0) {
    failure_ = "no free display number for the test server";
    return;
  }
  // Used only to wake the poll at shutdown.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this](std::stop_token token) { serve(token); });
}

MinimalXServer::~MinimalXServer() {
  // Joinable only when a listener was bound and the thread started.
  if (thread_.joinable()) {
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (listener_ >= 0) ::close(listener_);
}

void MinimalXServer::serve(std::stop_token token) {
  std::vector<Client> clients;
  while (!token.stop_requested()) {
    // ready[0] is the eventfd, ready[1] the listener, and the rest follow clients in order, which
    // is why entry i is clients[i - 2]. A client accepted this round is appended after ready was
    // built, so it is first polled next round.
    std::vector<pollfd> ready = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& client : clients) ready.push_back({client.fd, POLLIN, 0});
    if (::poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((ready[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Client client;
        client.fd = fd;
        clients.push_back(std::move(client));
      }
    }
    // Clients are removed only after every ready entry is handled, so indexes into clients stay in
    // line with ready.
    std::set<int> closed;
    for (std::size_t i = 2; i < ready.size(); ++i) {
      if (ready[i].revents == 0) continue;
      Client& client = clients[i - 2];
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
      // Zero bytes means the peer hung up.
      if (n <= 0 || client.input.size() + static_cast<std::size_t>(n) > kMaxBuffered) {
        closed.insert(client.fd);
        continue;
      }
      client.input.insert(client.input.end(), chunk, chunk + n);
      bool alive = true;
      for (;;) {
        std::vector<std::uint8_t>& in = client.input;
        if (!client.setUp) {
          // The setup prefix is 12 bytes; only 'l' byte order is accepted. The lengths at 6 and 8
          // are the authorization name and data, each padded to 4: 18 and 16 give 12 + 20 + 16 =
          // 48 bytes to drop.
          if (in.size() < 12) break;
          if (in[0] != 'l') {
            alive = false;
            break;
          }
          const auto pad = [](std::size_t size) { return (size + 3) / 4 * 4; };
          const std::size_t size = 12 + pad(u16At(in, 6)) + pad(u16At(in, 8));
          if (in.size() < size) break;
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
          client.setUp = true;
          alive = writeAll(client.fd, setupReply());
          if (!alive) break;
          continue;
        }
        if (in.size() < 4) break;
        // The length field counts 4-byte words: 3 means a 12-byte request.
        const std::size_t size = std::size_t{u16At(in, 2)} * 4;
        if (size < 4) {  // big requests are never offered
          alive = false;
          break;
        }
        if (in.size() < size) break;
        const std::vector<std::uint8_t> request(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        // Counted for every request, answered or not, matching how clients number them.
        const std::uint16_t sequence = ++client.sequence;
        const std::uint8_t major = request[0];
        const std::uint8_t minor = request[1];
        std::vector<std::uint8_t> answer;
        Writer body;
        if (major == 98 && request.size() >= 8) {  // QueryExtension
          // The name's length is at byte 4 and the name starts at byte 8, clipped to the request's
          // size.
          const std::size_t length = u16At(request, 4);
          const std::string_view name(reinterpret_cast<const char*>(request.data()) + 8,
                                      std::min(length, request.size() - 8));
          const bool input = name == "XInputExtension" && options_.inputExtensionMinorOfMajor2.has_value();
          const bool xtest = name == "XTEST" && options_.offersXTest;
          // When the query names Options' extension, the client is either dropped or made silent,
          // and silence suppresses the answer to this very query too.
          if (!options_.stopsAtQueryOf.empty() && name == options_.stopsAtQueryOf) {
            if (options_.hangsUp) {
              alive = false;
              break;
            }
            client.silent = true;
          }
          // Present flag, major opcode, first event and first error.
          body.u8(input || xtest ? 1 : 0);
          body.u8(input ? kInputExtensionOpcode : xtest ? kXTestOpcode : 0);
          body.u8(input ? kInputExtensionFirstEvent : 0);
          body.u8(input ? kInputExtensionFirstError : 0);
          answer = reply(sequence, 0, body);
        } else if (major == 16) {  // InternAtom
          body.u32(client.nextAtom++);
          answer = reply(sequence, 0, body);
        } else if (major == 20 || major == 43) {  // GetProperty (none), GetInputFocus
          // An empty 32-byte reply.
          answer = reply(sequence, 0, body);
        } else if (major == kInputExtensionOpcode && options_.inputExtensionMinorOfMajor2 && minor == 1) {
          // GetExtensionVersion
          body.u16(2);
          // Reports version 2 with the minor from Options.
          body.u16(static_cast<std::uint16_t>(*options_.inputExtensionMinorOfMajor2));
          body.u8(1);
          answer = reply(sequence, 1, body);
        } else if (major == kInputExtensionOpcode && options_.inputExtensionMinorOfMajor2 && minor == 47) {
          // XIQueryVersion
          body.u16(2);
          body.u16(static_cast<std::uint16_t>(*options_.inputExtensionMinorOfMajor2));
          answer = reply(sequence, 47, body);
        } else if (major >= 128 || kRepliedRequests.count(major) != 0) {
          // Any extension opcode outside the cases above, and every listed core request, gets an
          // error; other core requests get no answer.
          answer = error(sequence, major, minor);
        }
        // Silence suppresses errors as well as replies.
        if (client.silent) answer.clear();
        if (!answer.empty() && !writeAll(client.fd, answer)) {
          alive = false;
          break;
        }
      }
      if (!alive) closed.insert(client.fd);
    }
    for (auto it = clients.begin(); it != clients.end();) {
      if (closed.count(it->fd) != 0) {
        ::close(it->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Remaining client sockets are closed here; the listener and eventfd are closed by the
  // destructor.
  for (const Client& client : clients) ::close(client.fd);
}

}  // namespace murmurel::testing
