#include "ui/indicator/main_thread_timers.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace murmurel {

// The parent of every pending timer, so that the ones still waiting go with it.
struct QtMainThreadTimers::Owner {
  QObject parent;
};

QtMainThreadTimers::QtMainThreadTimers() : owner_(std::make_unique<Owner>()) {}

QtMainThreadTimers::~QtMainThreadTimers() = default;

MainThreadTimers::Cancel QtMainThreadTimers::after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto* timer = new QTimer(&owner_->parent);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, work = std::move(work)] {
    timer->deleteLater();
    work();
  });
  timer->start(delay);
  QPointer<QTimer> pending(timer);
  return [pending] {
    if (pending) {
      pending->stop();
      pending->deleteLater();
    }
  };
}

}  // namespace murmurel
