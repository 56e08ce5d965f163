#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QStyleFactory>

#include <memory>
#include <string>

namespace murmurel::testing {

// The one widgets application of a test process on the Qt platform `platform`
// ("offscreen" for widget logic, "xcb" for the test desktop's display), made on first use
// and kept until the program ends. False when this process already runs another Qt
// application (another suite's, on another platform): run the suite on its own, as CTest
// does.
inline bool ensureWidgetsApplication(const char* platform = "offscreen") {
  static std::string madeFor;
  // Never destroyed: the Qt globals the application makes while it is built would be
  // torn down at exit before it, and its destructor would then crash the finished test
  // program.
  static QApplication* application = nullptr;
  if (QCoreApplication::instance() != nullptr) return application != nullptr && madeFor == platform;
  static int argc = 1;
  static char name[] = "murmurel_ui_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", platform);
  // The same look wherever the tests run, whatever the desktop's settings say.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  application = new QApplication(argc, argv);
  madeFor = platform;
  return true;
}

}  // namespace murmurel::testing
