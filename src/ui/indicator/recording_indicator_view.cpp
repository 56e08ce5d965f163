/*
 * Draws the floating capsule: single text lines, the round cancel button, animated glyphs, and the
 * view that holds them. The view builds every part once in its constructor, as a column with the
 * warning and tip above a row of badge, time, glyphs, button and message. setContent then only
 * changes texts, opacities and visibility according to the dictation state's kind, so the widgets
 * outlive every change. Glyphs animate by repainting on a timer and computing each frame from the
 * time since they were shown. The capsule is painted as a translucent black rounded path, or as an
 * opaque fill once setOpaqueBackground(true) is called.
 */
#include "ui/indicator/recording_indicator_view.h"

#include "ui/kit/symbol_icons.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace murmurel {
namespace {

// Alpha of the black capsule fill in translucent mode, used by paintEvent.
constexpr double kCapsuleAlpha = 0.85;
// What the translucent capsule looks like over a light desktop, for a display without
// a compositor.
const QColor kOpaqueCapsule(38, 38, 38);
// The badge's UTF-8 bytes, turned into a QString with fromUtf8 in the view's constructor.
constexpr char kEmailBadge[] = "\xF0\x9F\x93\xA7";  // U+1F4E7

// Monospaced text takes the system fixed font and all other text the application font; both then
// get the same pixel size and weight.
QFont indicatorFont(int pixelSize, QFont::Weight weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

double easeInOut(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

QColor white(double alpha) {
  QColor color(Qt::white);
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

}  // namespace

// Minutes never wrap into hours: 3600 seconds gives "60:00", and 59.99 truncates to 59, giving
// "0:59".
std::string elapsedFormatted(double elapsedSeconds) {
  long long whole = 0;
  if (std::isfinite(elapsedSeconds) && elapsedSeconds > 0) {
    // Far beyond any recording; keeps the conversion defined.
    whole = static_cast<long long>(std::min(elapsedSeconds, 1e12));
  }
  // Room enough for the clamp's maximum: 1e12 seconds gives an 11-digit minute count.
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

// ---- IndicatorText ----

IndicatorText::IndicatorText(int pixelSize, QFont::Weight weight, double colorAlpha, bool monospaced, QWidget* parent)
    : QWidget(parent), colorAlpha_(colorAlpha) {
  setFont(indicatorFont(pixelSize, weight, monospaced));
  // Presses pass through the text to whatever lies beneath it in the capsule.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IndicatorText::setText(const QString& text) {
  // setContent sets every text on each change, so unchanged text skips relayout and repaint.
  if (text == text_) return;
  text_ = text;
  // sizeHint depends on the text, so the fixed-size layout has to resize the capsule.
  updateGeometry();
  update();
}

void IndicatorText::setOpacity(double opacity) {
  // Out-of-range opacities from the content are clamped to [0,1] before they reach the painter.
  opacity_ = std::clamp(opacity, 0.0, 1.0);
  update();
}

void IndicatorText::setPixelSize(int size, QFont::Weight weight) {
  QFont f = font();
  f.setPixelSize(size);
  f.setWeight(weight);
  setFont(f);
  updateGeometry();
}

QSize IndicatorText::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text_) + 1, metrics.height()};
}

void IndicatorText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // The opacity multiplies the colour's alpha: the tip, at alpha 0.8 and opacity 0.5, is drawn at
  // an effective 0.4.
  painter.setOpacity(opacity_);
  painter.setPen(white(colorAlpha_));
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

// ---- CancelRecordingButton ----

CancelRecordingButton::CancelRecordingButton(QWidget* parent) : QAbstractButton(parent) {
  setFixedSize(16, 16);
  // NoFocus means a click on the button never moves the keyboard focus to it.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  setToolTip(QStringLiteral("Cancel recording (Esc)"));
  setAccessibleName(QStringLiteral("Cancel recording"));
  setAttribute(Qt::WA_Hover);
}

void CancelRecordingButton::enterEvent(QEnterEvent* event) {
  isHovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CancelRecordingButton::leaveEvent(QEvent* event) {
  isHovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CancelRecordingButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The circle is brighter under the pointer (alpha 0.35) than away from it (0.18).
  painter.setBrush(white(isHovering_ ? 0.35 : 0.18));
  painter.drawEllipse(QRectF(rect()));
  // The "x" symbol at 9, centred.
  painter.drawPixmap(QPointF(3.5, 3.5), symbolPixmap("xmark", Qt::white, 9, devicePixelRatioF()));
}

// ---- IndicatorGlyph ----

IndicatorGlyph::IndicatorGlyph(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
  // The size depends on kind_, which is set before this call.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
  // About 30 frames a second. Each tick only repaints, and the frame is computed from since_, so
  // late ticks cause no drift.
  frames_.setInterval(33);
  QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
}

QSize IndicatorGlyph::sizeHint() const {
  switch (kind_) {
    case Kind::bars:
      // Five 3-pixel bars with 2-pixel gaps make 23 pixels, matching the x = i * 5 spacing in
      // paintEvent.
      return {5 * 3 + 4 * 2, 16};
    case Kind::sparkle:
      return {20, 20};
    case Kind::spinner:
      return {16, 16};
    case Kind::micSlash:
      return {14, 14};
  }
  return {16, 16};
}

double IndicatorGlyph::barHeight(int index, double seconds) {
  constexpr double minHeight = 4;
  constexpr double maxHeight = 16;
  // Each bar lags its left neighbour by 0.1 s and stays at minimum height until its turn. For bar
  // 2 at 0.45 s: local is 0.25, rise is easeInOut(0.5) = 0.5, and the height is 10.
  const double local = seconds - 0.1 * index;
  if (local <= 0) return minHeight;
  const double phase = std::fmod(local, 1.0);
  const double rise = phase < 0.5 ? easeInOut(phase / 0.5) : 1 - easeInOut((phase - 0.5) / 0.5);
  return minHeight + (maxHeight - minHeight) * rise;
}

void IndicatorGlyph::showEvent(QShowEvent* event) {
  // The clock restarts at every show, so each appearance begins at the start of its animation. The
  // microphone glyph is static and starts no timer.
  since_.start();
  if (kind_ != Kind::micSlash) frames_.start();
  QWidget::showEvent(event);
}

void IndicatorGlyph::hideEvent(QHideEvent* event) {
  // Stopping the timer keeps hidden glyphs from repainting.
  frames_.stop();
  QWidget::hideEvent(event);
}

void IndicatorGlyph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Before the first show since_ is invalid, so the first frame is drawn at time 0.
  const double seconds = since_.isValid() ? since_.elapsed() / 1000.0 : 0.0;
  const QRectF box(rect());
  switch (kind_) {
    case Kind::bars: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      for (int i = 0; i < 5; ++i) {
        const double h = barHeight(i, seconds);
        // Each bar is centred vertically: a height of 10 in a 16-pixel box starts at y = 3.
        painter.drawRoundedRect(QRectF(i * 5.0, (box.height() - h) / 2, 3.0, h), 1.5, 1.5);
      }
      break;
    }
    case Kind::sparkle: {
      // The star symbol, a full turn every two seconds.
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.translate(box.center());
      // One turn every two seconds: 1.5 s gives 0.75 of a turn, which is 270 degrees.
      painter.rotate(std::fmod(seconds / 2.0, 1.0) * 360.0);
      const QPixmap star = symbolPixmap("sparkle", Qt::white, 16, devicePixelRatioF());
      // The origin is at the box centre, so an offset of -8 centres the 16-pixel symbol.
      painter.drawPixmap(QPointF(-8, -8), star);
      break;
    }
    case Kind::spinner: {
      painter.setPen(QPen(white(0.25), 2));
      painter.drawEllipse(box.adjusted(2, 2, -2, -2));
      painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
      // Qt arcs use sixteenths of a degree. The negative start angle moves the quarter arc a full
      // turn each second.
      const int start = static_cast<int>(-std::fmod(seconds, 1.0) * 360.0 * 16);
      painter.drawArc(box.adjusted(2, 2, -2, -2), start, 90 * 16);
      break;
    }
    case Kind::micSlash:
      // A 12-pixel symbol offset by 1 sits centred in the 14-pixel box.
      painter.drawPixmap(QPointF(1, 1), symbolPixmap("mic.slash", Qt::white, 12, devicePixelRatioF()));
      break;
  }
}

