#include "ui/indicator/recording_indicator_panel.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QLayout>
#include <QWindow>

#include "platform/linux/x11_window_hints.h"

namespace murmurel {

RecordingIndicatorPanel::RecordingIndicatorPanel(X11WindowHints* hints)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      hints_(hints) {
  setObjectName(QStringLiteral("RecordingIndicatorPanel"));
  setWindowTitle(QStringLiteral("Recording indicator"));
  setAccessibleName(QStringLiteral("Recording indicator"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
  const bool composited = hints_ == nullptr || hints_->compositingActive();
  setAttribute(Qt::WA_TranslucentBackground, composited);

  view_ = new RecordingIndicatorView(this);
  view_->setOpaqueBackground(!composited);

  fade_ = new QPropertyAnimation(this, "windowOpacity", this);
  fade_->setDuration(kFadeMilliseconds);
  QObject::connect(fade_, &QPropertyAnimation::finished, this, [this] {
    if (orderingOut_) {
      hintsAwaitMap_ = false;
      QWidget::hide();
    } else if (hints_ != nullptr) {
      // The manager has framed the window by now (it does so after the map).
      hints_->passClicksThroughFrame(winId(), ignoresMouseEvents_);
    }
  });

  // The native window exists from here on, so the hints can go on before its first map.
  winId();
  windowHandle()->installEventFilter(this);
  // The placeholder content gives the first size; the manager replaces it at once.
  currentState_ = DictationState::recording();
  updateView();
  QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this](QScreen*) {
    if (isVisible()) updateView();
  });
}

RecordingIndicatorPanel::~RecordingIndicatorPanel() = default;

void RecordingIndicatorPanel::setCurrentState(DictationState state) {
  currentState_ = std::move(state);
  updateView();
}

void RecordingIndicatorPanel::setCurrentWarningOpacity(double opacity) {
  currentWarningOpacity_ = opacity;
  updateView();
}

void RecordingIndicatorPanel::setCurrentPowerMode(PowerMode mode) {
  currentPowerMode_ = mode;
  updateView();
}

std::string RecordingIndicatorPanel::handsFreeTipMessage(std::string_view chord) {
  return "Tip: Press " + std::string(chord) + " for hands-free mode";
}

void RecordingIndicatorPanel::setHandsFreeChord(std::string chord) {
  if (chord == handsFreeChord_) return;
  handsFreeChord_ = std::move(chord);
  updateView();
}

void RecordingIndicatorPanel::setCurrentHandsFreeTipOpacity(double opacity) {
  currentHandsFreeTipOpacity_ = opacity;
  updateView();
}

void RecordingIndicatorPanel::setSessionState(RecordingIndicatorSessionState state) {
  sessionState_ = state;
  updateView();
}

void RecordingIndicatorPanel::updateView() {
  const bool recording = currentState_.kind == DictationState::Kind::recording;
  RecordingIndicatorContent content;
  content.state = currentState_;
  content.powerMode = currentPowerMode_;
  content.warningOpacity = currentWarningOpacity_;
  content.handsFreeTipOpacity = currentHandsFreeTipOpacity_;
  content.isHandsFree = sessionState_.isHandsFree;
  content.elapsedTime = sessionState_.elapsedTime;
  if (recording) content.onCancel = onCancel_;
  content.warningMessage = kWarningMessage;
  content.handsFreeTipMessage = handsFreeTipMessage(handsFreeChord_);
  view_->setContent(std::move(content));
  // The capsule takes its new size now, so that it is centred with it.
  view_->layout()->activate();
  const QSize size = view_->sizeHint();
  view_->resize(size);
  setFixedSize(size);
  applyShape();
  placeOnScreen();
  // Clicks reach the capsule only while there is a recording to cancel.
  if (!orderingOut_) setIgnoresMouseEvents(!recording);
}

void RecordingIndicatorPanel::placeOnScreen() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect free = screen->availableGeometry();
  const QSize size = this->size();
  move(free.x() + (free.width() - size.width()) / 2, free.y() + free.height() - kBottomMargin - size.height());
}

void RecordingIndicatorPanel::applyShape() {
  if (!view_->opaqueBackground()) return;
  // Without a compositor the window itself is cut to the capsule.
  setMask(QRegion(view_->capsulePath().toFillPolygon().toPolygon()));
}

void RecordingIndicatorPanel::setIgnoresMouseEvents(bool ignore) {
  ignoresMouseEvents_ = ignore;
  QWindow* window = windowHandle();
  if (window == nullptr) return;
  // Qt gives a window that takes input again an input region of the size it has at
  // that moment, and keeps it when the window grows: set it anew at every size.
  if (!ignore) window->setFlag(Qt::WindowTransparentForInput, true);
  window->setFlag(Qt::WindowTransparentForInput, ignore);
  if (hints_ != nullptr && isVisible()) hints_->passClicksThroughFrame(winId(), ignore);
}

bool RecordingIndicatorPanel::eventFilter(QObject* watched, QEvent* event) {
  // The first expose after a show: the window manager has mapped the window, so it has
  // seen the hide before it and acts on the requests now.
  if (hintsAwaitMap_ && watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
    hintsAwaitMap_ = !applyWindowHints(true);
  }
  return QWidget::eventFilter(watched, event);
}

bool RecordingIndicatorPanel::applyWindowHints(bool mapped) {
  return hints_ == nullptr || hints_->keepAboveOnAllDesktops(winId(), mapped);
}

void RecordingIndicatorPanel::orderFrontAndFadeIn() {
  orderingOut_ = false;
  fade_->stop();
  setWindowOpacity(0.0);
  if (!isVisible()) {
    // Both ways, whatever the window manager has done with the last hide yet: the
    // properties for a manager that withdrew the window already, the requests once
    // the window is mapped again for one that withdraws it only now (and deletes the
    // properties then).
    applyWindowHints(false);
    QWidget::show();
    hintsAwaitMap_ = true;
  }
  // Showing may have set the window's flags anew from the widget's.
  setIgnoresMouseEvents(currentState_.kind != DictationState::Kind::recording);
  raise();
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  fade_->start();
}

void RecordingIndicatorPanel::fadeOutAndOrderOut() {
  setIgnoresMouseEvents(true);
  if (!isVisible()) return;
  orderingOut_ = true;
  fade_->stop();
  fade_->setStartValue(windowOpacity());
  fade_->setEndValue(0.0);
  fade_->start();
}

}  // namespace murmurel
