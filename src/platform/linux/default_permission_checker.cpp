#include "platform/linux/default_permission_checker.h"

#include <poll.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/xcb_reply_wait.h"

namespace murmurel {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// What one probe found: nothing wrong (no problem), an answer that says no, or a check
// that could not be made (undetermined).
struct ProbeFinding {
  std::string problem;
  bool undetermined = false;

  bool fine() const { return problem.empty(); }
  ProbeFinding prefixed(const std::string& what) const { return {what + problem, undetermined}; }
};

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

  // Whether the server offers an extension whose requests libxcb sends for us; nullopt
  // when it did not say in time. libxcb asks for such an extension with a wait of its
  // own that has no bound, so the question goes out ahead and a round trip, which has
  // ours, brings its answer in. An extension request sent to a server without the
  // extension would end the connection.
  std::optional<bool> offers(xcb_extension_t* extension) {
    xcb_prefetch_extension_data(connection_, extension);
    if (!roundTrip()) return std::nullopt;
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
    if (data == nullptr) return std::nullopt;
    return data->present != 0;
  }

  std::optional<bool> hasExtension(const char* name) {
    const xcb_query_extension_cookie_t cookie =
        xcb_query_extension(connection_, static_cast<std::uint16_t>(std::strlen(name)), name);
    XcbPtr<void> reply;
    XcbPtr<xcb_generic_error_t> error;
    if (!await(cookie.sequence, reply, error)) return std::nullopt;
    return reply && static_cast<xcb_query_extension_reply_t*>(reply.get())->present != 0;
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

constexpr const char* kXServerSilent = "the X server did not answer";

ProbeFinding probeDisplay(const std::string& displayName, std::chrono::milliseconds timeout) {
  XProbeConnection x(displayName, timeout);
  if (!x.usable()) return {"cannot connect to the X display " + displayLabel(displayName)};
  const std::optional<bool> input = x.offers(&xcb_input_id);
  if (!input) return {kXServerSilent, true};
  if (!*input) return {"the X server lacks XInput 2.2"};
  const xcb_input_xi_query_version_cookie_t version = xcb_input_xi_query_version(x.get(), 2, 2);
  XcbPtr<void> reply;
  XcbPtr<xcb_generic_error_t> error;
  if (!x.await(version.sequence, reply, error)) return {kXServerSilent, true};
  if (!reply) return {"the X server lacks XInput 2.2"};
  const auto* v = static_cast<xcb_input_xi_query_version_reply_t*>(reply.get());
  if (v->major_version < 2 || (v->major_version == 2 && v->minor_version < 2)) {
    return {"the X server lacks XInput 2.2"};
  }
  const std::optional<bool> xtest = x.hasExtension("XTEST");
  if (!xtest) return {kXServerSilent, true};
  if (!*xtest) return {"the X server lacks XTEST"};
  return {};
}

// Bus connections of our own (sd-bus connections are not shared between threads).
// Closed without a flush: sd_bus_flush waits for the connection's set-up with no bound
// of ours, and nothing is left to send once a probe has its answers.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct BusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageUnref>;

struct BusSlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusSlotPtr = std::unique_ptr<sd_bus_slot, BusSlotUnref>;

// A failure of ours in talking to a bus that broke the conversation off rather than
// answering it: the bus is there, or was, and may answer the next time.
bool breaksOff(int error) {
  switch (error) {
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
    case EIO:
      return true;
    default:
      return false;
  }
}

// The errors a bus library or daemon puts in place of a reply that never came.
bool breaksOff(const sd_bus_error* error) {
  return sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT,
                                "org.freedesktop.DBus.Error.TimedOut", SD_BUS_ERROR_DISCONNECTED) != 0;
}

std::string busErrorText(int error) { return std::strerror(error); }

std::string busErrorText(const sd_bus_error* error) {
  if (error->message != nullptr && *error->message != '\0') return error->message;
  if (error->name != nullptr) return error->name;
  return "unknown error";
}

// One connection driven by hand until the probe's deadline. sd_bus_call gives up when a
// signal interrupts its poll (libsystemd 252 returns -EINTR), and it waits for the
// connection's authentication and Hello with a bound of its own (long); here a wait cut
// short is waited again for what is left of the time, and the call stays queued meanwhile,
// so nothing is sent twice.
class BusProbe {
 public:
  explicit BusProbe(Deadline deadline) : deadline_(deadline) {}