// ---- RecordingIndicatorView ----

RecordingIndicatorView::RecordingIndicatorView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 8);
  column->setSpacing(4);
  // Texts are never wrapped or cut: the capsule is as large as its content.
  column->setSizeConstraint(QLayout::SetFixedSize);

  warning_ = new IndicatorText(11, QFont::Medium, 1.0, false, this);
  warning_->setAccessibleName(QStringLiteral("Long recording warning"));
  tip_ = new IndicatorText(11, QFont::Medium, 0.8, false, this);
  tip_->setAccessibleName(QStringLiteral("Hands-free tip"));
  column->addWidget(warning_, 0, Qt::AlignHCenter);
  column->addWidget(tip_, 0, Qt::AlignHCenter);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  badge_ = new IndicatorText(12, QFont::Normal, 1.0, false, this);
  badge_->setText(QString::fromUtf8(kEmailBadge));
  badge_->setAccessibleName(QStringLiteral("E-mail mode"));
  elapsed_ = new IndicatorText(11, QFont::Medium, 0.7, true, this);
  elapsed_->setAccessibleName(QStringLiteral("Elapsed time"));
  bars_ = new IndicatorGlyph(IndicatorGlyph::Kind::bars, this);
  bars_->setAccessibleName(QStringLiteral("Recording"));
  cancel_ = new CancelRecordingButton(this);
  sparkle_ = new IndicatorGlyph(IndicatorGlyph::Kind::sparkle, this);
  sparkle_->setAccessibleName(QStringLiteral("Processing"));
  micSlash_ = new IndicatorGlyph(IndicatorGlyph::Kind::micSlash, this);
  micSlash_->setAccessibleName(QStringLiteral("Microphone problem"));
  spinner_ = new IndicatorGlyph(IndicatorGlyph::Kind::spinner, this);
  spinner_->setAccessibleName(QStringLiteral("Preparing"));
  message_ = new IndicatorText(11, QFont::Medium, 1.0, false, this);
  message_->setAccessibleName(QStringLiteral("Indicator message"));
  for (QWidget* part : std::initializer_list<QWidget*>{badge_, elapsed_, bars_, cancel_, sparkle_, micSlash_, spinner_,
                                                       message_}) {
    row->addWidget(part, 0, Qt::AlignVCenter);
  }
  column->addLayout(row);
  column->setAlignment(row, Qt::AlignHCenter);
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
    // A copy: the action may change the content.
    if (auto action = content_.onCancel) action();
  });
  // Applying empty content sets every part's visibility before the first show; with no onCancel
  // the button stays hidden.
  setContent({});
}

