#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace murmurel {

// The application in front, as the window system tells it: its active window and that
// window's class. Either part of WM_CLASS may be missing.
struct FrontmostApplication {
  std::uint32_t window = 0;
  std::optional<std::string> instanceName;  // WM_CLASS res_name ("Navigator")
  std::optional<std::string> className;     // WM_CLASS res_class ("firefox")
  std::optional<std::uint32_t> processId;   // _NET_WM_PID
  bool operator==(const FrontmostApplication&) const = default;
};

// Where the front application and its focused window come from; replaceable in tests.
// Calls may come from any thread, one at a time; none blocks for long or throws.
class FrontmostApplicationSource {
 public:
  virtual ~FrontmostApplicationSource() = default;

  // nullopt when no window is active or the window system cannot be asked.
  virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
  // The focused window's title as stored, unchecked, cut after `maxBytes` + 1 bytes so
  // that the caller can tell an overlong one; nullopt when there is none or it cannot
  // be read.
  virtual std::optional<std::string> focusedWindowTitle(const FrontmostApplication& application,
                                                        std::size_t maxBytes) = 0;

  // Calls `onActivation` (on a thread of the source's) whenever another window becomes
  // active. A second call replaces the first callback. False when watching cannot start.
  virtual bool startWatching(std::function<void()> onActivation) = 0;
  // Returns once `onActivation` runs no more.
  virtual void stopWatching() = 0;
};

// Whether an application is a mail client (it handles "mailto" links).
class MailApplicationRegistry {
 public:
  virtual ~MailApplicationRegistry() = default;
  virtual bool isMailApplication(const FrontmostApplication& application) = 0;
};

}  // namespace murmurel