  // Nothing when the bus at `address` took us in (authentication and Hello) in time.
  ProbeFinding connect(const std::string& address) {
    for (;;) {
      sd_bus* raw = nullptr;
      int status = sd_bus_new(&raw);
      if (status < 0) return {busErrorText(-status)};
      bus_.reset(raw);
      status = sd_bus_set_address(raw, address.c_str());
      if (status >= 0) status = sd_bus_set_bus_client(raw, 1);
      if (status >= 0) status = sd_bus_start(raw);
      if (status >= 0) break;
      bus_.reset();
      if (status == -EINTR && left() > 0) continue;
      // Nothing listening (ECONNREFUSED, ENOENT) is an answer; a bus too busy to take
      // the connection (EAGAIN) is not.
      return {busErrorText(-status), breaksOff(-status)};
    }
    return drive([this] { return sd_bus_is_ready(bus_.get()) > 0; });
  }

  // Sends `call` and waits for what comes back: in `answer` the reply or the error the
  // other side answered with; the finding says why nothing came.
  ProbeFinding call(sd_bus_message* call, BusMessagePtr& answer) {
    struct Pending {
      BusMessagePtr answer;
      static int arrived(sd_bus_message* message, void* userdata, sd_bus_error*) {
        static_cast<Pending*>(userdata)->answer.reset(sd_bus_message_ref(message));
        return 1;
      }
    } pending;
    const std::uint64_t usec = left();
    if (usec == 0) return {kNoAnswerInTime, true};
    sd_bus_slot* raw = nullptr;
    // The call's own time-out is what is left of ours (0 would mean the library's).
    const int status = sd_bus_call_async(bus_.get(), &raw, call, &Pending::arrived, &pending, usec);
    if (status < 0) return {busErrorText(-status), breaksOff(-status)};
    // Dropping the slot forgets the call, so a late reply never reaches `pending`.
    const BusSlotPtr slot(raw);
    ProbeFinding finding = drive([&pending] { return pending.answer != nullptr; });
    if (finding.fine()) answer = std::move(pending.answer);
    return finding;
  }

  sd_bus* get() const { return bus_.get(); }

 private:
  static constexpr const char* kNoAnswerInTime = "no answer in time";

  // What is left until the deadline, in microseconds.
  std::uint64_t left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    return rest.count() > 0 ? static_cast<std::uint64_t>(rest.count()) : 0;
  }

  // Works the connection until `done`. A call a signal cut short (EINTR) is made again
  // with what is left of the time.
  template <typename Done>
  ProbeFinding drive(Done done) {
    for (;;) {
      if (done()) return {};
      const int processed = sd_bus_process(bus_.get(), nullptr);
      if (processed < 0 && processed != -EINTR) return {busErrorText(-processed), breaksOff(-processed)};
      if (processed > 0) continue;
      const std::uint64_t usec = left();
      if (usec == 0) return {kNoAnswerInTime, true};
      if (processed < 0) continue;
      const int waited = sd_bus_wait(bus_.get(), usec);
      if (waited < 0 && waited != -EINTR) return {busErrorText(-waited), breaksOff(-waited)};
    }
  }

  Deadline deadline_;
  BusPtr bus_;
};

constexpr const char* kA11yService = "org.a11y.Bus";
constexpr const char* kA11yPath = "/org/a11y/bus";

// Calls a method of the accessibility bus's launcher on the session bus; `append` adds
// the arguments.
template <typename Append>
ProbeFinding callLauncher(BusProbe& session, const char* interface, const char* member, Append append,
                          BusMessagePtr& answer) {
  sd_bus_message* raw = nullptr;
  int status = sd_bus_message_new_method_call(session.get(), &raw, kA11yService, kA11yPath, interface, member);
  if (status < 0) return {busErrorText(-status)};
  const BusMessagePtr call(raw);
  status = append(raw);
  if (status < 0) return {busErrorText(-status)};
  return session.call(raw, answer);
}

// What an error answer means for the check, or nothing when `answer` is a reply.
std::optional<ProbeFinding> launcherRefusal(sd_bus_message* answer) {
  const sd_bus_error* error = sd_bus_message_get_error(answer);
  if (error == nullptr) return std::nullopt;
  if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER) != 0) {
    return ProbeFinding{"the accessibility bus is not running"};
  }
  return ProbeFinding{"cannot ask the accessibility bus: " + busErrorText(error), breaksOff(error)};
}

