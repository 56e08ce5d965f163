// An application that takes its time over a paste, as a busy terminal does: a window of
// the window class given, which, once it gets the paste's keys (Ctrl+V, Ctrl+Shift+V or
// Shift+Insert), fetches CLIPBOARD and PRIMARY only a while later, with the keys' own
// time, as a terminal fetches the selection it pastes. It can also send SIGTERM to
// another process at given moments after the keys: a quit that comes while the paste is
// still to be taken.
//
//   murmurel_slow_paste_target --class CLASS [--read-after MS] [--signal PID --at MS ...]
//
// Prints "ready" once its window has the input focus, "keys" as the paste's keys arrive,
// then "clipboard:TEXT" and "primary:TEXT" (UTF8_STRING, percent-encoded) or
// "clipboard none" / "primary none" when the owner refused or nobody owned it, and
// "read" after both. Ends at the end of its input (or on SIGTERM).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConversionTimeoutMs = 3000;
// The tests' texts are short; anything longer than this (in 32-bit units) is not read.
constexpr long kMaxPropertyLongs = 1 << 16;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string percentEncoded(const std::string& text) {
  std::string encoded;
  for (const unsigned char c : text) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

struct Arguments {
  std::string windowClass;
  int readAfterMs = 200;
  pid_t signalled = 0;
  std::vector<int> signalAtMs;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int n = 1; n < argc; ++n) {
    const std::string name = argv[n];
    if (n + 1 >= argc) return std::nullopt;
    const char* value = argv[++n];
    if (name == "--class") {
      arguments.windowClass = value;
    } else if (name == "--read-after") {
      arguments.readAfterMs = std::atoi(value);
    } else if (name == "--signal") {
      arguments.signalled = static_cast<pid_t>(std::atoi(value));
    } else if (name == "--at") {
      arguments.signalAtMs.push_back(std::atoi(value));
    } else {
      return std::nullopt;
    }
  }
  if (arguments.windowClass.empty() || arguments.readAfterMs < 0) return std::nullopt;
  if (!arguments.signalAtMs.empty() && arguments.signalled <= 0) return std::nullopt;
  std::sort(arguments.signalAtMs.begin(), arguments.signalAtMs.end());
  return arguments;
}

class SlowPasteTarget {
 public:
  SlowPasteTarget(Display* display, const std::string& windowClass) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 200, 0, 0,
                                  WhitePixel(display_, DefaultScreen(display_)));
    XSelectInput(display_, window_, KeyPressMask | FocusChangeMask | PropertyChangeMask);
    std::string instance = windowClass;
    std::transform(instance.begin(), instance.end(), instance.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    XClassHint hint{instance.data(), const_cast<char*>(windowClass.c_str())};
    XSetClassHint(display_, window_, &hint);
    XStoreName(display_, window_, "Slow paste target");
    const long pid = ::getpid();
    XChangeProperty(display_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display_, window_, &hints);
    XMapRaised(display_, window_);
    XFlush(display_);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    transfer_ = atom("_MURMUREL_TEST_PASTE_TRANSFER");
  }

  // What came: whether the window got the focus, or the paste's keys (with their time).
  struct Seen {
    bool focused = false;
    std::optional<Time> pasteKeys;
  };

  Seen handlePending() {
    Seen seen;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == FocusIn && event.xfocus.window == window_) seen.focused = true;
      if (event.type == KeyPress && isPaste(event.xkey)) seen.pasteKeys = event.xkey.time;
    }
    return seen;
  }

  // `selection` converted to UTF8_STRING with the time `time`, waited for a bounded time;
  // nullopt when refused, unowned or not answered.
  std::optional<std::string> fetch(Atom selection, Time time) {
    XDeleteProperty(display_, window_, transfer_);
    XConvertSelection(display_, selection, utf8_, transfer_, window_, time);
    XFlush(display_);
    XEvent event;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConversionTimeoutMs);
    while (!XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(left.count()));
    }
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, transfer_, 0, kMaxPropertyLongs, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      return std::nullopt;
    }
    std::optional<std::string> text;
    if (data != nullptr && format == 8 && after == 0) text = std::string(reinterpret_cast<char*>(data), items);
    if (data != nullptr) XFree(data);
    return text;
  }

  Atom clipboard() const { return clipboard_; }
  int connection() const { return ConnectionNumber(display_); }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  bool isPaste(XKeyEvent& key) {
    const KeySym symbol = XLookupKeysym(&key, 0);
    if ((symbol == XK_v || symbol == XK_V) && (key.state & ControlMask) != 0) return true;
    return symbol == XK_Insert && (key.state & ShiftMask) != 0;
  }

  Display* display_;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom utf8_ = None;
  Atom transfer_ = None;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse(argc, argv);
  if (!arguments) {
    std::fputs("usage: murmurel_slow_paste_target --class CLASS [--read-after MS] [--signal PID --at MS ...]\n",
               stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("murmurel_slow_paste_target: cannot open the display\n", stderr);
    return 1;
  }
  SlowPasteTarget target(display, arguments->windowClass);
  bool ready = false;
  std::optional<Clock::time_point> keysAt;
  Time keysTime = CurrentTime;
  std::size_t signalsSent = 0;
  bool read = false;
  for (;;) {
    const SlowPasteTarget::Seen seen = target.handlePending();
    if (seen.focused && !ready) {
      ready = true;
      say("ready");
    }
    if (seen.pasteKeys && !keysAt) {
      keysAt = Clock::now();
      keysTime = *seen.pasteKeys;
      say("keys");
    }
    int timeoutMs = -1;
    if (keysAt) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *keysAt).count();
      while (signalsSent < arguments->signalAtMs.size() && arguments->signalAtMs[signalsSent] <= since) {
        ::kill(arguments->signalled, SIGTERM);
        ++signalsSent;
      }
      if (!read && arguments->readAfterMs <= since) {
        read = true;
        for (const auto& [name, selection] : {std::pair<const char*, Atom>{"clipboard", target.clipboard()},
                                              std::pair<const char*, Atom>{"primary", XA_PRIMARY}}) {
          const std::optional<std::string> text = target.fetch(selection, keysTime);
          say(text ? std::string(name) + ":" + percentEncoded(*text) : std::string(name) + " none");
        }
        say("read");
      }
      std::vector<long> next;
      if (signalsSent < arguments->signalAtMs.size()) next.push_back(arguments->signalAtMs[signalsSent] - since);
      if (!read) next.push_back(arguments->readAfterMs - since);
      if (!next.empty()) timeoutMs = static_cast<int>(std::max(0L, *std::min_element(next.begin(), next.end())));
    }
    // Events a conversion read along with its answer wait in Xlib's queue, not on the socket.
    if (XEventsQueued(display, QueuedAlready) > 0) timeoutMs = 0;
    pollfd fds[2] = {{target.connection(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0) continue;
    if (fds[1].revents != 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(display);
  return 0;
}
