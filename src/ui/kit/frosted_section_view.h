#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace murmurel {

class SymbolImageView;

// A titled card that groups the rows of one settings topic: an optional header (an
// optional symbol, then the title), then the caller's content, padded 16 inside a
// translucent rounded card with a faint shadow. It spans the width it is offered and
// keeps its content left-aligned.
class FrostedSectionView final : public QWidget {
 public:
  static constexpr int kPadding = 16;
  static constexpr int kSpacing = 12;
  static constexpr qreal kCornerRadius = 12;

  // Takes `content` as its child.
  FrostedSectionView(std::optional<QString> title, std::optional<std::string> icon, QWidget* content,
                     QWidget* parent = nullptr);

  // The header row; nullptr without a title.
  QWidget* header() const { return header_; }
  QLabel* titleLabel() const { return titleLabel_; }
  SymbolImageView* iconView() const { return iconView_; }
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* header_ = nullptr;
  QLabel* titleLabel_ = nullptr;
  SymbolImageView* iconView_ = nullptr;
  QWidget* content_;
};

}  // namespace murmurel
