#pragma once

// The content of the floating recording capsule: white content on a dark capsule, as
// large as its content. The panel hands it its display values at every change; its
// parts keep living between changes, so that a click on the cancel button is never lost
// to a rebuild.

#include <QAbstractButton>
#include <QPainterPath>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

#include "dictation_values/polish_choices.h"
#include "session/dictation_state.h"

class QHBoxLayout;
class QVBoxLayout;

namespace murmurel {

// "%d:%02d" of the whole minutes and the remaining whole seconds: 125.7 gives "2:05".
// Negative or not finite gives "0:00".
std::string elapsedFormatted(double elapsedSeconds);

struct RecordingIndicatorContent {
  DictationState state;
  PowerMode powerMode = PowerMode::defaultMode;
  double warningOpacity = 0;
  double handsFreeTipOpacity = 0;
  bool isHandsFree = false;
  double elapsedTime = 0;
  std::function<void()> onCancel;  // empty: no cancel button
  std::string warningMessage;
  std::string handsFreeTipMessage;
};

// One line of text drawn at an opacity of its own.
class IndicatorText final : public QWidget {
 public:
  IndicatorText(int pixelSize, QFont::Weight weight, double colorAlpha, bool monospaced, QWidget* parent);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setOpacity(double opacity);
  double opacity() const { return opacity_; }
  void setPixelSize(int size, QFont::Weight weight);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  double colorAlpha_;
  double opacity_ = 1;
};

// The round "x" that cancels the recording; its circle brightens under the pointer.
class CancelRecordingButton final : public QAbstractButton {
  // Looked up by class in the capsule.
  Q_OBJECT

 public:
  explicit CancelRecordingButton(QWidget* parent);
  bool isHovering() const { return isHovering_; }
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool isHovering_ = false;
};

// Animated drawings: five bars running as a wave, a turning star, a spinner, and the
// struck-through microphone.
class IndicatorGlyph final : public QWidget {
 public:
  enum class Kind { bars, sparkle, spinner, micSlash };
  IndicatorGlyph(Kind kind, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  // Bar i's height at t seconds after the bars appeared: each grows from 4 to 16
  // points and back once a second, 0.1 s after its left neighbour.
  static double barHeight(int index, double seconds);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Kind kind_;
  QElapsedTimer since_;
  QTimer frames_;
};

class RecordingIndicatorView final : public QWidget {
 public:
  explicit RecordingIndicatorView(QWidget* parent = nullptr);

  void setContent(RecordingIndicatorContent content);
  const RecordingIndicatorContent& content() const { return content_; }
  // Without a compositor the capsule is drawn opaque, and the window is cut to its
  // shape instead.
  void setOpaqueBackground(bool opaque);
  bool opaqueBackground() const { return opaque_; }

  // The capsule's outline in this widget's coordinates.
  QPainterPath capsulePath() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RecordingIndicatorContent content_;
  bool opaque_ = false;
  IndicatorText* warning_;
  IndicatorText* tip_;
  IndicatorText* badge_;
  IndicatorText* elapsed_;
  IndicatorGlyph* bars_;
  CancelRecordingButton* cancel_;
  IndicatorGlyph* sparkle_;
  IndicatorGlyph* micSlash_;
  IndicatorGlyph* spinner_;
  IndicatorText* message_;
};

}  // namespace murmurel
