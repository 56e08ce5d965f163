#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace murmurel {

namespace {

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Connections made here, and the handlers that were in place before ours.
struct Registry {
  std::vector<X11Connection*> connections;
  XErrorHandler previousErrorHandler = nullptr;
  XIOErrorHandler previousIOErrorHandler = nullptr;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

X11Connection* findLocked(Display* display) {
  for (X11Connection* connection : registry().connections) {
    if (connection->display() == display) return connection;
  }
  return nullptr;
}

int onIOError(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registryMutex());
    // Returning lets Xlib go on to the connection's own exit handler, which marks it
    // lost instead of ending the process.
    if (findLocked(display) != nullptr) return 0;
    previous = registry().previousIOErrorHandler;
  }
  return previous != nullptr ? previous(display) : 0;
}

}  // namespace

int recordProtocolError(Display* display, int code) {
  std::lock_guard lock(registryMutex());
  X11Connection* connection = findLocked(display);
  if (connection == nullptr) return -1;
  int none = 0;
  connection->error_.compare_exchange_strong(none, code);
  return 0;
}

namespace {

int onProtocolError(Display* display, XErrorEvent* event) {
  if (recordProtocolError(display, event->error_code) == 0) return 0;
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registryMutex());
    previous = registry().previousErrorHandler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

// Puts our handlers in front again, keeping whatever another part of the process set
// meanwhile as the one to hand foreign connections to.
void installHandlersLocked() {
  const XErrorHandler error = XSetErrorHandler(onProtocolError);
  if (error != onProtocolError) registry().previousErrorHandler = error;
  const XIOErrorHandler io = XSetIOErrorHandler(onIOError);
  if (io != onIOError) registry().previousIOErrorHandler = io;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return nullptr;
  std::unique_ptr<X11Connection> connection(new X11Connection(display));
  XSetIOErrorExitHandler(display, &X11Connection::onConnectionBroken, connection.get());
  std::lock_guard lock(registryMutex());
  installHandlersLocked();
  registry().connections.push_back(connection.get());
  return connection;
}

X11Connection::X11Connection(Display* display) : display_(display) {}

X11Connection::~X11Connection() {
  {
    std::lock_guard lock(registryMutex());
    auto& connections = registry().connections;
    connections.erase(std::remove(connections.begin(), connections.end(), this), connections.end());
  }
  // Closing also drops every grab the connection held, even after the server went
  // away (then it only frees memory).
  XCloseDisplay(display_);
}

int X11Connection::fd() const { return ConnectionNumber(display_); }

bool X11Connection::sync() {
  if (lost()) return false;
  XSync(display_, False);
  return !lost();
}

void X11Connection::onConnectionBroken(Display*, void* self) {
  static_cast<X11Connection*>(self)->lost_.store(true, std::memory_order_release);
}

}  // namespace murmurel