ProbeFinding probeAccessibilityBus(const std::string& address, std::chrono::milliseconds timeout) {
  if (address.empty()) return {"no session bus"};
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  BusProbe session(deadline);
  if (const ProbeFinding finding = session.connect(address); !finding.fine()) {
    return finding.prefixed("cannot reach the session bus: ");
  }

  int enabled = 0;
  {
    BusMessagePtr answer;
    const ProbeFinding finding = callLauncher(
        session, "org.freedesktop.DBus.Properties", "Get",
        [](sd_bus_message* call) { return sd_bus_message_append(call, "ss", "org.a11y.Status", "IsEnabled"); },
        answer);
    if (!finding.fine()) return finding.prefixed("cannot ask the accessibility bus: ");
    if (auto refusal = launcherRefusal(answer.get())) return *refusal;
    int status = sd_bus_message_enter_container(answer.get(), 'v', "b");
    if (status >= 0) status = sd_bus_message_read(answer.get(), "b", &enabled);
    if (status < 0) return {"cannot ask the accessibility bus: " + busErrorText(-status)};
  }
  if (enabled == 0) return {"accessibility is turned off"};

  std::string a11yAddress;
  {
    BusMessagePtr answer;
    const ProbeFinding finding = callLauncher(
        session, "org.a11y.Bus", "GetAddress", [](sd_bus_message*) { return 0; }, answer);
    if (!finding.fine()) return finding.prefixed("cannot ask the accessibility bus: ");
    if (auto refusal = launcherRefusal(answer.get())) return *refusal;
    const char* text = nullptr;
    if (sd_bus_message_read(answer.get(), "s", &text) >= 0 && text != nullptr) a11yAddress = text;
  }
  if (a11yAddress.empty()) return {"the accessibility bus has no address"};
  BusProbe a11y(deadline);
  if (const ProbeFinding finding = a11y.connect(a11yAddress); !finding.fine()) {
    return finding.prefixed("cannot reach the accessibility bus: ");
  }
  return {};
}

// Asks the launcher to turn accessibility on; what came of it, the polling sees.
void enableAccessibility(const std::string& address, std::chrono::milliseconds timeout) {
  if (address.empty()) return;
  BusProbe session(std::chrono::steady_clock::now() + timeout);
  if (!session.connect(address).fine()) return;
  BusMessagePtr answer;
  callLauncher(
      session, "org.freedesktop.DBus.Properties", "Set",
      [](sd_bus_message* call) { return sd_bus_message_append(call, "ssv", "org.a11y.Status", "IsEnabled", "b", 1); },
      answer);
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
  // Only a server that took the connection can keep us waiting (nothing listening
  // refuses at once): no answer, not a refusal.
  if (status == PA_ERR_TIMEOUT) return {MicrophoneAuthorizationStatus::other, "the sound server did not answer in time"};
  return {MicrophoneAuthorizationStatus::denied, std::string("the sound server refused the connection: ") +
                                                     pa_strerror(status)};
}

AccessibilityTrust DefaultPermissionChecker::accessibilityTrust(bool prompt) {
  // The answer is the state before the prompt took effect, as the polling picks the
  // change up; so the bus is asked first and only then told to turn accessibility on.
  ProbeFinding finding = probeDisplay(options_.displayName, options_.timeout);
  if (finding.fine()) finding = probeAccessibilityBus(options_.sessionBusAddress, options_.timeout);
  if (prompt) enableAccessibility(options_.sessionBusAddress, options_.timeout);
  return {finding.fine(), finding.problem, finding.undetermined};
}

std::string DefaultPermissionChecker::eventTapProblem() {
  XProbeConnection x(options_.displayName, options_.timeout);
  if (!x.usable()) return "cannot connect to the X display " + displayLabel(options_.displayName);

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
  const std::optional<bool> input = x.offers(&xcb_input_id);
  if (!input) return kXServerSilent;
  if (!*input) return "the X server lacks XInput 2.2";
  const int selectError =
      x.requestError(xcb_input_xi_select_events_checked(x.get(), x.root(), 1, &selection.head).sequence);
  if (selectError != 0) return selectError < 0 ? kXServerSilent : "raw key events were refused";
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
    problem = grabError == XCB_ACCESS ? "another program holds a key of the hotkey" : kXServerSilent;
    break;
  }
  if (problem.empty()) x.roundTrip();  // the ungrabs reach the server before we leave
  return problem;
}

bool DefaultPermissionChecker::canCreateEventTap() { return eventTapProblem().empty(); }

}  // namespace murmurel
