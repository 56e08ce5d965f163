#pragma once

#include <string>

namespace murmurel {

// What the platform says about the microphone. Linux has no prompt, so a probe never
// reports notDetermined or restricted there; the cases stay so that the mapping to the
// permission states reads the same wherever the answer comes from.
enum class MicrophoneAuthorizationStatus { notDetermined, restricted, denied, authorized, other };

struct MicrophoneAuthorization {
  MicrophoneAuthorizationStatus status = MicrophoneAuthorizationStatus::other;
  std::string reason;  // why it is not authorized; empty when it is
  bool operator==(const MicrophoneAuthorization&) const = default;
};

struct AccessibilityTrust {
  bool trusted = false;
  std::string reason;  // why not; empty when trusted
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
// Every call blocks for a bounded time and never throws.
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