void RecordingIndicatorView::setContent(RecordingIndicatorContent content) {
  content_ = std::move(content);
  using Kind = DictationState::Kind;
  const Kind kind = content_.state.kind;
  const bool recording = kind == Kind::recording;
  const bool email = content_.powerMode == PowerMode::email;

  // A message at opacity 0 takes no room at all.
  warning_->setText(QString::fromStdString(content_.warningMessage));
  warning_->setOpacity(content_.warningOpacity);
  warning_->setVisible(recording && content_.warningOpacity > 0);
  tip_->setText(QString::fromStdString(content_.handsFreeTipMessage));
  tip_->setOpacity(content_.handsFreeTipOpacity);
  tip_->setVisible(recording && content_.handsFreeTipOpacity > 0);

  // The e-mail badge shows only while recording or processing, and only in e-mail power mode.
  badge_->setVisible((recording || kind == Kind::processing) && email);
  elapsed_->setText(QString::fromStdString(elapsedFormatted(content_.elapsedTime)));
  // Elapsed time appears only during a hands-free recording.
  elapsed_->setVisible(recording && content_.isHandsFree);
  bars_->setVisible(recording);
  // The button is hidden unless a cancel action is supplied.
  cancel_->setVisible(recording && static_cast<bool>(content_.onCancel));
  sparkle_->setVisible(kind == Kind::processing);
  micSlash_->setVisible(kind == Kind::error);
  spinner_->setVisible(kind == Kind::notReady);
  // The not-ready message is larger and bolder than the error message.
  if (kind == Kind::notReady) {
    message_->setPixelSize(14, QFont::DemiBold);
  } else {
    message_->setPixelSize(11, QFont::Medium);
  }
  message_->setText(QString::fromStdString(content_.state.message));
  message_->setVisible(kind == Kind::error || kind == Kind::notReady);
  update();
}

void RecordingIndicatorView::setOpaqueBackground(bool opaque) {
  opaque_ = opaque;
  // In opaque mode the widget drops translucency, so its pixels are drawn solid.
  setAttribute(Qt::WA_TranslucentBackground, !opaque);
  update();
}

QPainterPath RecordingIndicatorView::capsulePath() const {
  QPainterPath path;
  const QRectF box(rect());
  // A radius of half the height gives the capsule semicircular ends.
  const double radius = box.height() / 2;
  path.addRoundedRect(box, radius, radius);
  return path;
}

void RecordingIndicatorView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (opaque_) {
    // The whole rectangle is filled, corners included.
    painter.fillRect(rect(), kOpaqueCapsule);
    return;
  }
  // Source mode first clears the previous pixels to transparent, so repeated paints don't stack
  // alpha; SourceOver then blends the capsule on top.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(rect(), Qt::transparent);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  QColor fill(Qt::black);
  fill.setAlphaF(static_cast<float>(kCapsuleAlpha));
  painter.fillPath(capsulePath(), fill);
}

}  // namespace murmurel
