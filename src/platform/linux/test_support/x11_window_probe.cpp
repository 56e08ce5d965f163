/*
 * Gives tests a second X client on the test display that reads window-manager hints (EWMH
 * properties on the root and on client windows), queries server-side geometry, focus and mapping,
 * and injects pointer and key input through XTest. Most property reads go through longProperty,
 * which returns a property's 32-bit items as a vector and an empty vector on any failure, so each
 * caller turns empty into its own default (0, nullopt or the whole screen). One Display connection
 * is opened by the constructor and closed by the destructor. waitForMap sees a MapNotify only
 * after watchMaps has selected structure events on that window, so watchMaps must come before
 * whatever maps it.
 */
#include "platform/linux/test_support/x11_window_probe.h"

#include <poll.h>

#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace murmurel::testing {
namespace {

// Reads the named property and asks the server for type `wanted`. Passing False to XInternAtom
// creates the atom if it does not exist yet. Any failure, missing data or format other than 32
// gives an empty vector.
std::vector<unsigned long> longProperty(Display* display, Window window, const char* name, Atom wanted) {
  const Atom property = XInternAtom(display, name, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // Offset and length are in 32-bit units, so at most 1024 items are read. A longer property is
  // cut off there, and `after` is not checked.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, wanted, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    // Xlib returns format-32 data as an array of C long, so each item takes 8 bytes on 64-bit
    // hosts. Reading it as unsigned long matches that layout.
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    // The buffer is freed whether or not its format was usable.
    XFree(data);
  }
  return values;
}

}  // namespace

// Throwing here means display_ is never null afterwards, so no other member checks it.
X11WindowProbe::X11WindowProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
}

X11WindowProbe::~X11WindowProbe() { XCloseDisplay(display_); }

