#pragma once

#include <QApplication>

namespace murmurel::testing {

// The one Qt application of a test program, made on first use and kept until the
// program ends. Widgets need a QApplication; which display it uses is fixed by the
// first call of the program (CTest runs each suite in a process of its own).
inline void ensureQtApplication(const char* platform) {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "murmurel_ui_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", platform);
  // Never destroyed: at exit Qt's own globals (the icon loader among them) may be gone
  // before a static application, whose destructor still reaches them.
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
}

// On the display of the test desktop (scripts/with-desktop).
inline void ensureQtApplication() { ensureQtApplication("xcb"); }

// Without a display: widget logic, drawn into memory.
inline void ensureOffscreenQtApplication() { ensureQtApplication("offscreen"); }

}  // namespace murmurel::testing
