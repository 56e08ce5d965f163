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

}  // namespace

ClipboardContents QtClipboard::contents() {
  ClipboardContents saved;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (data == nullptr) return saved;
  const QStringList formats = data->formats();
  std::size_t total = 0;
  for (const QString& format : formats) {
    const QByteArray value = data->data(format);
    const auto size = static_cast<std::size_t>(value.size());
    if (value.isNull() || size > kMaxFormatBytes || total + size > kMaxTotalBytes) continue;
    total += size;
    saved.emplace_back(format.toStdString(), std::string(value.constData(), static_cast<std::size_t>(value.size())));
  }
  return saved;
}

bool QtClipboard::setContents(const ClipboardContents& contents) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (contents.empty()) {
    clipboard->clear(QClipboard::Clipboard);
    return true;
  }
  auto* data = new QMimeData;
  for (const auto& [format, value] : contents) data->setData(QString::fromStdString(format), bytes(value));
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return clipboard->ownsClipboard();
}

bool QtClipboard::setText(const std::string& text, const ClipboardContents& extraFormats) {
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  for (const auto& [format, value] : extraFormats) data->setData(QString::fromStdString(format), bytes(value));
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return clipboard->ownsClipboard();
}

std::optional<std::string> QtClipboard::plainText() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

}  // namespace murmurel
