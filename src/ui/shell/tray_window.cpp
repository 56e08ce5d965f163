#include "ui/shell/tray_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace murmurel {

TrayWindow::TrayWindow(ContentFactory factory, bool asPopup)
    : QWidget(nullptr, asPopup ? Qt::Popup : Qt::Window), factory_(std::move(factory)), asPopup_(asPopup) {
  setWindowTitle("Murmurel");
  setAccessibleName("Murmurel");
  setFixedWidth(kWidth);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
}

TrayWindow::~TrayWindow() = default;

bool TrayWindow::refresh(const std::string& identity) {
  if (content_ != nullptr && identity == identity_) return false;
  identity_ = identity;
  if (content_ != nullptr) {
    layout_->removeWidget(content_);
    delete content_;
    content_ = nullptr;
  }
  if (factory_) {
    content_ = factory_().release();
    if (content_ != nullptr) layout_->addWidget(content_);
  }
  ++buildCount_;
  adjustSize();
  return true;
}

void TrayWindow::setAsPopup(bool asPopup) {
  if (asPopup == asPopup_) return;
  asPopup_ = asPopup;
  hide();
  setWindowFlags(asPopup ? Qt::Popup : Qt::Window);
}

void TrayWindow::present(const QRect& anchor) {
  adjustSize();
  if (asPopup_ && anchor.isValid()) {
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    QPoint at(anchor.left(), anchor.bottom() + 1);
    if (area.isValid()) {
      // Below the icon when there is room, above it otherwise; inside the screen.
      if (at.y() + height() > area.bottom()) at.setY(anchor.top() - height() - 1);
      at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
      at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    move(at);
  }
  show();
  raise();
  activateWindow();
}

}  // namespace murmurel
