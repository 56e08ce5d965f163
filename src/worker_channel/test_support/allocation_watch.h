#pragma once

// The largest single allocation made through operator new while a test watches. The
// test binary that links allocation_watch.cpp replaces the global allocation functions;
// a buffer that trusted a peer's claim shows here as one allocation of that size.

#include <cstddef>

namespace murmurel::testing {

void startWatchingAllocations();
// The largest allocation since the watch started, and the watch ends.
std::size_t stopWatchingAllocations();

}  // namespace murmurel::testing
