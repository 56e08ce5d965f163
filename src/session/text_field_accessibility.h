#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murmurel {

// One text field of another application, as the accessibility interface shows it.
// Offsets count characters (Unicode scalar values) from the start of the field's text.
// Every call blocks for a bounded time, never throws, and may come from any thread.
class AccessibleTextField {
 public:
  virtual ~AccessibleTextField() = default;
  // A field that holds a secret (password role or state). Nothing else of it is read.
  virtual bool isPassword() = 0;
  // The insertion point; none when the field cannot tell.
  virtual std::optional<std::int64_t> caretOffset() = 0;
  // The text between two offsets, clipped to the field's text; none when it cannot be
  // read.
  virtual std::optional<std::string> text(std::int64_t start, std::int64_t end) = 0;
  // The process of the application that shows the field; none when it is gone.
  virtual std::optional<std::int64_t> processId() = 0;
};

// Ends the delivery of changes when destroyed; no call of the handler starts after it.
class TextChangeSubscription {
 public:
  virtual ~TextChangeSubscription() = default;
};

// The accessibility interface of the desktop: the focused text field and its changes.
class TextFieldAccessibility {
 public:
  virtual ~TextFieldAccessibility() = default;
  // The field that has the keyboard focus; nullptr when there is none, it has no text,
  // or the desktop's accessibility interface cannot be reached.
  virtual std::shared_ptr<AccessibleTextField> focusedTextField() = 0;
  // Calls `onChange` on the accessibility interface's own thread after every change of
  // the field's text. nullptr (with `failure` set) when the changes cannot be observed.
  virtual std::unique_ptr<TextChangeSubscription> observeTextChanges(const std::shared_ptr<AccessibleTextField>& field,
                                                                     std::function<void()> onChange,
                                                                     std::string& failure) = 0;
};

}  // namespace murmurel