std::vector<std::string> X11WindowProbe::netWmState(unsigned long window) {
  std::vector<std::string> names;
  // Each atom is turned into its name. Atoms the server cannot name are skipped, and each returned
  // string is freed after it is copied.
  for (unsigned long atom : longProperty(display_, window, "_NET_WM_STATE", XA_ATOM)) {
    if (char* name = XGetAtomName(display_, atom)) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

std::vector<std::string> X11WindowProbe::supported() {
  std::vector<std::string> names;
  for (unsigned long atom : longProperty(display_, DefaultRootWindow(display_), "_NET_SUPPORTED", XA_ATOM)) {
    if (char* name = XGetAtomName(display_, atom)) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

// The request goes to the root with SubstructureRedirect and SubstructureNotify so that the window
// manager, which selects redirect on the root, receives it. data.l[1] is the timestamp. XSync
// waits only until the server has handled the send, not until the manager has switched, so
// currentDesktop read right afterwards may still show the old desktop.
void X11WindowProbe::switchToDesktop(unsigned long desktop) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = DefaultRootWindow(display_);
  event.xclient.message_type = XInternAtom(display_, "_NET_CURRENT_DESKTOP", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(desktop);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display_, False);
}

unsigned long X11WindowProbe::currentDesktop() {
  const auto values = longProperty(display_, DefaultRootWindow(display_), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  // 0 is returned both when the root has no such property and when desktop 0 is current, so the
  // two cases look the same.
  return values.empty() ? 0 : values[0];
}

std::optional<unsigned long> X11WindowProbe::desktop(unsigned long window) {
  const auto values = longProperty(display_, window, "_NET_WM_DESKTOP", XA_CARDINAL);
  if (values.empty()) return std::nullopt;
  // The mask keeps only the low 32 bits of the long Xlib returned. For example, the all-desktops
  // value 0xFFFFFFFF comes back as exactly that, whatever the upper half of the long held.
  return values[0] & 0xFFFFFFFFul;
}

unsigned long X11WindowProbe::activeWindow() {
  const auto values = longProperty(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return values.empty() ? 0 : values[0];
}

unsigned long X11WindowProbe::focusWindow() {
  Window focus = None;
  int revert = 0;
  // The raw focus value can also be None or PointerRoot rather than a client window. The revert
  // mode is ignored.
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

bool X11WindowProbe::isViewable(unsigned long window) {
  XWindowAttributes attributes{};
  // A zero status from the attribute query counts as not viewable.
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

X11WindowProbe::Rect X11WindowProbe::geometry(unsigned long window) {
  XWindowAttributes attributes{};
  // If the query fails, an all-zero Rect is returned.
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
  int x = 0;
  int y = 0;
  Window child = None;
  // The origin is translated into root coordinates, so the position stays correct when the manager
  // has reparented the window into a frame. Width and height come from the attributes and do not
  // include the border or the frame.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

X11WindowProbe::Rect X11WindowProbe::frameGeometry(unsigned long window) {
  Rect rect = geometry(window);
  const auto extents = longProperty(display_, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (extents.size() == 4) {
    const int left = static_cast<int>(extents[0]);
    const int right = static_cast<int>(extents[1]);
    const int top = static_cast<int>(extents[2]);
    const int bottom = static_cast<int>(extents[3]);
    // For example, a client at (100, 80) of size 640x480 with extents left 2, right 2, top 30,
    // bottom 2 gives a frame at (98, 50) of size 644x512. An extents list that does not have
    // exactly four items leaves the client rectangle unchanged.
    rect = {rect.x - left, rect.y - top, rect.width + left + right, rect.height + top + bottom};
  }
  return rect;
}

X11WindowProbe::Rect X11WindowProbe::workArea() {
  const Window root = DefaultRootWindow(display_);
  const auto areas = longProperty(display_, root, "_NET_WORKAREA", XA_CARDINAL);
  const std::size_t desktop = currentDesktop();
  // _NET_WORKAREA lists x, y, width and height for each desktop in turn, so desktop d starts at
  // item 4*d. Desktop 1 needs at least 8 items and reads items 4 to 7. A shorter list falls back
  // to the default screen's full size.
  if (areas.size() >= 4 * (desktop + 1)) {
    const auto* area = &areas[4 * desktop];
    return {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
            static_cast<int>(area[3])};
  }
  const int screen = DefaultScreen(display_);
  return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

bool X11WindowProbe::contains(const Rect& outer, const Rect& inner) {
  // Edges are inclusive, so a rectangle equal to `outer` counts as inside it.
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

bool X11WindowProbe::intersects(const Rect& a, const Rect& b) {
  // The comparisons are strict, so rectangles that only touch along an edge do not intersect. For
  // example, x spans 0..100 and 100..200 do not.
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string X11WindowProbe::name(unsigned long window) {
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // _NET_WM_NAME is asked for as UTF8_STRING. For this 8-bit property `count` is the byte length,
  // and the text is copied by length rather than up to a terminator.
  std::string text;
  if (XGetWindowProperty(display_, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  // If _NET_WM_NAME is missing, of another type or empty, the legacy WM_NAME is read through
  // XFetchName instead.
  if (text.empty()) {
    char* plain = nullptr;
    if (XFetchName(display_, window, &plain) != 0 && plain != nullptr) {
      text = plain;
      XFree(plain);
    }
  }
  return text;
}

std::optional<unsigned long> X11WindowProbe::findClient(const std::string& wanted) {
  // The search is breadth first. Depth 0 queries the root and tests its children, and depths 1 and
  // 2 test the grandchildren and great-grandchildren. Within each parent, children are tested in
  // the stacking order XQueryTree gives, and the first match wins. Each candidate costs name()
  // round trips.
  std::vector<Window> pending{DefaultRootWindow(display_)};
  // Top-level clients sit at most two levels down (root, manager's frame, client).
  for (int depth = 0; depth < 3 && !pending.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : pending) {
      Window root = None;
      Window up = None;
      Window* children = nullptr;
      unsigned int count = 0;
      // A parent whose query fails is skipped. The children array is freed on the early return as
      // well as after the loop.
      if (XQueryTree(display_, parent, &root, &up, &children, &count) == 0) continue;
      for (unsigned int n = 0; n < count; ++n) {
        if (name(children[n]) == wanted) {
          const Window found = children[n];
          XFree(children);
          return found;
        }
        next.push_back(children[n]);
      }
      if (children != nullptr) XFree(children);
    }
    pending = std::move(next);
  }
  return std::nullopt;
}

std::vector<unsigned long> X11WindowProbe::findClients(const std::string& wanted) {
  std::vector<unsigned long> found;
  std::vector<Window> pending{DefaultRootWindow(display_)};
  for (int depth = 0; depth < 3 && !pending.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : pending) {
      Window root = None;
      Window up = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, parent, &root, &up, &children, &count) == 0) continue;
      for (unsigned int n = 0; n < count; ++n) {
        // The walk is the same as findClient, but matching does not stop it. A matching window is
        // still descended into, so same-named windows at several levels are all returned, in level
        // order.
        if (name(children[n]) == wanted) found.push_back(children[n]);
        next.push_back(children[n]);
      }
      if (children != nullptr) XFree(children);
    }
    pending = std::move(next);
  }
  return found;
}

void X11WindowProbe::moveTo(int x, int y) {
  // Screen -1 means the screen the pointer is currently on. XSync makes sure the motion has
  // reached the server before this returns.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void X11WindowProbe::click(int x, int y) {
  moveTo(x, y);
  // The button 1 press and release are sent back to back at the position just set.
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

unsigned long X11WindowProbe::windowUnderPointer() {
  Window current = DefaultRootWindow(display_);
  for (;;) {
    Window root = None;
    Window child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // The loop descends through the child that contains the pointer until there is none and
    // returns the deepest window. If XQueryPointer fails, for example when the pointer is on
    // another screen, the walk stops at the current window.
    if (!XQueryPointer(display_, current, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) return current;
    current = child;
  }
}

void X11WindowProbe::sync() { XSync(display_, False); }

void X11WindowProbe::watchMaps(unsigned long window) {
  // This replaces this client's event mask on the window with structure events only. The sync puts
  // the selection in place before the test maps the window, so the MapNotify is not missed.
  XSelectInput(display_, window, StructureNotifyMask);
  XSync(display_, False);
}

std::optional<std::chrono::steady_clock::time_point> X11WindowProbe::waitForMap(unsigned long window,
                                                                                std::chrono::milliseconds patience) {
  const auto limit = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Queued events are drained, and every event other than this window's MapNotify is discarded
    // and lost. The returned time is when this client read the event, not when the server mapped
    // the window.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify && event.xmap.window == window) return std::chrono::steady_clock::now();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) return std::nullopt;
    // poll wakes on new data or at the deadline. Its result is not needed, because the loop checks
    // the queue and the clock again.
    pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count()));
  }
}

void X11WindowProbe::key(unsigned long keysym, bool press) {
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), press ? True : False, CurrentTime);
  // This only flushes, unlike moveTo and click, which sync. The key event may still be in flight
  // on return, so call sync() before checking its effect.
  XFlush(display_);
}

}  // namespace murmurel::testing
