#pragma once

#include <string>

namespace murmurel {

// What the platform says about the microphone. Linux has no prompt, so a probe never
// reports notDetermined or restricted there; the cases stay so that the mapping to the
// permission states reads the same wherever the answer comes from. `other` is no answer:
// on Linux, a sound server that took the connection but did not answer in time. It is
// never read as a refusal; the readers keep what they knew before.
enum class MicrophoneAuthorizationStatus { notDetermined, restricted, denied, authorized, other };

struct MicrophoneAuthorization {
  MicrophoneAuthorizationStatus status = MicrophoneAuthorizationStatus::other;
  std::string reason;  // why it is not authorized; empty when it is
  bool operator==(const MicrophoneAuthorization&) const = default;
};

// The answer of the Accessibility check. A check that could not be made is not a "no":
// a quit signal, a loaded machine or a service restarting would otherwise take the
// permission away for one paste or one poll.
//
// Undetermined, conservatively only where a service that is there gave no answer:
// - it did not answer within the check's time-out (a wait interrupted by a signal is
//   repeated until then, so an interruption ends up here only past the time-out);
// - the connection to it broke while we talked (reset, closed, an I/O error), or the bus
//   reported that the peer did not reply (NoReply, Timeout, Disconnected).
// Everything else is an answer and is determined: no X display or bus at the address
// (nothing listening, no such socket, no session bus configured), an X server without
// XInput 2.2 or XTEST, the accessibility bus not running (ServiceUnknown, NameHasNoOwner),
// accessibility turned off, and any other error the bus answers with.
struct AccessibilityTrust {
  bool trusted = false;
  std::string reason;  // why not; empty when trusted
  // The check could not be made; `trusted` is false and says nothing then.
  bool undetermined = false;
  bool operator==(const AccessibilityTrust&) const = default;
};

// The platform probes behind the permission states, replaceable in tests.
//
// On a Linux desktop the microphone is authorized while the sound server accepts our
// connection and has a capture source. The process counts as trusted for
// Accessibility while the X server offers XInput 2.2 and XTest and the AT-SPI bus is
// reachable with accessibility turned on; the event-tap probe then checks that the
// hotkey's keys can actually be held.
//
// Every call blocks for a bounded time and never throws; a signal that interrupts one of
// its waits does not change its answer.
class PermissionCheckerProtocol {
 public:
  virtual ~PermissionCheckerProtocol() = default;

  virtual MicrophoneAuthorization microphoneAuthorizationStatus() = 0;

  // With `prompt` the platform is also asked to grant the trust (on Linux: turn
  // accessibility on for the session); the answer is still the state before that
  // request took effect, as the polling picks the change up.
  virtual AccessibilityTrust accessibilityTrust(bool prompt) = 0;

  // Whether the key listener the hotkey needs can be set up right now.
  virtual bool canCreateEventTap() = 0;
};

}  // namespace murmurel
