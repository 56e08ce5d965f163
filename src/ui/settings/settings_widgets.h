#pragma once

// Small pieces the settings tabs share: text conversions, caption texts, dividers, the
// scrolling page every tab sits in and a segmented picker.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QFrame;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace murmurel {

inline QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string stdText(const QString& text) { return text.toStdString(); }

// A small explanatory text in the caption font and the secondary colour, wrapped.
QLabel* captionLabel(const QString& text, QWidget* parent);
// A vertical layout of `widget` without margins, its items `spacing` apart.
QVBoxLayout* columnOf(QWidget* widget, int spacing);
// A thin horizontal rule.
QFrame* dividerLine(QWidget* parent);

// A page that scrolls vertically, with visible scroll bars when needed, holding a stack
// of sections 16 apart with 20 around them and a stretch below that keeps them at the
// top. Add sections with `addSection`.
class SettingsScrollPage : public QWidget {
 public:
  explicit SettingsScrollPage(QWidget* parent = nullptr);
  void addSection(QWidget* section);
  QScrollArea& scrollArea() { return *scroll_; }
  QWidget& content() { return *content_; }

 private:
  QScrollArea* scroll_;
  QWidget* content_;
  QBoxLayout* stack_;
};

// A row of buttons of which at most one is on: the platform's segmented control. A
// value that matches no segment turns every segment off.
class SegmentedPicker final : public QWidget {
 public:
  struct Segment {
    QString title;
    std::string value;
    QString toolTip;
  };
  // `accessibleName` names the whole picker; each segment is named by its title.
  SegmentedPicker(const QString& accessibleName, std::vector<Segment> segments, QWidget* parent = nullptr);

  // Shows `value` as chosen, without telling `chosen`.
  void setValue(std::string_view value);
  // The value of the segment that is on, if any.
  std::optional<std::string> value() const;
  QAbstractButton* segment(std::string_view value) const;

  // Told when the user turns a segment on.
  std::function<void(const std::string& value)> chosen;

 private:
  std::vector<Segment> segments_;
  std::vector<QAbstractButton*> buttons_;
};

}  // namespace murmurel
