#pragma once

// Another client of the test desktop that looks at windows the way the window manager
// and the user see them, and clicks through XTest. Spelled without X headers, so the
// tests that use it need none.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace murmurel::testing {

class X11WindowProbe {
 public:
  // Throws std::runtime_error when the display cannot be opened.
  explicit X11WindowProbe(const std::string& display);
  ~X11WindowProbe();
  X11WindowProbe(const X11WindowProbe&) = delete;
  X11WindowProbe& operator=(const X11WindowProbe&) = delete;

  // The atom names of the window's _NET_WM_STATE.
  std::vector<std::string> netWmState(unsigned long window);
  // _NET_WM_DESKTOP of the window, none when it has none.
  std::optional<unsigned long> desktop(unsigned long window);
  // The atom names of the root window's _NET_SUPPORTED: what the window manager does.
  std::vector<std::string> supported();
  // Asks the window manager to show another desktop; _NET_CURRENT_DESKTOP.
  void switchToDesktop(unsigned long desktop);
  unsigned long currentDesktop();
  // _NET_ACTIVE_WINDOW of the root window (0 when none).
  unsigned long activeWindow();
  // The window that has the X input focus.
  unsigned long focusWindow();
  bool isViewable(unsigned long window);
  // Where the window is on the screen, as the server has it: x, y, width, height.
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  Rect geometry(unsigned long window);
  // The window with the frame the window manager put around it (_NET_FRAME_EXTENTS).
  Rect frameGeometry(unsigned long window);
  // The part of the screen the window manager leaves to windows (_NET_WORKAREA of the
  // current desktop; the whole screen when it says nothing).
  Rect workArea();
  // Whether `inner` lies wholly inside `outer`; whether two rectangles share a pixel.
  static bool contains(const Rect& outer, const Rect& inner);
  static bool intersects(const Rect& a, const Rect& b);
  // The window's _NET_WM_NAME, or WM_NAME.
  std::string name(unsigned long window);
  // A top-level client whose name is `name` (searched through the manager's frames).
  std::optional<unsigned long> findClient(const std::string& name);
  // Every such window, popups beside the root's other children included.
  std::vector<unsigned long> findClients(const std::string& name);

  // Moves the pointer and clicks the left button there, in root coordinates.
  void moveTo(int x, int y);
  // The deepest window under the pointer that takes input there.
  unsigned long windowUnderPointer();
  void click(int x, int y);
  // Returns once the server has handled everything sent so far.
  void sync();

  // Selects structure events on `window` and waits until it is mapped; the time at
  // which the map was seen (steady clock), none on time-out.
  void watchMaps(unsigned long window);
  std::optional<std::chrono::steady_clock::time_point> waitForMap(unsigned long window,
                                                                  std::chrono::milliseconds patience);
  // Presses or releases a key by keysym through XTest.
  void key(unsigned long keysym, bool press);

 private:
  _XDisplay* display_;
};

}  // namespace murmurel::testing
