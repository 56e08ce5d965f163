#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace murmurel {

class X11Connection;

// What a window of ours asks of the window manager beyond what the toolkit says: to
// stay on every desktop, and whether anyone composites translucent windows. It talks to
// the X server on a connection of its own, so the toolkit's connection is never
// touched; every change is on the server before the call returns, so a map request the
// toolkit sends afterwards finds it there.
class X11WindowHints {
 public:
  // nullptr when the display cannot be opened (no X server: nothing to hint). An empty
  // name means $DISPLAY.
  static std::unique_ptr<X11WindowHints> open(const std::string& displayName);
  ~X11WindowHints();
  X11WindowHints(const X11WindowHints&) = delete;
  X11WindowHints& operator=(const X11WindowHints&) = delete;

  // Keeps the window above other windows and on every desktop (_NET_WM_STATE_ABOVE,
  // _NET_WM_STATE_STICKY, _NET_WM_DESKTOP 0xFFFFFFFF). Call it with `mapped` false
  // before every map: an unmapped window gets the properties, which the window manager
  // reads when it takes the window on. Call it with `mapped` true once the window shows
  // after the map (its first expose): a mapped window gets the requests the window
  // manager acts on. Both are needed. A window shown again right after it was hidden is
  // mapped before the manager has seen the hide; when it then withdraws the window from
  // the hide it deletes the properties the map was to carry, and takes the window on
  // afresh without them. Only the requests sent after that restore them.
  // false when the server refused (the window is gone) or is lost, and, for `mapped`,
  // while the window is not mapped yet (the manager has not taken it on): call it again
  // at the next expose.
  bool keepAboveOnAllDesktops(unsigned long window, bool mapped);

  // Lets clicks through the window manager's frame around the window, or stops them
  // there again. A reparenting manager (openbox) frames even an undecorated window, and
  // its frame takes the clicks the window itself lets through. Nothing happens for a
  // window that is not framed.
  void passClicksThroughFrame(unsigned long window, bool pass);

  // Whether a compositing manager runs on the default screen (the owner of
  // _NET_WM_CM_S<n>); without one, translucent pixels show as black.
  bool compositingActive();

 private:
  explicit X11WindowHints(std::unique_ptr<X11Connection> connection);

  std::mutex mutex_;  // the connection is used from one thread at a time
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace murmurel
