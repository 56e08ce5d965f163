#pragma once

#include "session/permission_checker.h"

namespace murmurel::testing {

// A desktop that grants everything: the microphone, the accessibility bus and the tap.
class TrustedPermissions final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
  AccessibilityTrust accessibilityTrust(bool) override { return {true, ""}; }
  bool canCreateEventTap() override { return true; }
};

}  // namespace murmurel::testing
