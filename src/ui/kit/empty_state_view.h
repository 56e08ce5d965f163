#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace murmurel {

// The one-line note where a list has no entries: caption text in the secondary colour at
// the leading edge of the full width.
class EmptyStateView final : public QWidget {
  // Looked up by class among a tab's widgets.
  Q_OBJECT

 public:
  explicit EmptyStateView(const QString& message, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
};

}  // namespace murmurel
