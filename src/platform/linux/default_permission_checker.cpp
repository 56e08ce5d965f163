#include "platform/linux/default_permission_checker.h"

#include <poll.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/xcb_reply_wait.h"

namespace murmurel {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// One short-lived connection to the X server whose every wait has a deadline: a server
// that stopped answering makes the probe fail instead of hanging the caller.
class XProbeConnection {
 public:
  XProbeConnection(const std::string& displayName, std::chrono::milliseconds timeout)
      : deadline_(std::chrono::steady_clock::now() + timeout) {
    // No display named is no display: libxcb would otherwise read DISPLAY on its own.
    if (displayName.empty()) return;
    int screen = 0;
    connection_ = xcb_connect(displayName.c_str(), &screen);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) {
      root_ = it.data->root;
      usable_ = true;
    }
  }
  ~XProbeConnection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  XProbeConnection(const XProbeConnection&) = delete;
  XProbeConnection& operator=(const XProbeConnection&) = delete;

  bool usable() const { return usable_ && xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return root_; }

  bool await(unsigned int sequence, XcbPtr<void>& reply, XcbPtr<xcb_generic_error_t>& error) {
    return awaitXcbReply(connection_, sequence, deadline_, reply, error);
  }

  bool roundTrip() { return awaitXcbRoundTrip(connection_, deadline_); }

  // The error code of a checked request without reply, 0 when it succeeded, -1 when
  // the server did not answer.
  int requestError(unsigned int sequence) {
    if (!roundTrip()) return -1;
    XcbPtr<void> reply;
    XcbPtr<xcb_generic_error_t> error;
    if (!await(sequence, reply, error)) return -1;
    return error ? error->error_code : 0;
  }

  bool hasExtension(const char* name) {
    const xcb_query_extension_cookie_t cookie =
        xcb_query_extension(connection_, static_cast<std::uint16_t>(std::strlen(name)), name);
    XcbPtr<void> reply;
    XcbPtr<xcb_generic_error_t> error;
    return await(cookie.sequence, reply, error) && reply &&
           static_cast<xcb_query_extension_reply_t*>(reply.get())->present != 0;
  }

 private:
  Deadline deadline_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  bool usable_ = false;
};

std::string displayLabel(const std::string& displayName) {
  return displayName.empty() ? "(no DISPLAY)" : displayName;
}

// A bus connection of our own (sd-bus connections are not shared between threads),
// whose method calls wait at most the probe's time-out.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

