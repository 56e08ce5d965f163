#pragma once

#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace murmurel {

// Stands in for a tab whose page is not built yet: the tab's name and nothing more.
class SettingsPlaceholderTab final : public QWidget {
 public:
  explicit SettingsPlaceholderTab(const QString& name, QWidget* parent = nullptr) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(name, this);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    layout->addWidget(label);
  }
};

}  // namespace murmurel
