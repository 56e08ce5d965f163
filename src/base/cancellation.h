#pragma once

#include <exception>
#include <stop_token>

namespace murmurel {

// Thrown by a waiting call whose stop token was stopped.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancellationError"; }
};

inline void throwIfCancelled(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError{};
}

}  // namespace murmurel
