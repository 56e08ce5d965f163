#include "platform/linux/xcb_reply_wait.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>

namespace murmurel {

bool awaitXcbReply(xcb_connection_t* connection, unsigned int sequence, std::chrono::steady_clock::time_point deadline,
                   XcbPtr<void>& reply, XcbPtr<xcb_generic_error_t>& error) {
  reply.reset();
  error.reset();
  xcb_flush(connection);
  while (true) {
    void* rawReply = nullptr;
    xcb_generic_error_t* rawError = nullptr;
    // Reads what the socket holds without blocking.
    if (xcb_poll_for_reply(connection, sequence, &rawReply, &rawError) != 0) {
      // A broken connection "answers" every request with nothing, which would read as a
      // request that succeeded or an extension that is missing.
      if (rawReply == nullptr && rawError == nullptr && xcb_connection_has_error(connection) != 0) return false;
      reply.reset(rawReply);
      error.reset(rawError);
      return true;
    }
    if (xcb_connection_has_error(connection) != 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
    // A signal only cuts the wait short: the loop waits again for what is left.
    if (::poll(&readable, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

bool awaitXcbRoundTrip(xcb_connection_t* connection, std::chrono::steady_clock::time_point deadline) {
  XcbPtr<void> reply;
  XcbPtr<xcb_generic_error_t> error;
  return awaitXcbReply(connection, xcb_get_input_focus(connection).sequence, deadline, reply, error);
}

}  // namespace murmurel
