#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "session/clipboard.h"

namespace murmurel {

// The CLIPBOARD selection through Qt. While the application owns the selection, Qt
// serves its formats to the other clients from the main loop, so this is used on the
// GUI thread only, and reads of another owner's data wait in Qt's own bounded loop.
class QtClipboard final : public Clipboard {
 public:
  // One format larger than this is not saved: a clipboard owner must not be able to
  // make us hold a huge buffer across every paste.
  static constexpr std::size_t kMaxFormatBytes = 64u << 20;
  // And no more than this in all; formats beyond it are not saved.
  static constexpr std::size_t kMaxTotalBytes = 128u << 20;

  ClipboardContents contents() override;
  bool setContents(const ClipboardContents& contents) override;
  bool setText(const std::string& text, const ClipboardContents& extraFormats) override;
  std::optional<std::string> plainText() override;
};

}  // namespace murmurel
