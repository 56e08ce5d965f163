#pragma once

#include <QApplication>

#include <cstdlib>

namespace murmurel::testing {

// The one Qt application of a test program, made on first use and kept until the
// program ends: on the display of the test desktop when there is one, offscreen
// otherwise (widget logic needs no display).
inline void ensureQtApplication() {
  static int argc = 1;
  static char name[] = "murmurel_ui_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
  }
  // Never destroyed: at exit its destructor would delete the windows Qt keeps for
  // itself (a tool tip) after the thread storage they need is gone.
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
}

// For the widget tests that need no display: offscreen, unless a test of the same
// program made the application on the display already.
inline void ensureOffscreenQtApplication() {
  if (QCoreApplication::instance() == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
  ensureQtApplication();
}

// Whether the application runs on a real X display.
inline bool onX11Display() {
  ensureQtApplication();
  return QGuiApplication::platformName() == QStringLiteral("xcb");
}

}  // namespace murmurel::testing
