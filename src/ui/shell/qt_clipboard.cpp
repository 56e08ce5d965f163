/*
 * Reads and writes one of Qt's two clipboard modes, fixed by selection_, as a list of format and
 * byte pairs. Each method first maps the selection to a Qt mode and gives up at once (empty list,
 * false or nullopt) when the platform has no primary selection. contents() snapshots another
 * owner's data within the byte caps, so that setContents() can later put it back, and setText()
 * writes a dictation with extra formats beside it. Both writers report whether the application
 * owns the mode afterwards.
 */
#include "ui/shell/qt_clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QStringList>

namespace murmurel {
namespace {

QByteArray bytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

QClipboard::Mode qtClipboardMode(QtClipboard::Selection selection) {
  return selection == QtClipboard::Selection::primary ? QClipboard::Selection : QClipboard::Clipboard;
}

// Whether this platform has the selection at all.
bool qtSelectionSupported(QClipboard::Mode mode) {
  // The CLIPBOARD mode counts as always present; only the primary selection depends on the
  // platform.
  return mode == QClipboard::Clipboard || QGuiApplication::clipboard()->supportsSelection();
}

bool qtOwnsSelection(QClipboard::Mode mode) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
}

}  // namespace

ClipboardContents QtClipboard::contents() {
  ClipboardContents saved;
  const QClipboard::Mode mode = qtClipboardMode(selection_);
  if (!qtSelectionSupported(mode)) return saved;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
  if (data == nullptr) return saved;
  const QStringList formats = data->formats();
  std::size_t total = 0;
  for (const QString& format : formats) {
    const QByteArray value = data->data(format);
    const auto size = static_cast<std::size_t>(value.size());
    // A format is skipped rather than the loop ended, so a later, smaller one may still fit: with
    // formats of 60, 60 and 20 MB the first two reach 120 MB and the third, which would make 140
    // MB, is left out.
    if (value.isNull() || size > kMaxFormatBytes || total + size > kMaxTotalBytes) continue;
    total += size;
    saved.emplace_back(format.toStdString(), std::string(value.constData(), static_cast<std::size_t>(value.size())));
  }
  return saved;
}

bool QtClipboard::setContents(const ClipboardContents& contents) {
  const QClipboard::Mode mode = qtClipboardMode(selection_);
  if (!qtSelectionSupported(mode)) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (contents.empty()) {
    // An empty snapshot is restored as an empty clipboard, reported as true without checking
    // ownership.
    clipboard->clear(mode);
    return true;
  }
  auto* data = new QMimeData;
  for (const auto& [format, value] : contents) data->setData(QString::fromStdString(format), bytes(value));
  clipboard->setMimeData(data, mode);
  return qtOwnsSelection(mode);
}

bool QtClipboard::setText(const std::string& text, const ClipboardContents& extraFormats) {
  const QClipboard::Mode mode = qtClipboardMode(selection_);
  if (!qtSelectionSupported(mode)) return false;
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  for (const auto& [format, value] : extraFormats) data->setData(QString::fromStdString(format), bytes(value));
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data, mode);
  return qtOwnsSelection(mode);
}

std::optional<std::string> QtClipboard::plainText() {
  const QClipboard::Mode mode = qtClipboardMode(selection_);
  if (!qtSelectionSupported(mode)) return std::nullopt;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

}  // namespace murmurel
