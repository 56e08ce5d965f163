#pragma once

#include <QWidget>

namespace murmurel {

// A thin progress ring: a full track in the divider colour and, from the top clockwise,
// an arc of `progress` (0 to 1; the caller clamps) in the processing colour, both 2 wide.
// It fills the frame it is given.
class CircularProgress final : public QWidget {
 public:
  explicit CircularProgress(double progress = 0, QWidget* parent = nullptr);
  void setProgress(double progress);
  double progress() const { return progress_; }
  QSize sizeHint() const override { return QSize(12, 12); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double progress_;
};

}  // namespace murmurel
