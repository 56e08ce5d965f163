#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QStyle>

#include "ui/test_support/qt_test_application.h"

namespace murmurel::testing {

// The test program's widgets application on the Qt platform `platform` ("offscreen" for
// widget logic, "xcb" for the test desktop's display), with the same look wherever the
// tests run. False when this process already runs it on another platform (another
// suite's): run the suite on its own, as CTest does.
inline bool ensureWidgetsApplication(const char* platform = "offscreen") {
  ensureQtApplication(platform);
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  if (QGuiApplication::platformName() != QString::fromLatin1(platform)) return false;
  if (QApplication::style()->name() != QStringLiteral("fusion")) QApplication::setStyle(QStringLiteral("Fusion"));
  return true;
}

}  // namespace murmurel::testing
