#pragma once

// Finding controls the way assistive tools do: by their accessible name, among a
// widget's descendants (its dialogs and message boxes included).

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace murmurel::testing {

// The first descendant of `root` of type T named `name` that is not hidden by its own
// choice; nullptr when there is none. The type is checked by dynamic_cast, which needs
// no meta-object: T may be any of our widget classes, where Qt's lookups by class work
// only for one that carries Q_OBJECT.
template <typename T = QWidget>
T* findControl(const QWidget& root, const QString& name) {
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (widget->accessibleName() != name || widget->isHidden()) continue;
    if (auto* typed = dynamic_cast<T*>(widget)) return typed;
  }
  return nullptr;
}

// Every descendant of `root` of type T, depth first in the order they were made.
template <typename T>
std::vector<T*> findAll(const QWidget& root) {
  std::vector<T*> found;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (auto* typed = dynamic_cast<T*>(widget)) found.push_back(typed);
  }
  return found;
}

template <typename T = QWidget>
T* findControl(const QWidget& root, const char* name) {
  return findControl<T>(root, QString::fromUtf8(name));
}

// The text of the label named `name`, or "<none>" when there is no such label.
inline std::string labelText(const QWidget& root, const char* name) {
  const QLabel* label = findControl<QLabel>(root, name);
  return label != nullptr ? label->text().toStdString() : std::string("<none>");
}

// Runs the events posted so far (a posted load, a deferred deletion).
inline void processPostedEvents() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace murmurel::testing
