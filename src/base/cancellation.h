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

// Whether `error` is a CancellationError; false for none.
inline bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace murmurel
