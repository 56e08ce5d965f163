#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "session/clipboard.h"

namespace murmurel {

// The CLIPBOARD selection, or the primary selection, through Qt. While the application
// owns a selection, Qt serves its formats to the other clients from the main loop, so
// this is used on the GUI thread only, and reads of another owner's data wait in Qt's
// own bounded loop. When the application ends, Qt hands the clipboard it owns to the
// desktop's clipboard manager, where there is one.
class QtClipboard final : public Clipboard {
 public:
  enum class Selection { clipboard, primary };

  // One format larger than this is not saved: a clipboard owner must not be able to
  // make us hold a huge buffer across every paste.
  static constexpr std::size_t kMaxFormatBytes = 64u << 20;
  // And no more than this in all; formats beyond it are not saved.
  static constexpr std::size_t kMaxTotalBytes = 128u << 20;

  // A platform without a primary selection (Wayland) has it always empty and never
  // takes it.
  explicit QtClipboard(Selection selection = Selection::clipboard) : selection_(selection) {}

  ClipboardContents contents() override;
  bool setContents(const ClipboardContents& contents) override;
  bool setText(const std::string& text, const ClipboardContents& extraFormats) override;
  std::optional<std::string> plainText() override;

 private:
  Selection selection_;
};

}  // namespace murmurel
