/*
 * Fakes for the accessibility interface and the clipboard, driven by public fields the test sets.
 * FakeTextField keeps its text and caret under a lock and records each caret read and each
 * requested text range. Its text() converts offsets in scalars to byte offsets by walking the
 * UTF-8. FakeAccessibility keeps observers in a map keyed by subscription id. edit() changes a
 * field's text and then calls that field's observers on the test's own thread. Destroying a
 * Subscription removes its observer. FakeClipboard keeps its formats in a list.
 */
#pragma once

// A text field and an accessibility interface the test controls: the field's text,
// caret and password flag are set by the test, every read is counted, and changes are
// announced to the observers when the test edits the text.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unicode/utf8.h>

#include "session/clipboard.h"
#include "session/text_field_accessibility.h"

namespace murmurel::testing {

class FakeTextField final : public AccessibleTextField {
 public:
  explicit FakeTextField(std::string text = {}, std::optional<std::int64_t> caret = std::nullopt)
      : text_(std::move(text)), caret_(caret) {}

  // An atomic, so it is read without taking the field's lock.
  bool isPassword() override { return password.load(); }
  std::optional<std::int64_t> caretOffset() override {
    std::lock_guard lock(mutex_);
    ++caretReads;
    return caret_;
  }
  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    std::lock_guard lock(mutex_);
    textReads.push_back({start, end});
    // The requested range is recorded even when the read then fails.
    if (!readable) return std::nullopt;
    // Offsets count scalars, as the accessibility interface does.
    std::vector<std::size_t> boundaries;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
    const auto length = static_cast<std::int32_t>(text_.size());
    for (std::int32_t offset = 0; offset < length;) {
      boundaries.push_back(static_cast<std::size_t>(offset));
      UChar32 c;
      // U8_NEXT advances offset past one code point, and past malformed bytes as well, so the loop
      // always ends.
      U8_NEXT(bytes, offset, length, c);
    }
    // The end of the text closes the last scalar. For example, "a" followed by one two-byte
    // character gives boundaries {0, 1, 3} and a count of 2, so text(1, 2) returns bytes 1 to 3.
    boundaries.push_back(text_.size());
    const auto count = static_cast<std::int64_t>(boundaries.size() - 1);
    const std::int64_t from = std::clamp<std::int64_t>(start, 0, count);
    // end is clamped to no less than from, so a reversed or out-of-range request returns an empty
    // string instead of throwing. For example, text(5, 2) on a 3-scalar text gives from = to = 3.
    const std::int64_t to = std::clamp<std::int64_t>(end, from, count);
    return text_.substr(boundaries[static_cast<std::size_t>(from)],
                        boundaries[static_cast<std::size_t>(to)] - boundaries[static_cast<std::size_t>(from)]);
  }
  // Set pid to nullopt for a field whose application is gone.
  std::optional<std::int64_t> processId() override { return pid; }

  void setText(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void setCaret(std::optional<std::int64_t> caret) {
    std::lock_guard lock(mutex_);
    caret_ = caret;
  }
  std::size_t textReadCount() {
    std::lock_guard lock(mutex_);
    return textReads.size();
  }

  std::atomic<bool> password{false};
  bool readable = true;
  std::optional<std::int64_t> pid = 4242;
  int caretReads = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> textReads;

 private:
  std::mutex mutex_;
  std::string text_;
  std::optional<std::int64_t> caret_;
};

class FakeAccessibility final : public TextFieldAccessibility {
 public:
  // Whatever the test stored; nullptr when nothing is set.
  std::shared_ptr<AccessibleTextField> focusedTextField() override { return focused; }

  std::unique_ptr<TextChangeSubscription> observeTextChanges(const std::shared_ptr<AccessibleTextField>& field,
                                                             std::function<void()> onChange,
                                                             std::string& failure) override {
    // Nothing is registered here, and subscriptions is not incremented.
    if (!observable) {
      failure = "no events";
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    // Observers are keyed by the field's address, which edit() compares against.
    observers_[id] = {field.get(), std::move(onChange)};
    ++subscriptions;
    return std::make_unique<Subscription>(*this, id);
  }

  // The user's edit: the text changes and every observer of the field hears of it.
  void edit(FakeTextField& field, std::string text) {
    // The text is changed before any handler runs, so handlers that read it see the new text.
    field.setText(std::move(text));
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, observer] : observers_) {
        if (observer.first == &field) handlers.push_back(observer.second);
      }
    }
    // Handlers run after the lock is released, so a handler may destroy its own subscription,
    // whose destructor takes that lock. A handler copied before its subscription ended still runs
    // this once.
    for (auto& handler : handlers) handler();
  }

  std::size_t observerCount() {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

  std::shared_ptr<AccessibleTextField> focused;
  bool observable = true;
  std::atomic<int> subscriptions{0};

 private:
  class Subscription final : public TextChangeSubscription {
   public:
    Subscription(FakeAccessibility& owner, int id) : owner_(owner), id_(id) {}
    // Holds a reference to its owner, so it must be destroyed before the FakeAccessibility.
    ~Subscription() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.observers_.erase(id_);
    }

   private:
    FakeAccessibility& owner_;
    int id_;
  };

  std::mutex mutex_;
  int nextId_ = 1;
  std::map<int, std::pair<AccessibleTextField*, std::function<void()>>> observers_;
};

// The clipboard as a list of formats; "text/plain;charset=utf-8" is its plain text.
class FakeClipboard final : public Clipboard {
 public:
  static constexpr const char* kPlainText = "text/plain;charset=utf-8";

  ClipboardContents contents() override { return formats; }
  bool setContents(const ClipboardContents& contents) override {
    // Failed writes are counted too.
    ++writes;
    if (failWrites) {
      // A failed write leaves the clipboard empty rather than unchanged.
      formats.clear();
      return false;
    }
    formats = contents;
    return true;
  }
  bool setText(const std::string& text, const ClipboardContents& extraFormats) override {
    ++writes;
    // The plain text always comes first, followed by the extra formats. This path ignores
    // failWrites and always succeeds.
    formats = {{kPlainText, text}};
    formats.insert(formats.end(), extraFormats.begin(), extraFormats.end());
    return true;
  }
  std::optional<std::string> plainText() override {
    for (const auto& [type, bytes] : formats) {
      // The first plain-text entry wins if there are several.
      if (type == kPlainText) return bytes;
    }
    return std::nullopt;
  }

  ClipboardContents formats;
  bool failWrites = false;
  int writes = 0;
};

}  // namespace murmurel::testing
