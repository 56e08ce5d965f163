#pragma once

// Pictures of the windows in the states a test shows, saved in the build folder to be
// looked at.

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <string>

namespace murmurel::testing {

// The widget as it paints itself, at twice its size for a closer look; the path saved.
inline std::string saveScreenshot(QWidget& widget, const std::string& name) {
  const QString folder = QStringLiteral(MURMUREL_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  QPixmap picture(widget.size() * 2);
  picture.setDevicePixelRatio(2);
  picture.fill(Qt::transparent);
  widget.render(&picture, {}, {}, QWidget::DrawChildren);
  picture.save(path);
  return path.toStdString();
}

}  // namespace murmurel::testing
