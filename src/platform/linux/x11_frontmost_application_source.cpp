/*
 * Finds the frontmost X11 window and its class, instance, process id and title over XCB, and
 * watches the root window for changes of the active window. Each Connection owns one XCB
 * connection and interns the five atoms it needs up front; it becomes usable only when all five
 * answer, and every reply is awaited against a fresh deadline of `timeout`. The source keeps one
 * query connection under queryMutex_, opened lazily by frontmostApplication and dropped when it
 * breaks so that the next call reconnects. focusedWindowTitle reuses that connection and never
 * opens one. The watch runs on a second Connection that is shared with the reactor callback, which
 * drains its events on the reactor's thread.
 */
#include "platform/linux/x11_frontmost_application_source.h"

#include <poll.h>

#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "platform/linux/xcb_reply_wait.h"

namespace murmurel {

namespace {

// WM_CLASS holds two short names; anything longer is not a class.
constexpr std::uint32_t kMaxClassBytes = 4096;

// Each byte of 0x80 or more becomes two UTF-8 bytes, so the result is at most twice the input;
// e.g. 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1ToUtf8(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xc0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return utf8;
}

}  // namespace

class X11FrontmostApplicationSource::Connection {
 public:
  Connection(const std::string& displayName, std::chrono::milliseconds timeout) : timeout_(timeout) {
    int screen = 0;
    // An empty name passes nullptr so that XCB picks the display itself; `screen` receives the
    // default screen number. A failed connect is only detected by the error check, and usable_
    // stays false on every early return.
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screen);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Steps the iterator to the chosen screen; if the roots run out first, the connection stays
    // unusable.
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return;
    root_ = it.data->root;
    constexpr std::array<const char*, 5> kNames{"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
                                                "WM_CLASS"};
    // All five requests go out before any reply is awaited, so they share one round trip.
    // only_if_exists is 0, so missing atoms are created.
    std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
    }
    std::array<xcb_atom_t, kNames.size()> atoms{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      XcbPtr<void> reply;
      XcbPtr<xcb_generic_error_t> error;
      // Each wait gets its own deadline, so the constructor can block for up to five timeouts in
      // all.
      if (!awaitXcbReply(connection_, cookies[i].sequence, deadline(), reply, error) || !reply) return;
      atoms[i] = static_cast<xcb_intern_atom_reply_t*>(reply.get())->atom;
    }
    // The indices follow the order of kNames.
    activeWindow_ = atoms[0];
    netWmName_ = atoms[1];
    utf8String_ = atoms[2];
    netWmPid_ = atoms[3];
    wmClass_ = atoms[4];
    usable_ = true;
  }
  ~Connection() { xcb_disconnect(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Also checks the live error state, so a connection that broke after it was built reports itself
  // unusable.
  bool usable() const { return usable_ && xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t activeWindowAtom() const { return activeWindow_; }

  struct Property {
    std::string bytes;
    xcb_atom_t type = XCB_NONE;
    bool truncated = false;
  };

  // At most `maxBytes` of a property; nullopt when the window has none, is gone or the
  // server did not answer.
  std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t maxBytes) {
    // Rounds up to 32-bit units: 4096 gives 1024 units, but 6 gives 2 units (8 bytes), so the
    // reply may hold up to 3 bytes more than asked.
    const std::uint32_t longs = (maxBytes + 3) / 4;
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection_, 0, window, name, type, 0, longs);
    XcbPtr<void> reply;
    XcbPtr<xcb_generic_error_t> error;
    if (!awaitXcbReply(connection_, cookie.sequence, deadline(), reply, error) || !reply) return std::nullopt;
    auto* value = static_cast<xcb_get_property_reply_t*>(reply.get());
    // A property that does not exist comes back with type None, and one of another type carries no
    // value; both count as missing.
    if (value->type == XCB_NONE || (type != XCB_GET_PROPERTY_TYPE_ANY && value->type != type)) return std::nullopt;
    Property result;
    result.type = value->type;
    const int length = xcb_get_property_value_length(value);
    result.bytes.assign(static_cast<const char*>(xcb_get_property_value(value)),
                        static_cast<std::size_t>(std::max(length, 0)));
    // bytes_after > 0 means the property holds more than was read.
    result.truncated = value->bytes_after > 0;
    return result;
  }

  std::optional<FrontmostApplication> frontmost() {
    // The active window is one 32-bit window id; fewer than 4 bytes, or None, means there is no
    // frontmost window.
    std::optional<Property> active = property(root_, activeWindow_, XCB_ATOM_WINDOW, 4);
    if (!active || active->bytes.size() < 4) return std::nullopt;
    FrontmostApplication application;
    std::memcpy(&application.window, active->bytes.data(), 4);
    if (application.window == XCB_WINDOW_NONE) return std::nullopt;
    // A truncated WM_CLASS is ignored, which leaves both names unset.
    if (std::optional<Property> wmClass = property(application.window, wmClass_, XCB_ATOM_STRING, kMaxClassBytes);
        wmClass && !wmClass->truncated) {
      // "instance\0class\0"; either may be empty.
      const std::string& bytes = wmClass->bytes;
      // For "xterm\0XTerm\0": split is 5, instance is "xterm", end is 11, and className is
      // substr(6, 5), which is "XTerm".
      const std::size_t split = bytes.find('\0');
      std::string instance = bytes.substr(0, split);
      std::string className;
      if (split != std::string::npos) {
        const std::size_t end = bytes.find('\0', split + 1);
        className = bytes.substr(split + 1, end == std::string::npos ? std::string::npos : end - split - 1);
      }
      if (!instance.empty()) application.instanceName = latin1ToUtf8(instance);
      if (!className.empty()) application.className = latin1ToUtf8(className);
    }
    // The pid is optional; without it processId stays unset.
    if (std::optional<Property> pid = property(application.window, netWmPid_, XCB_ATOM_CARDINAL, 4);
        pid && pid->bytes.size() >= 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, pid->bytes.data(), 4);
      application.processId = value;
    }
    return application;
  }

  std::optional<std::string> title(xcb_window_t window, std::size_t maxBytes) {
    // One byte over maxBytes, so a title longer than allowed stays detectable. The cap keeps
    // (maxBytes + 3) in property from overflowing.
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(maxBytes + 1, UINT32_MAX - 4));
    if (std::optional<Property> name = property(window, netWmName_, utf8String_, limit)) {
      // Trims the rounding overshoot: maxBytes 5 gives a limit of 6, 8 bytes are read, and 6 are
      // kept.
      if (name->bytes.size() > limit) name->bytes.resize(limit);
      // Pads a truncated read to the limit, so the result still reads as longer than maxBytes.
      if (name->truncated && name->bytes.size() < limit) name->bytes.resize(limit, ' ');
      return std::move(name->bytes);
    }
    // Older clients only set WM_NAME, in Latin-1.
    if (std::optional<Property> name = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, limit)) {
      std::string utf8 = latin1ToUtf8(name->bytes);
      // Latin-1 expansion can pass the limit; the result is then exactly `limit` bytes.
      if (utf8.size() > limit || name->truncated) utf8.resize(limit, ' ');
      return utf8;
    }
    return std::nullopt;
  }

 private:
  std::chrono::steady_clock::time_point deadline() const { return std::chrono::steady_clock::now() + timeout_; }

  std::chrono::milliseconds timeout_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t activeWindow_ = XCB_NONE;
  xcb_atom_t netWmName_ = XCB_NONE;
  xcb_atom_t utf8String_ = XCB_NONE;
  xcb_atom_t netWmPid_ = XCB_NONE;
  xcb_atom_t wmClass_ = XCB_NONE;
  bool usable_ = false;
};