class BusError {
 public:
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  std::string text(int status) const {
    if (error_.message != nullptr) return error_.message;
    if (error_.name != nullptr) return error_.name;
    return std::strerror(-status);
  }
  bool is(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

BusPtr connectBus(const std::string& address, std::chrono::milliseconds timeout, std::string& problem) {
  sd_bus* raw = nullptr;
  if (const int status = sd_bus_new(&raw); status < 0) {
    problem = std::strerror(-status);
    return nullptr;
  }
  BusPtr bus(raw);
  int status = sd_bus_set_address(bus.get(), address.c_str());
  if (status >= 0) status = sd_bus_set_bus_client(bus.get(), 1);
  if (status >= 0) {
    status = sd_bus_set_method_call_timeout(
        bus.get(), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
  }
  if (status >= 0) status = sd_bus_start(bus.get());
  if (status < 0) {
    problem = std::strerror(-status);
    return nullptr;
  }
  return bus;
}

}  // namespace

DefaultPermissionChecker::DefaultPermissionChecker(Options options) : options_(std::move(options)) {}

DefaultPermissionChecker::~DefaultPermissionChecker() = default;

MicrophoneAuthorization DefaultPermissionChecker::microphoneAuthorizationStatus() {
  if (!audio_) {
    PulseAudioInputSystem::Options pulse;
    pulse.server = options_.pulseServer;
    pulse.applicationName = "Murmurel permission check";
    pulse.operationTimeout = options_.timeout;
    audio_ = std::make_unique<PulseAudioInputSystem>(std::move(pulse));
  }
  std::optional<AudioDeviceId> device;
  bool monitor = false;
  const AudioStatus status = audio_->findDefaultInputDevice(device, &monitor);
  if (status == PA_OK && !monitor) return {MicrophoneAuthorizationStatus::authorized, ""};
  // A monitor only replays what a sink plays: the server falls back to one when no
  // capture device is left.
  if (status == PA_OK || status == PA_ERR_NOENTITY) return {MicrophoneAuthorizationStatus::denied, "the sound server has no capture source"};
  return {MicrophoneAuthorizationStatus::denied, std::string("the sound server refused the connection: ") +
                                                     pa_strerror(status)};
}

std::string DefaultPermissionChecker::displayProblem() {
  XProbeConnection x(options_.displayName, options_.timeout);
  if (!x.usable()) return "cannot connect to the X display " + displayLabel(options_.displayName);
  const xcb_input_xi_query_version_cookie_t version = xcb_input_xi_query_version(x.get(), 2, 2);
  XcbPtr<void> reply;
  XcbPtr<xcb_generic_error_t> error;
  std::string problem;
  if (!x.await(version.sequence, reply, error)) {
    problem = "the X server did not answer";
  } else if (!reply) {
    problem = "the X server lacks XInput 2.2";
  } else {
    const auto* v = static_cast<xcb_input_xi_query_version_reply_t*>(reply.get());
    if (v->major_version < 2 || (v->major_version == 2 && v->minor_version < 2)) {
      problem = "the X server lacks XInput 2.2";
    }
  }
  if (problem.empty() && !x.hasExtension("XTEST")) problem = "the X server lacks XTEST";
  return problem;
}

std::string DefaultPermissionChecker::accessibilityBusProblem(bool enable) {
  const std::string& address = options_.sessionBusAddress;
  if (address.empty()) return "no session bus";
  std::string problem;
  BusPtr session = connectBus(address, options_.timeout, problem);
  if (!session) return "cannot reach the session bus: " + problem;

  constexpr const char* kService = "org.a11y.Bus";
  constexpr const char* kPath = "/org/a11y/bus";
  if (enable) {
    BusError error;
    sd_bus_set_property(session.get(), kService, kPath, "org.a11y.Status", "IsEnabled", error.get(), "b", 1);
  }
  int enabled = 0;
  {
    BusError error;
    const int status = sd_bus_get_property_trivial(session.get(), kService, kPath, "org.a11y.Status", "IsEnabled",
                                                   error.get(), 'b', &enabled);
    if (status < 0) {
      if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        return "the accessibility bus is not running";
      }
      return "cannot ask the accessibility bus: " + error.text(status);
    }
  }
  if (enabled == 0) return "accessibility is turned off";

  std::string a11yAddress;
  {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int status =
        sd_bus_call_method(session.get(), kService, kPath, "org.a11y.Bus", "GetAddress", error.get(), &reply, "");
    const char* text = nullptr;
    if (status < 0) return "cannot ask the accessibility bus: " + error.text(status);
    if (sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) a11yAddress = text;
    sd_bus_message_unref(reply);
  }
  if (a11yAddress.empty()) return "the accessibility bus has no address";
  if (!connectBus(a11yAddress, options_.timeout, problem)) return "cannot reach the accessibility bus: " + problem;
  return "";
}

AccessibilityTrust DefaultPermissionChecker::accessibilityTrust(bool prompt) {
  // The answer is the state before the prompt took effect, as the polling picks the
  // change up; so the bus is asked first and only then told to turn accessibility on.
  std::string problem = displayProblem();
  if (problem.empty()) problem = accessibilityBusProblem(false);
  if (prompt) accessibilityBusProblem(true);
  return {problem.empty(), problem};
}

std::string DefaultPermissionChecker::eventTapProblem() {
  XProbeConnection x(options_.displayName, options_.timeout);
  if (!x.usable()) return "cannot connect to the X display " + displayLabel(options_.displayName);

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
  const int selectError =
      x.requestError(xcb_input_xi_select_events_checked(x.get(), x.root(), 1, &selection.head).sequence);
  if (selectError != 0) return selectError < 0 ? "the X server did not answer" : "raw key events were refused";
  selection.mask = 0;
  xcb_input_xi_select_events(x.get(), x.root(), 1, &selection.head);

  const xcb_setup_t* setup = xcb_get_setup(x.get());
  const xcb_get_keyboard_mapping_cookie_t mappingCookie = xcb_get_keyboard_mapping(
      x.get(), setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
  XcbPtr<void> reply;
  XcbPtr<xcb_generic_error_t> error;
  if (!x.await(mappingCookie.sequence, reply, error) || !reply) return "the X server did not tell its keyboard mapping";
  auto* mapping = static_cast<xcb_get_keyboard_mapping_reply_t*>(reply.get());
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
  const int symbolCount = xcb_get_keyboard_mapping_keysyms_length(mapping);
  const int perCode = mapping->keysyms_per_keycode;
  auto keycodeOf = [&](std::uint32_t keysym) -> std::optional<xcb_keycode_t> {
    for (int i = 0; perCode > 0 && i < symbolCount; ++i) {
      if (symbols[i] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + i / perCode);
    }
    return std::nullopt;
  };

  std::string problem;
  for (const KeyGrab& grab : options_.probeGrabs) {
    const std::optional<xcb_keycode_t> keycode = keycodeOf(grab.keysym);
    if (!keycode) continue;  // a key the keyboard lacks cannot be held by anyone
    const int grabError = x.requestError(xcb_grab_key_checked(x.get(), 1, x.root(), grab.modifiers, *keycode,
                                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                                             .sequence);
    if (grabError == 0) {
      xcb_ungrab_key(x.get(), *keycode, x.root(), grab.modifiers);
      continue;
    }
    problem = grabError == XCB_ACCESS ? "another program holds a key of the hotkey" : "the X server did not answer";
    break;
  }
  if (problem.empty()) x.roundTrip();  // the ungrabs reach the server before we leave
  return problem;
}

bool DefaultPermissionChecker::canCreateEventTap() { return eventTapProblem().empty(); }

}  // namespace murmurel
