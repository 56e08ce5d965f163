#include "ui/shell/tray_window.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace murmurel {

TrayWindow::TrayWindow(ContentFactory factory, bool asPopup, std::function<void()> quit)
    : QWidget(nullptr, asPopup ? Qt::Popup : Qt::Window),
      factory_(std::move(factory)),
      quit_(std::move(quit)),
      asPopup_(asPopup) {
  setWindowTitle("Murmurel");
  setAccessibleName("Murmurel");
  setFixedWidth(kWidth);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // The window's, not the content's: every kind of content shows "Ctrl+Q" beside its
  // Quit row, and a content is thrown away whenever its identity changes. A window
  // shortcut answers only while this window has the keyboard, so never while hidden.
  auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  QObject::connect(quitKey, &QShortcut::activated, this, [this] {
    if (quit_) quit_();
  });
}

bool TrayWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The window is as tall as its content, growing and shrinking with it: a window left
  // taller than its content shows an empty band under "Quit".
  if (event->type() == QEvent::LayoutRequest) adjustSize();
  return handled;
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
    if (content_ != nullptr) {
      layout_->addWidget(content_);
      // Shown now, not when the layout's queued show comes: sized without it, the open
      // window would shrink to nothing, which unmaps it and loses the keyboard.
      content_->show();
    }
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
  anchor_ = anchor;
  adjustSize();
  place();
  show();
  raise();
  activateWindow();
}

void TrayWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The content changes its height while open (a row appears, the list loads): the
  // window grows from where it stands, so it is placed again for its new size.
  if (isVisible()) place();
}

void TrayWindow::place() {
  if (asPopup_) {
    if (!anchor_.isValid()) return;
    QScreen* screen = QGuiApplication::screenAt(anchor_.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    move(trayPopupPosition(anchor_, size(), screen->availableGeometry()));
    return;
  }
  QScreen* screen = placedOnce_ ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  if (!placedOnce_) {
    placedOnce_ = true;
    move(statusWindowPosition(size(), area));
    return;
  }
  // Where the user left it, pulled back onto the screen where it sticks out.
  const QRect frame = frameGeometry();
  QPoint at = frame.topLeft();
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
  if (at != frame.topLeft()) move(at);
}

QPoint trayPopupPosition(const QRect& anchor, const QSize& size, const QRect& area) {
  QPoint at(anchor.left(), anchor.bottom() + 1);
  if (!area.isValid()) return at;
  // Below the icon when there is room, above it otherwise.
  if (at.y() + size.height() > area.bottom() + 1) at.setY(anchor.top() - size.height());
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  return at;
}

QPoint statusWindowPosition(const QSize& size, const QRect& area) {
  const int margin = TrayWindow::kScreenMargin;
  return {std::max(area.left(), area.right() + 1 - margin - size.width()), area.top() + margin};
}

void presentInMiddleOfScreen(QWidget& window) {
  if (!window.isVisible()) {
    window.adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      const QSize size = window.size();
      window.move(std::max(area.left(), area.center().x() - size.width() / 2),
                  std::max(area.top(), area.center().y() - size.height() / 2));
    }
  }
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace murmurel
