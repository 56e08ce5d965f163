#pragma once

#include <stdexcept>
#include <string>

namespace murmurel {

// Whether the application starts when the user logs in.
enum class LoginItemStatus {
  enabled,        // it starts at login
  notRegistered,  // nothing asks for it
  disabled,       // registered, but the user's desktop was told to skip it
  notFound,       // what is registered cannot be read
};

class LoginItemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's own entry among what starts at login. Implemented by the platform.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() = 0;
  // Both throw LoginItemError, whose what() says why for the log; on failure what
  // was there before stays as it was.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
};

}  // namespace murmurel