X11FrontmostApplicationSource::X11FrontmostApplicationSource(Logger& logger, FdReactor& reactor, Options options)
    : options_(std::move(options)), logger_(logger), reactor_(reactor) {}

X11FrontmostApplicationSource::~X11FrontmostApplicationSource() { stopWatching(); }

std::optional<FrontmostApplication> X11FrontmostApplicationSource::frontmostApplication() {
  // Logged once the query lock is released, so that the logger's lock never nests in it.
  const char* problem = nullptr;
  std::optional<FrontmostApplication> front;
  {
    std::lock_guard lock(queryMutex_);
    if (!query_) {
      // Connects lazily here, on the first call or after a loss.
      query_ = std::make_unique<Connection>(options_.displayName, options_.timeout);
      if (query_->usable()) {
        reportedUnreachable_ = false;
      } else {
        query_.reset();
        // Once until a connection works again, not at every decision.
        if (!reportedUnreachable_) problem = "X display unreachable";
        reportedUnreachable_ = true;
      }
    }
    if (query_) front = query_->frontmost();
    // The query itself may have broken the connection. Its result is then discarded, and the
    // connection is dropped so the next call reconnects. Setting the flag keeps later failed
    // reconnects silent.
    if (query_ && !query_->usable()) {
      problem = "X display connection lost";
      query_.reset();
      reportedUnreachable_ = true;  // the loss is reported below
      front.reset();
    }
  }
  if (problem != nullptr) logger_.log(Logger::Level::warn, Logger::Component::service, problem);
  return front;
}

