#pragma once

#include <atomic>
#include <memory>
#include <string>

struct _XDisplay;

namespace murmurel {

// One Xlib connection that never takes the process down. Xlib's own handlers end the
// process on a protocol error or a broken connection; for the connections made here a
// protocol error is recorded instead, and a broken connection only marks the
// connection lost. Connections Xlib users elsewhere in the process open keep the
// handlers those users chose.
//
// Use from one thread at a time.
class X11Connection {
 public:
  // nullptr when the display cannot be opened. An empty name means $DISPLAY.
  static std::unique_ptr<X11Connection> open(const std::string& displayName);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  _XDisplay* display() const { return display_; }
  int fd() const;

  // After the server went away no Xlib call may touch the display again; only the
  // destructor still does.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

  // The error code of the first protocol error since the last call, or 0.
  int takeError() { return error_.exchange(0); }

  // Waits until the server has handled every request sent so far. false when the
  // connection is lost.
  bool sync();

 private:
  explicit X11Connection(_XDisplay* display);
  static void onConnectionBroken(_XDisplay* display, void* self);
  friend int recordProtocolError(_XDisplay* display, int code);

  _XDisplay* display_;
  std::atomic<bool> lost_{false};
  std::atomic<int> error_{0};
};

}  // namespace murmurel
