#pragma once

#include <QApplication>

#include <cstdlib>

namespace murmurel::testing {

// The one Qt application of a test program, made on first use and kept until the
// program ends. It is a widgets application, so that the windows' tests can share it.
// It runs on the display of the test desktop when there is one (scripts/with-desktop),
// and offscreen otherwise; QT_QPA_PLATFORM, when set, chooses instead.
inline void ensureQtApplication() {
  static int argc = 1;
  static char name[] = "murmurel_ui_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", std::getenv("DISPLAY") != nullptr ? "xcb" : "offscreen");
  }
  static QApplication application(argc, argv);
}

}  // namespace murmurel::testing
