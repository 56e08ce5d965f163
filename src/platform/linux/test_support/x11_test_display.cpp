/*
 * Starts private Xvfb servers for tests and gives them X clients that type, record keys and read
 * the screen. The constructor walks up to kAttempts display numbers from this process's block;
 * each start spawns Xvfb tied to the test process and reads the number Xvfb writes on descriptor 3
 * once it accepts clients. An empty display_ with failure_ set means every attempt failed.
 * XTestTypist and FocusedWindow each open their own connection in the constructor and close it in
 * the destructor, while grabScreen opens and closes one per call.
 */
#include "platform/linux/test_support/x11_test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "testing/tied_child.h"

namespace murmurel::testing {

namespace {

// The display numbers this process tries, in turn. Xvfb's own choice (-displayfd alone)
// is the lowest free number, so a server that just stopped would hand its number to the
// next test's server at once, and a client still retrying the old display (a hotkey tap
// re-enabling itself) would reach a stranger. Each process takes numbers from a block of
// its own, by process id, and walks through it.
constexpr int kFirstDisplay = 100;
constexpr int kDisplaysPerProcess = 32;
constexpr int kProcessBlocks = 1000;
constexpr int kAttempts = 8;

// The counter is shared by every server in the process. For example, process id 12345 gives block
// 345, so the first call returns 100 + 345 * 32 = 11140, the next 11141, and the 33rd wraps back
// to 11140.
int nextDisplayNumber() {
  static std::atomic<int> used{0};
  const int block = static_cast<int>(::getpid() % kProcessBlocks);
  return kFirstDisplay + block * kDisplaysPerProcess + used.fetch_add(1) % kDisplaysPerProcess;
}

}  // namespace

PrivateXServer::PrivateXServer(const std::vector<std::string>& extraArguments) {
  // The loop ends at the first start that set display_; failure_ is cleared each time so only the
  // last attempt's reason remains.
  for (int attempt = 0; attempt < kAttempts && display_.empty(); ++attempt) {
    failure_.clear();
    start(nextDisplayNumber(), extraArguments);
    // A number another server holds ends that server at once; the next one is tried.
  }
}

void PrivateXServer::start(int number, const std::vector<std::string>& extraArguments) {
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of other children; the write end is handed to Xvfb as descriptor
  // 3, the one "-displayfd 3" names.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // Without GLX the server is up in half the time.
  std::vector<std::string> arguments = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-nolisten", "tcp",
                                        "-noreset", "-screen", "0", "320x240x24", "-extension", "GLX"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  try {
    pid_ = spawnTiedChild({arguments,
                           {TiedChildDescriptor::from(pipeFds[1], 3),
                            TiedChildDescriptor::open(STDOUT_FILENO, "/dev/null", O_WRONLY),
                            TiedChildDescriptor::open(STDERR_FILENO, "/dev/null", O_WRONLY)}});
  } catch (const std::system_error&) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Reset so that a later stop() or the destructor sends no signal.
    pid_ = -1;
    failure_ = "Xvfb could not be started (scripts/bootstrap installs it)";
    return;
  }
  ::close(pipeFds[1]);
  // Xvfb writes the display number once it accepts clients; this bound only ends a
  // test whose server never comes up.
  std::string written;
  for (;;) {
    pollfd ready{pipeFds[0], POLLIN, 0};
    // Timeout, error, end of file or newline end the read. For example, "11140\n" yields written
    // "11140" and display ":11140".
    if (::poll(&ready, 1, 20'000) <= 0) break;
    char c = 0;
    if (::read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
    written.push_back(c);
  }
  ::close(pipeFds[0]);
  if (written.empty()) {
    failure_ = "Xvfb did not report display :" + std::to_string(number);
    // Ends the half-started server before the next number is tried.
    stop();
    return;
  }
  display_ = ":" + written;
}

PrivateXServer::~PrivateXServer() { stop(); }

void PrivateXServer::stop() {
  // A second call does nothing, since pid_ is set to -1 once the child is reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Retried on EINTR so the child is always reaped before pid_ is cleared.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ScreenPixels grabScreen(const std::string& display) {
  ScreenPixels screen;
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return screen;
  const Window root = DefaultRootWindow(connection);
  XWindowAttributes attributes{};
  // XGetWindowAttributes returns nonzero on success; on failure the returned screen stays empty.
  if (XGetWindowAttributes(connection, root, &attributes) != 0) {
    if (XImage* image = XGetImage(connection, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
      screen.width = attributes.width;
      screen.height = attributes.height;
      screen.pixels.reserve(static_cast<std::size_t>(screen.width) * static_cast<std::size_t>(screen.height));
      for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
          // Only the low 24 bits of the pixel are kept and alpha is forced to 0xff, giving the
          // 0xffRRGGBB form.
          screen.pixels.push_back(0xff000000u | static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffffu));
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(connection);
  return screen;
}

XTestTypist::XTestTypist(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
}

XTestTypist::~XTestTypist() { XCloseDisplay(display_); }

void XTestTypist::press(unsigned long keysym, unsigned afterMilliseconds) {
  // The keysym goes through the display's current keyboard map, and afterMilliseconds is XTest's
  // delay argument.
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), True, afterMilliseconds);
}

void XTestTypist::release(unsigned long keysym, unsigned afterMilliseconds) {
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), False, afterMilliseconds);
}

void XTestTypist::sync() { XSync(display_, False); }

void XTestTypist::flush() { XFlush(display_); }

void XTestTypist::setAutoRepeat(unsigned delayMilliseconds, unsigned intervalMilliseconds) {
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delayMilliseconds, intervalMilliseconds);
  XSync(display_, False);
}

void XTestTypist::grabKey(unsigned long keysym, unsigned modifiers) {
  // Both grab modes are asynchronous, so neither the pointer nor the keyboard freezes while the
  // grab fires.
  XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), True, GrabModeAsync,
           GrabModeAsync);
  // The round trip makes the grab active before the call returns.
  XSync(display_, False);
}

FocusedWindow::FocusedWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display_, window_);
  XEvent event;
  // Focus can only go to a viewable window, so this waits until the server reports the window
  // mapped.
  do {
    XWindowEvent(display_, window_, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

FocusedWindow::~FocusedWindow() { XCloseDisplay(display_); }

std::vector<FocusedWindow::Key> FocusedWindow::takeKeys() {
  // The round trip brings every key the server delivered so far into the queue, and XPending then
  // drains it without blocking.
  XSync(display_, False);
  std::vector<Key> keys;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == KeyPress || event.type == KeyRelease) {
      keys.push_back({event.type == KeyPress,
                      static_cast<unsigned long>(XkbKeycodeToKeysym(display_, event.xkey.keycode, 0, 0))});
    }
  }
  return keys;
}

// Keeps the header's constants equal to X's masks without the header needing any X include.
static_assert(XTestTypist::kControlMask == ControlMask && XTestTypist::kAltMask == Mod1Mask &&
              XTestTypist::kAnyModifier == AnyModifier);

std::string keysymName(unsigned long keysym) {
  const char* name = XKeysymToString(keysym);
  return name != nullptr ? name : "?";
}

// For example, a press and release of Return reads "+Return -Return".
std::string describeKeys(const std::vector<FocusedWindow::Key>& keys) {
  std::string text;
  for (const auto& key : keys) {
    if (!text.empty()) text += ' ';
    text += std::string(key.press ? "+" : "-") + keysymName(key.keysym);
  }
  return text;
}

}  // namespace murmurel::testing
