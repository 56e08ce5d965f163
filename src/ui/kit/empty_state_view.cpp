/*
 * Builds a wrapping caption label in the secondary colour inside a margin-free row. The widget
 * takes its message as its accessible name.
 */
#include "ui/kit/empty_state_view.h"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/kit/design.h"

namespace murmurel {

EmptyStateView::EmptyStateView(const QString& message, QWidget* parent) : QWidget(parent) {
  // Expands sideways to take the full width of the list it stands in.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  label_ = new QLabel(message, this);
  label_->setFont(Design::Font::caption());
  setTextColor(*label_, Design::Color::secondary());
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(label_);
  setAccessibleName(message);
}

}  // namespace murmurel
