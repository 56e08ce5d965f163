#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace murmurel::testing {

// An X server of the test's own (Xvfb), so that keys one test sends never reach
// another test's listener. Its display number is not one another test's server gave up
// a moment ago. Stopped by its process id, and ends with the test process however that
// ends (start it from the test's own thread).
class PrivateXServer {
 public:
  // `extraArguments` go to Xvfb as they are (e.g. "-extension", "XTEST").
  explicit PrivateXServer(const std::vector<std::string>& extraArguments = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", or empty when the server did not come up (then failure() says why).
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

  // Ends the server now and waits for it.
  void stop();

 private:
  void start(int number, const std::vector<std::string>& extraArguments);

  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

// Another client of the display that types through XTest, as a remote desktop or an
// on-screen keyboard would.
class XTestTypist {
 public:
  // Core modifier masks for grabKey, spelled here so tests need no X header.
  static constexpr unsigned kControlMask = 1u << 2;
  static constexpr unsigned kAltMask = 1u << 3;  // Mod1
  static constexpr unsigned kAnyModifier = 1u << 15;

  explicit XTestTypist(const std::string& display);
  ~XTestTypist();
  XTestTypist(const XTestTypist&) = delete;
  XTestTypist& operator=(const XTestTypist&) = delete;

  // `afterMilliseconds`: the server makes the key go down (or up) that long after it
  // handled the key sent before, as a person's typing paces it; the call returns at once.
  void press(unsigned long keysym, unsigned afterMilliseconds = 0);
  void release(unsigned long keysym, unsigned afterMilliseconds = 0);
  void tap(unsigned long keysym) {
    press(keysym);
    release(keysym);
  }
  // Returns once the server has handled every key sent so far.
  void sync();
  // Sends the keys so far to the server and returns at once.
  void flush();
  // Auto-repeat of the display's keyboards, so a test sees repeats soon.
  void setAutoRepeat(unsigned delayMilliseconds, unsigned intervalMilliseconds);
  // Holds a passive grab of the key with these core modifiers, as another
  // application's shortcut would.
  void grabKey(unsigned long keysym, unsigned modifiers);

 private:
  _XDisplay* display_;
};

// A window of another client that has the keyboard focus and records what it gets.
class FocusedWindow {
 public:
  struct Key {
    bool press;
    unsigned long keysym;
    bool operator==(const Key&) const = default;
  };

  explicit FocusedWindow(const std::string& display);
  ~FocusedWindow();
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  // The keys the window received since the last call, after a round trip.
  std::vector<Key> takeKeys();

 private:
  _XDisplay* display_;
  unsigned long window_ = 0;
};

// What a display's screen shows, as 0xffRRGGBB pixels row by row; empty when the
// display cannot be read.
struct ScreenPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};
ScreenPixels grabScreen(const std::string& display);

std::string keysymName(unsigned long keysym);
std::string describeKeys(const std::vector<FocusedWindow::Key>& keys);

}  // namespace murmurel::testing
