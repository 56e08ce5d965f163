#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace murmurel::testing {

// Polls `condition` until it holds; false once `limit` has passed. Only for states
// nobody can announce (a process leaving /proc, a server's socket appearing), and
// bounded so that a fault fails the test instead of hanging it. Callers assert on
// the result: a failed assertion inside a helper would only leave the helper.
[[nodiscard]] inline bool waitUntil(const std::function<bool()>& condition,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace murmurel::testing
