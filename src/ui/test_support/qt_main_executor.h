#pragma once

// The application's main thread, played by the test thread: the production executor
// posts work to Qt's event loop, and the test runs that loop (which also serves our
// clipboard to the other clients) until what it waits for holds.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <utility>

#include "base/main_executor.h"
#include "ui/shell/qt_main_executor.h"

namespace murmurel::testing {

class QtMainExecutor final : public MainExecutor {
 public:
  // How long a wait lasts at the most; only ever reached when a test fails.
  static constexpr std::chrono::seconds kPatience{30};

  void post(std::function<void()> work) override { main_.post(std::move(work)); }

  // Runs Qt's events, posted work among them, until `done` holds; false when it does
  // not within the patience. `done` is read on this thread, between the events.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
    }
  }

 private:
  ::murmurel::QtMainExecutor main_;
};

}  // namespace murmurel::testing
