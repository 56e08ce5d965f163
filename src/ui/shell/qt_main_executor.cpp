/*
 * Each post queues the work as an event on receiver_, a QObject of the constructing thread, so Qt
 * runs it there; the mutex orders posts against the destructor taking receiver_ away.
 */
#include "ui/shell/qt_main_executor.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace murmurel {

QtMainExecutor::QtMainExecutor() : receiver_(std::make_unique<QObject>()) {}

QtMainExecutor::~QtMainExecutor() {
  std::unique_ptr<QObject> receiver;
  {
    std::lock_guard lock(mutex_);
    receiver.swap(receiver_);
  }
  // Qt drops the events still posted to it.
}

void QtMainExecutor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!receiver_) return;
  QMetaObject::invokeMethod(receiver_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace murmurel
