/*
 * Asks the window manager, over a private connection, to keep a window above the others on every
 * desktop. It can also let clicks pass through the window's frame, and it reports whether a
 * compositor runs. Each method holds the mutex for all its X calls and does nothing once the
 * connection is lost. Pending errors are cleared with takeError before the requests, and errors
 * are read back after sync. An error from a window that vanished meanwhile therefore ends as a
 * false result, or is dropped, rather than reaching a later call.
 */
#include "platform/linux/x11_window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"

namespace murmurel {
namespace {

// Under EWMH, this _NET_WM_DESKTOP value means every desktop.
constexpr long kAllDesktops = 0xFFFFFFFF;
// The EWMH "add" action for a _NET_WM_STATE request.
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;

void sendToRoot(Display* display, Window window, Atom type, long a, long b, long c) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = a;
  event.xclient.data.l[1] = b;
  event.xclient.data.l[2] = c;
  event.xclient.data.l[3] = kSourceApplication;
  // EWMH has requests to the manager sent to the root window with these masks, so the manager acts
  // on them rather than the window.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

std::unique_ptr<X11WindowHints> X11WindowHints::open(const std::string& displayName) {
  std::unique_ptr<X11Connection> connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11WindowHints>(new X11WindowHints(std::move(connection)));
}

X11WindowHints::X11WindowHints(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

X11WindowHints::~X11WindowHints() = default;

bool X11WindowHints::keepAboveOnAllDesktops(unsigned long window, bool mapped) {
  std::lock_guard lock(mutex_);
  if (connection_->lost() || window == 0) return false;
  Display* display = connection_->display();
  const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
  const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  connection_->takeError();
  // A mapped window is asked through messages. An unmapped one gets its properties written
  // directly, and the manager reads them when it maps the window.
  if (mapped) {
    // Only the manager maps a window it redirects: once the window is mapped, the
    // manager has handled the map request, and everything before it.
    XWindowAttributes attributes{};
    // A window that is gone or not yet mapped gives false, and its error is cleared so it cannot
    // reach the next call.
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state == IsUnmapped) {
      connection_->takeError();
      return false;
    }
    sendToRoot(display, window, desktop, kAllDesktops, 0, 0);
    sendToRoot(display, window, state, kNetWmStateAdd, static_cast<long>(sticky), static_cast<long>(above));
  } else {
    const long all = kAllDesktops;
    XChangeProperty(display, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&all), 1);
    // Adds to what the toolkit put there (it merges its own states with ours when it
    // maps the window).
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> atoms;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (type == XA_ATOM && format == 32) {
        // With format 32, Xlib hands each item back as a long, so the data is read as unsigned
        // long and not as 32-bit values.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        atoms.assign(values, values + count);
      }
      XFree(data);
    }
    // Each state is added only when absent, so a second call leaves no duplicate atoms.
    for (const Atom wanted : {sticky, above}) {
      if (std::find(atoms.begin(), atoms.end(), wanted) == atoms.end()) atoms.push_back(wanted);
    }
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  }
  return connection_->sync() && connection_->takeError() == 0;
}

void X11WindowHints::passClicksThroughFrame(unsigned long window, bool pass) {
  std::lock_guard lock(mutex_);
  if (connection_->lost() || window == 0) return;
  Display* display = connection_->display();
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // The frame is taken to be the parent the manager reparented the window into. A parent that is
  // none or the root means there is no frame, and nothing is shaped.
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  if (children != nullptr) XFree(children);
  if (parent == None || parent == root) return;
  connection_->takeError();
  if (pass) {
    // An empty rectangle list leaves the frame no input area, so clicks go to whatever lies below.
    // Setting the mask to None restores the default input shape.
    XShapeCombineRectangles(display, parent, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    XShapeCombineMask(display, parent, ShapeInput, 0, 0, None, ShapeSet);
  }
  // The frame may be gone meanwhile (the manager unmanaged the window): nothing to do.
  connection_->sync();
  connection_->takeError();
}

bool X11WindowHints::compositingActive() {
  std::lock_guard lock(mutex_);
  if (connection_->lost()) return false;
  Display* display = connection_->display();
  // A compositor owns the selection _NET_WM_CM_Sn for screen n, for example _NET_WM_CM_S0 for
  // screen 0, so having any owner means compositing is on.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

}  // namespace murmurel
