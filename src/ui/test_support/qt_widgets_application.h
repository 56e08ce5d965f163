#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QStyleFactory>

#include <string>

namespace murmurel::testing {

// The one widgets application of a test process on the Qt platform `platform`
// ("offscreen" for widget logic, "xcb" for the test desktop's display), made on first use
// and kept until the program ends. False when this process already runs another Qt
// application (another suite's, on another platform): run the suite on its own, as CTest
// does.
inline bool ensureWidgetsApplication(const char* platform = "offscreen") {
  static std::string madeFor;
  // Never destroyed: after main() returns, Qt's own globals are partly gone and the
  // application's destructor would crash on them.
  static QApplication* application = nullptr;
  if (QCoreApplication::instance() != nullptr) return application != nullptr && madeFor == platform;
  static int argc = 1;
  static char name[] = "murmurel_ui_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", platform);
  application = new QApplication(argc, argv);
  // The same look wherever the tests run, whatever the desktop's settings say.
  QApplication::setStyle(QStringLiteral("Fusion"));
  madeFor = platform;
  return true;
}

}  // namespace murmurel::testing
