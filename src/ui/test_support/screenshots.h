#pragma once

// Pictures of what the UI tests show, saved in the build folder's "screenshots" for
// people to look at, and the checks that a picture shows something.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace murmurel::testing {

inline QString screenshotFolder() {
#ifdef MURMUREL_SCREENSHOT_DIR
  return QStringLiteral(MURMUREL_SCREENSHOT_DIR);
#else
  return QDir::tempPath() + QStringLiteral("/murmurel-screenshots");
#endif
}

// Saves `image` as "<name>.png" in the screenshot folder; the path, empty when it failed.
inline QString saveScreenshot(const QImage& image, const std::string& name) {
  QDir().mkpath(screenshotFolder());
  const QString path = screenshotFolder() + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
  return image.save(path) ? path : QString();
}

// `widget` drawn into an image of its size (what it paints, its children included).
inline QImage grabWidget(QWidget& widget) { return widget.grab().toImage(); }

// How many colours, rounded to 4 bits a channel, an image holds: a blank or single-colour
// picture has one or two.
inline int distinctColours(const QImage& image) {
  QImage small = image.convertToFormat(QImage::Format_RGB32);
  std::vector<bool> seen(1 << 12);
  int count = 0;
  for (int y = 0; y < small.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(small.constScanLine(y));
    for (int x = 0; x < small.width(); ++x) {
      const int key = ((qRed(line[x]) >> 4) << 8) | ((qGreen(line[x]) >> 4) << 4) | (qBlue(line[x]) >> 4);
      if (!seen[static_cast<std::size_t>(key)]) {
        seen[static_cast<std::size_t>(key)] = true;
        ++count;
      }
    }
  }
  return count;
}

// Runs the event loop until `done` holds, so a window is mapped and painted before it is
// photographed; false after a patience only a fault exhausts.
inline bool runEventsUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace murmurel::testing
