// A desktop's clipboard manager, as far as the tests need one: the manager's side of the
// X11 clipboard-manager convention that GNOME's and Xfce's managers follow. It holds the
// CLIPBOARD_MANAGER selection; when the owner of CLIPBOARD (an application about to
// quit) asks it to convert CLIPBOARD_MANAGER to SAVE_TARGETS, it copies every target the
// owner offers (those the request names, or else the owner's TARGETS), takes CLIPBOARD
// and answers; from then on it serves the copies, until someone else takes CLIPBOARD.
//
//   murmurel_clipboard_manager
//
// Prints "ready" once it holds CLIPBOARD_MANAGER, and "saved N" after each save, N being
// the number of targets it copied. Ends at the end of its input (or on SIGTERM).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// What one conversion gave: the property as Xlib returns it (items of format 32 are
// longs), so that it can be written back as it came.
struct SavedTarget {
  Atom target = None;
  Atom type = None;
  int format = 8;
  unsigned long items = 0;
  std::vector<unsigned char> data;
};

// Larger values than this (in 32-bit units) are not copied: the tests' clipboards are small.
constexpr long kMaxPropertyLongs = 4 << 20;
constexpr int kConversionTimeoutMs = 3000;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class ClipboardManager {
 public:
  explicit ClipboardManager(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    saveTargets_ = atom("SAVE_TARGETS");
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    timestamp_ = atom("TIMESTAMP");
    delete_ = atom("DELETE");
    incr_ = atom("INCR");
    null_ = atom("NULL");
    transfer_ = atom("_MURMUREL_TEST_MANAGER_TRANSFER");
  }

  bool takeManagerSelection() {
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    if (XGetSelectionOwner(display_, manager_) != window_) return false;
    // Announced on the root window, as a manager selection is.
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = DefaultRootWindow(display_);
    announce.xclient.message_type = atom("MANAGER");
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(manager_);
    announce.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, DefaultRootWindow(display_), False, StructureNotifyMask, &announce);
    XSync(display_, False);
    return true;
  }

  void handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      if (request.selection == manager_ && request.target == saveTargets_) {
        save(request);
      } else {
        serve(request);
      }
    } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
      saved_.clear();
    }
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Copies the owner's targets, takes CLIPBOARD, then tells the owner that it may go.
  void save(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    if (request.property != None) wanted = atomsOf(readProperty(request.requestor, request.property, false));
    if (wanted.empty()) wanted = atomsOf(convert(targets_, request.time));
    std::vector<SavedTarget> copies;
    for (Atom target : wanted) {
      if (target == targets_ || target == multiple_ || target == timestamp_ || target == saveTargets_ ||
          target == delete_) {
        continue;
      }
      std::optional<SavedTarget> copy = convert(target, request.time);
      if (!copy) continue;
      copy->target = target;
      copies.push_back(std::move(*copy));
    }
    const bool saved = !copies.empty();
    if (saved) {
      saved_ = std::move(copies);
      XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    }
    if (request.property != None) {
      XChangeProperty(display_, request.requestor, request.property, null_, 32, PropModeReplace, nullptr, 0);
    }
    notify(request, saved ? request.property : None);
    say("saved " + std::to_string(saved ? saved_.size() : 0));
  }

  void serve(const XSelectionRequestEvent& request) {
    const Atom property = request.property != None ? request.property : request.target;
    bool served = false;
    if (request.selection == manager_ && request.target == targets_) {
      const long offered[] = {static_cast<long>(targets_), static_cast<long>(saveTargets_)};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      served = true;
    } else if (request.selection == clipboard_ && !saved_.empty()) {
      if (request.target == targets_) {
        std::vector<long> offered{static_cast<long>(targets_)};
        for (const SavedTarget& copy : saved_) offered.push_back(static_cast<long>(copy.target));
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        served = true;
      }
      for (const SavedTarget& copy : saved_) {
        if (served || copy.target != request.target) continue;
        XChangeProperty(display_, request.requestor, property, copy.type, copy.format, PropModeReplace,
                        copy.data.data(), static_cast<int>(copy.items));
        served = true;
      }
    }
    notify(request, served ? property : None);
  }

  void notify(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  // CLIPBOARD converted to `target` through our own window, waited for a bounded time.
  std::optional<SavedTarget> convert(Atom target, Time time) {
    XDeleteProperty(display_, window_, transfer_);
    XConvertSelection(display_, clipboard_, target, transfer_, window_, time);
    XEvent event;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConversionTimeoutMs);
    while (!XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(left.count()));
    }
    if (event.xselection.property == None) return std::nullopt;
    return readProperty(window_, transfer_, true);
  }

  std::optional<SavedTarget> readProperty(Window window, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, kMaxPropertyLongs, remove ? True : False, AnyPropertyType,
                           &type, &format, &items, &after, &data) != Success) {
      return std::nullopt;
    }
    SavedTarget value;
    value.type = type;
    value.format = format;
    value.items = items;
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data != nullptr) value.data.assign(data, data + items * unit);
    if (data != nullptr) XFree(data);
    // Sent in parts (INCR) or larger than we copy: not kept.
    if (type == None || type == incr_ || after > 0) return std::nullopt;
    return value;
  }

  static std::vector<Atom> atomsOf(const std::optional<SavedTarget>& value) {
    std::vector<Atom> atoms;
    if (!value || value->type != XA_ATOM || value->format != 32) return atoms;
    const auto* longs = reinterpret_cast<const long*>(value->data.data());
    for (unsigned long n = 0; n < value->items; ++n) atoms.push_back(static_cast<Atom>(longs[n]));
    return atoms;
  }

  Display* display_;
  Window window_ = None;
  Atom clipboard_, manager_, saveTargets_, targets_, multiple_, timestamp_, delete_, incr_, null_, transfer_;
  std::vector<SavedTarget> saved_;
};

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("murmurel_clipboard_manager: cannot open the display\n", stderr);
    return 1;
  }
  ClipboardManager manager(display);
  if (!manager.takeManagerSelection()) {
    std::fputs("murmurel_clipboard_manager: another clipboard manager runs\n", stderr);
    return 1;
  }
  say("ready");
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      manager.handle(event);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(display);
  return 0;
}
