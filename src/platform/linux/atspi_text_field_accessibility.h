#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/text_field_accessibility.h"

namespace murmurel {

class FrontmostApplicationSource;

// The focused text field and its changes through AT-SPI. libatspi is not thread-safe,
// so every call of it runs on one thread of this object's own, which also runs the
// GLib main context that delivers the text-changed events. The other threads hand
// their calls to it and wait (each AT-SPI call has AT-SPI's own time limit).
//
// When the accessibility bus cannot be reached, no field is ever focused.
//
// Applications keep their own "active" and "focused" states, and the registry may list
// one that has just quit, so the focused field is looked for in the application of the
// window the window manager calls active, when `frontmost` tells it, and never in one
// whose process is gone.
class AtspiTextFieldAccessibility final : public TextFieldAccessibility {
 public:
  explicit AtspiTextFieldAccessibility(FrontmostApplicationSource* frontmost = nullptr);
  ~AtspiTextFieldAccessibility() override;
  AtspiTextFieldAccessibility(const AtspiTextFieldAccessibility&) = delete;
  AtspiTextFieldAccessibility& operator=(const AtspiTextFieldAccessibility&) = delete;

  // Whether the accessibility bus answered at start.
  bool available() const;

  std::shared_ptr<AccessibleTextField> focusedTextField() override;
  std::unique_ptr<TextChangeSubscription> observeTextChanges(const std::shared_ptr<AccessibleTextField>& field,
                                                             std::function<void()> onChange,
                                                             std::string& failure) override;

  struct Core;

 private:
  FrontmostApplicationSource* frontmost_;
  std::shared_ptr<Core> core_;
};

}  // namespace murmurel
