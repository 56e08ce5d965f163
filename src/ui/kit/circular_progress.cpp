/*
 * Draws a thin progress ring: a full track circle, then a clockwise arc from the top for the
 * clamped fraction. `setProgress` stores the value and asks for a repaint only when it changed.
 */
#include "ui/kit/circular_progress.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "ui/kit/design.h"

namespace murmurel {

CircularProgress::CircularProgress(double progress, QWidget* parent) : QWidget(parent), progress_(progress) {
  setAccessibleName(QStringLiteral("Progress"));
}

void CircularProgress::setProgress(double progress) {
  // A NaN never equals itself, so setting NaN always repaints. paintEvent then treats it as zero.
  if (progress == progress_) return;
  progress_ = progress;
  update();
}

void CircularProgress::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  constexpr qreal kLine = 2;
  const qreal side = std::min(width(), height());
  // The square is centred in the widget and inset by half the line width so the stroke stays
  // inside. At 12 by 12 it is the rectangle (1, 1, 10, 10).
  const QRectF circle((width() - side) / 2 + kLine / 2, (height() - side) / 2 + kLine / 2, side - kLine,
                      side - kLine);
  QPen track(Design::Color::divider(), kLine, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  painter.setPen(track);
  painter.drawEllipse(circle);
  const double fraction = std::isfinite(progress_) ? std::clamp(progress_, 0.0, 1.0) : 0.0;
  if (fraction <= 0) return;
  QPen arc(Design::Color::processing(), kLine, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  painter.setPen(arc);
  // Qt's angles run counter-clockwise from three o'clock in sixteenths of a degree.
  painter.drawArc(circle, 90 * 16, -static_cast<int>(std::lround(fraction * 360 * 16)));
}

}  // namespace murmurel
