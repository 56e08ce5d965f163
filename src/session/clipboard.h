#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmurel {

// What the clipboard offers: each format (a MIME type or an X11 target) with its bytes,
// in the owner's order.
using ClipboardContents = std::vector<std::pair<std::string, std::string>>;

// One of the desktop's selections: the clipboard (the X11 CLIPBOARD selection), or the
// primary selection (PRIMARY: what the middle button and the terminals' Shift+Insert
// paste). Used from the main thread only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Every format on offer that yields data, with its bytes; empty when the selection is
  // empty or its owner does not answer.
  virtual ClipboardContents contents() = 0;
  // Takes the selection and offers these formats; an empty list leaves it empty.
  // false when the selection could not be taken.
  virtual bool setContents(const ClipboardContents& contents) = 0;
  // Takes the selection with `text` as plain text, plus the extra formats given.
  virtual bool setText(const std::string& text, const ClipboardContents& extraFormats) = 0;
  // The plain text on offer; none when there is no text.
  virtual std::optional<std::string> plainText() = 0;
};

}  // namespace murmurel
