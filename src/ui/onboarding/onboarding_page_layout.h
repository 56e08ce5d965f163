#pragma once

// The pieces every page of the setup window is made of: the page's column, its heading
// (a large symbol, the title, a line under it), the rounded card that holds its rows,
// and the thin dividers between them.

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace murmurel {

// The page's column: centred, spacing 24, padded 32 on every side.
QVBoxLayout* makeOnboardingPageStack(QWidget& page);

// The heading: the symbol 48 pixels in the brand colour, `title` in the title-2 style,
// semibold, and the optional `subtitle` in the subheadline style, secondary colour,
// wrapped and centred.
QWidget* makeOnboardingHeading(const std::string& symbol, const QString& title,
                               const std::optional<QString>& subtitle, QWidget* parent = nullptr);

// A label in `font` and `color`, its accessible name its text.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

// A card of rows: standard padding inside a rounded rectangle (radius 12) filled with
// the control background colour. Add the rows to `rows()`.
class OnboardingCard final : public QWidget {
 public:
  explicit OnboardingCard(int spacing, QWidget* parent = nullptr);
  QVBoxLayout* rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* rows_;
};

// A one-pixel line in the divider colour, with the standard padding at its two ends.
QWidget* makeOnboardingDivider(QWidget* parent = nullptr);

}  // namespace murmurel
