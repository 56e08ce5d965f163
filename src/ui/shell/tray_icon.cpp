/*
 * Keeps a system tray icon in step with the service's readiness and the dictation state. update()
 * asks trayIconName() for a theme name and trayToolTip() for the text, and touches the icon and
 * tooltip only when these change. iconFor() prefers the desktop theme's icon and draws one itself
 * when the theme has none. A tray activation, other than a context-menu request, is passed on
 * through onActivated.
 */
#include "ui/shell/tray_icon.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "session/session_presentation.h"

namespace murmurel {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A context-menu request is not passed on; every other activation calls onActivated, if it is
    // set.
    if (reason == QSystemTrayIcon::Context) return;
    if (onActivated) onActivated();
  });
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::update(bool isServiceReady, const DictationState& state, const std::string& statusMessage) {
  const std::string name(trayIconName(isServiceReady, state));
  // The icon is rebuilt only when the theme name changes, so repeated updates in the same state
  // leave it alone.
  if (name != iconName_) {
    iconName_ = name;
    icon_.setIcon(iconFor(name));
  }
  const QString tip = QString::fromStdString(trayToolTip(isServiceReady, state, statusMessage));
  if (icon_.toolTip() != tip) icon_.setToolTip(tip);
}

void TrayIcon::show() { icon_.show(); }
void TrayIcon::hide() { icon_.hide(); }
QString TrayIcon::toolTip() const { return icon_.toolTip(); }
QRect TrayIcon::geometry() const { return icon_.geometry(); }

QIcon TrayIcon::iconFor(std::string_view themeName) {
  // A string_view is not null-terminated, so its length is passed explicitly.
  const QString name = QString::fromUtf8(themeName.data(), static_cast<qsizetype>(themeName.size()));
  QIcon themed = QIcon::fromTheme(name);
  if (!themed.isNull()) return themed;
  // Drawn: a dot for ready, a ring while loading, a triangle for a problem, three dots
  // while processing.
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 6));
  // Prefix matching means any name that starts with one of these stems gets that drawing.
  if (name.startsWith("dialog-warning")) {
    QPainterPath triangle;
    triangle.moveTo(32, 6);
    triangle.lineTo(60, 58);
    triangle.lineTo(4, 58);
    triangle.closeSubpath();
    painter.setBrush(QColor(0xe0, 0xa0, 0x00));
    painter.drawPath(triangle);
  } else if (name.startsWith("content-loading")) {
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(32, 32), 24, 24);
  } else if (name.startsWith("emblem-synchronizing")) {
    painter.setBrush(QColor(0x30, 0x30, 0x30));
    for (int x : {12, 32, 52}) painter.drawEllipse(QPointF(x, 32), 5, 5);
  } else {
    painter.setBrush(QColor(0x30, 0x30, 0x30));
    painter.drawRoundedRect(QRectF(22, 6, 20, 34), 10, 10);
    painter.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, so this draws the lower half-circle under the capsule.
    painter.drawArc(QRectF(12, 16, 40, 34), 180 * 16, 180 * 16);
    painter.drawLine(32, 50, 32, 60);
  }
  return QIcon(pixmap);
}

std::string trayToolTip(bool isServiceReady, const DictationState& state, const std::string& statusMessage) {
  std::string detail;
  // Until the service is ready, the state is ignored; the status message is shown, or a
  // placeholder if it is empty.
  if (!isServiceReady) {
    detail = statusMessage.empty() ? "Checking local models…" : statusMessage;
  } else {
    switch (state.kind) {
      case DictationState::Kind::error:
      case DictationState::Kind::notReady: detail = state.message; break;
      case DictationState::Kind::idle: detail = "Ready"; break;
      case DictationState::Kind::recording: detail = "Recording…"; break;
      case DictationState::Kind::processing: detail = "Processing…"; break;
    }
  }
  // For example, a ready service in the idle state gives "Murmurel — Ready".
  return "Murmurel — " + detail;
}

}  // namespace murmurel
