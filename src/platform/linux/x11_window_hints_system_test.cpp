// The window hints against a window manager that keeps to the desktop conventions to
// the letter and falls behind, on an X server of the test's own: it takes a window on
// at its map request with the states the window carries, deletes them when it withdraws
// the window, and acts on state requests only for windows it has taken on. The test
// decides when it catches up with what the client did.

#include "platform/linux/x11_window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/test_support/x11_test_display.h"

namespace murmurel {
namespace {

std::vector<Atom> atomsOf(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(display, window, property, 0, 64, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    if (format == 32) atoms.assign(values, values + count);
    XFree(data);
  }
  return atoms;
}

class LaggingWindowManager {
 public:
  explicit LaggingWindowManager(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) return;
    state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    desktop_ = XInternAtom(display_, "_NET_WM_DESKTOP", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~LaggingWindowManager() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  LaggingWindowManager(const LaggingWindowManager&) = delete;
  LaggingWindowManager& operator=(const LaggingWindowManager&) = delete;

  bool running() const { return display_ != nullptr; }

  // Handles everything the server had sent it when this was called, in order.
  void catchUp() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    XSync(display_, False);
  }

 private:
  void handle(const XEvent& event) {
    if (event.type == MapRequest) {
      // Taken on with what the window carries now.
      const Window window = event.xmaprequest.window;
      const auto states = atomsOf(display_, window, state_);
      const auto desktop = atomsOf(display_, window, desktop_);
      managed_[window] = {std::set<Atom>(states.begin(), states.end()), desktop.empty() ? 0 : desktop.front()};
      publish(window);
      XMapWindow(display_, window);
    } else if (event.type == UnmapNotify && !event.xunmap.send_event && managed_.contains(event.xunmap.window)) {
      // Withdrawn: these must not live on into the window's next map.
      const Window window = event.xunmap.window;
      managed_.erase(window);
      XDeleteProperty(display_, window, state_);
      XDeleteProperty(display_, window, desktop_);
    } else if (event.type == ClientMessage && managed_.contains(event.xclient.window)) {
      Managed& client = managed_[event.xclient.window];
      if (event.xclient.message_type == state_ && event.xclient.data.l[0] == 1) {
        for (const int slot : {1, 2}) {
          if (event.xclient.data.l[slot] != 0) client.states.insert(static_cast<Atom>(event.xclient.data.l[slot]));
        }
      } else if (event.xclient.message_type == desktop_) {
        client.desktop = static_cast<unsigned long>(event.xclient.data.l[0]);
      }
      publish(event.xclient.window);
    }
  }

  void publish(Window window) {
    const Managed& client = managed_[window];
    const std::vector<Atom> states(client.states.begin(), client.states.end());
    XChangeProperty(display_, window, state_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    const long desktop = static_cast<long>(client.desktop);
    XChangeProperty(display_, window, desktop_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktop), 1);
  }

  struct Managed {
    std::set<Atom> states;
    unsigned long desktop = 0;
  };

  Display* display_;
  Atom state_ = None;
  Atom desktop_ = None;
  std::map<Window, Managed> managed_;
};

// The application's side: a plain window, mapped and unmapped as a toolkit does.
class ClientWindow {
 public:
  explicit ClientWindow(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 120, 40, 0, 0, 0);
    XSelectInput(display_, window_, StructureNotifyMask);
    XSync(display_, False);
  }
  ~ClientWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  Window window() const { return window_; }

  void map() {
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  // Withdraws it as the conventions say: the unmap and a synthetic UnmapNotify to the root.
  void unmap() {
    XUnmapWindow(display_, window_);
    XEvent event{};
    event.xunmap.type = UnmapNotify;
    event.xunmap.event = DefaultRootWindow(display_);
    event.xunmap.window = window_;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
  }
  // Whether the server has mapped it (reported by a MapNotify since the last call).
  bool sawMap() {
    XSync(display_, False);
    bool mapped = false;
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) mapped = true;
    return mapped;
  }
  std::set<std::string> states() {
    std::set<std::string> names;
    for (const Atom atom : atomsOf(display_, window_, XInternAtom(display_, "_NET_WM_STATE", False))) {
      char* name = XGetAtomName(display_, atom);
      if (name != nullptr) names.insert(name);
      XFree(name);
    }
    return names;
  }
  std::optional<unsigned long> desktop() {
    const auto values = atomsOf(display_, window_, XInternAtom(display_, "_NET_WM_DESKTOP", False));
    if (values.empty()) return std::nullopt;
    return values.front() & 0xFFFFFFFFul;
  }

 private:
  Display* display_;
  Window window_ = None;
};

class X11WindowHintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << server_.failure();
    manager_.emplace(server_.display());
    ASSERT_TRUE(manager_->running());
    client_.emplace(server_.display());
    hints_ = X11WindowHints::open(server_.display());
    ASSERT_NE(hints_, nullptr);
  }

  // Shows the window as the recording indicator does: the properties before the map,
  // the requests once the map has happened.
  void show() {
    ASSERT_TRUE(hints_->keepAboveOnAllDesktops(client_->window(), false));
    client_->map();
    EXPECT_FALSE(hints_->keepAboveOnAllDesktops(client_->window(), true)) << "the manager has not mapped it yet";
    manager_->catchUp();
    ASSERT_TRUE(client_->sawMap());
    ASSERT_TRUE(hints_->keepAboveOnAllDesktops(client_->window(), true));
    manager_->catchUp();
  }

  testing::PrivateXServer server_;
  std::optional<LaggingWindowManager> manager_;
  std::optional<ClientWindow> client_;
  std::unique_ptr<X11WindowHints> hints_;
};

TEST_F(X11WindowHintsTest, AWindowShownAgainBeforeTheManagerSawItHiddenKeepsItsPlace) {
  const std::set<std::string> wanted = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"};
  show();
  EXPECT_EQ(client_->states(), wanted);
  EXPECT_EQ(client_->desktop(), 0xFFFFFFFFul);

  struct Case {
    const char* name;
    bool managerSeesTheHideFirst;
  };
  for (const Case c : {Case{"the manager withdrew it before the show", true},
                       Case{"the manager withdraws it after the show was on its way", false}}) {
    SCOPED_TRACE(c.name);
    client_->unmap();
    if (c.managerSeesTheHideFirst) {
      manager_->catchUp();
      EXPECT_TRUE(client_->states().empty()) << "withdrawn, the window keeps no state";
    }
    show();
    EXPECT_EQ(client_->states(), wanted);
    EXPECT_EQ(client_->desktop(), 0xFFFFFFFFul);
  }
}

}  // namespace
}  // namespace murmurel
