#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace murmurel {

// Owns what XCB hands out with malloc.
struct XcbFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, XcbFree>;

// Waits for the reply (or the error) of request `sequence` until `deadline`, so that an
// X server that stopped answering fails the caller instead of hanging it; a signal that
// interrupts the wait does not end it. False on time-out or a broken connection;
// otherwise exactly one of the outputs may be set (neither for a request without reply
// that succeeded).
bool awaitXcbReply(xcb_connection_t* connection, unsigned int sequence, std::chrono::steady_clock::time_point deadline,
                   XcbPtr<void>& reply, XcbPtr<xcb_generic_error_t>& error);

// Waits until the server handled every request sent so far (a round trip).
bool awaitXcbRoundTrip(xcb_connection_t* connection, std::chrono::steady_clock::time_point deadline);

}  // namespace murmurel