std::optional<std::string> X11FrontmostApplicationSource::focusedWindowTitle(const FrontmostApplication& application,
                                                                            std::size_t maxBytes) {
  std::lock_guard lock(queryMutex_);
  // Depends on a connection opened by frontmostApplication; without one it answers nothing.
  if (!query_ || !query_->usable()) return std::nullopt;
  return query_->title(application.window, maxBytes);
}

bool X11FrontmostApplicationSource::startWatching(std::function<void()> onActivation) {
  // Ends any earlier watch first, so only one watch connection exists at a time.
  stopWatching();
  // Shared because the reactor callback keeps its own reference.
  auto connection = std::make_shared<Connection>(options_.displayName, options_.timeout);
  if (!connection->usable()) return false;
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Other clients may listen on the root window too: event masks are per client.
  XcbPtr<void> reply;
  XcbPtr<xcb_generic_error_t> error;
  const auto cookie = xcb_change_window_attributes_checked(connection->get(), connection->root(), XCB_CW_EVENT_MASK, &mask);
  // The round trip comes first; then the checked request's result is awaited. An error reply means
  // the event mask was not set.
  if (!awaitXcbRoundTrip(connection->get(), std::chrono::steady_clock::now() + options_.timeout) ||
      !awaitXcbReply(connection->get(), cookie.sequence, std::chrono::steady_clock::now() + options_.timeout, reply,
                     error) ||
      error) {
    return false;
  }
  // From here on the connection is read on the reactor's thread alone, and closed with
  // the watch.
  std::lock_guard lock(watchMutex_);
  const int fd = xcb_get_file_descriptor(connection->get());
  watch_ = reactor_.watch(fd, {POLLIN, {}},
                          [this, connection, onActivation = std::move(onActivation)](short) {
                            return readActivations(*connection, onActivation);
                          });
  // A watch id of 0 means the reactor did not accept the descriptor; the connection is released
  // with the lambda.
  if (watch_ == 0) return false;
  // The round trips above may have read events into XCB's queue already.
  reactor_.trigger(watch_);
  return true;
}

void X11FrontmostApplicationSource::stopWatching() {
  std::lock_guard lock(watchMutex_);
  // Zeroes watch_ in the same step, so the destructor's later call passes 0.
  reactor_.unwatch(std::exchange(watch_, 0));
}

std::optional<FdReactor::Interest> X11FrontmostApplicationSource::readActivations(
    Connection& connection, const std::function<void()>& onActivation) {
  bool activated = false;
  // Drains every queued event, so several activations in one wake give a single onActivation call.
  while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(connection.get())}) {
    // The high bit marks events delivered through SendEvent; masking it lets those count too.
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (notify->window == connection.root() && notify->atom == connection.activeWindowAtom()) activated = true;
    }
  }
  if (activated) onActivation();
  if (xcb_connection_has_error(connection.get()) != 0) {
    logger_.log(Logger::Level::warn, Logger::Component::service, "Window watching stopped: the X display went away");
    // One more decision, which finds no window and falls back to the default mode.
    onActivation();
    return std::nullopt;
  }
  // Returning an interest keeps the watch; nullopt above ends it.
  return FdReactor::Interest{POLLIN, {}};
}

}  // namespace murmurel
