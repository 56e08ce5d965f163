#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/permission_checker.h"

namespace murmurel {

class PulseAudioInputSystem;

// What the two permissions mean on a Linux desktop, asked of the services themselves:
// - the microphone: the sound server accepts our connection and has a capture source
//   (the default source); otherwise denied, with the server's reason;
// - Accessibility: the X server offers XInput 2.2 (the hotkey's raw key events) and
//   XTEST (the paste), and the accessibility bus is running with accessibility turned
//   on (reading the focused field); the prompt turns accessibility on;
// - the event-tap probe: raw key events can be selected on the root window and the
//   hotkey's held keys can be grabbed (another client holding one refuses it).
// The X server's probe and the buses' probe each have `timeout` for all their waits, so
// the Accessibility check takes at most twice that (three times with the prompt's
// request); only the X connection's set-up, which libxcb waits for without a bound, is
// outside it. The sound server's probe waits at most `timeout` for each of its
// requests. A signal that interrupts a wait only shortens it: the wait goes on with what
// is left of the time-out. A service that is there but did not answer in time makes the
// answer undetermined (AccessibilityTrust::undetermined, or the microphone's `other`),
// never a refusal. Not safe for concurrent use.
class DefaultPermissionChecker final : public PermissionCheckerProtocol {
 public:
  // A key the hotkey holds with a passive grab, by keysym and X modifier mask.
  struct KeyGrab {
    std::uint32_t keysym = 0;
    std::uint16_t modifiers = 0;
  };

  struct Options {
    std::string displayName;        // empty: no display (the probes fail)
    std::string pulseServer;        // empty: libpulse's own choice
    std::string sessionBusAddress;  // empty: no session bus
    std::chrono::milliseconds timeout{1000};
    // Escape (held while recording) and the default hands-free chord, Super+Space.
    std::vector<KeyGrab> probeGrabs{{0xff1b, 0}, {0x0020, 0x40}};
  };

  explicit DefaultPermissionChecker(Options options);
  ~DefaultPermissionChecker() override;
  DefaultPermissionChecker(const DefaultPermissionChecker&) = delete;
  DefaultPermissionChecker& operator=(const DefaultPermissionChecker&) = delete;

  MicrophoneAuthorization microphoneAuthorizationStatus() override;
  AccessibilityTrust accessibilityTrust(bool prompt) override;
  bool canCreateEventTap() override;

  // Why the key listener cannot be set up, empty when it can (the probe's detail).
  std::string eventTapProblem();

 private:
  Options options_;
  // Kept between checks: the sound server's connection is made again when it dropped.
  std::unique_ptr<PulseAudioInputSystem> audio_;
};

}  // namespace murmurel
