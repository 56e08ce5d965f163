#pragma once

#include <QGuiApplication>

namespace murmurel::testing {

// The one Qt application of a test program, on the display of the test desktop; made
// on first use and kept until the program ends.
inline void ensureQtApplication() {
  static int argc = 1;
  static char name[] = "murmurel_ui_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "xcb");
  static QGuiApplication application(argc, argv);
}

}  // namespace murmurel::testing
