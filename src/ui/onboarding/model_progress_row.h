#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "local_model/vocabulary/local_model_presentation_target.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace murmurel {

class SymbolImageView;

// The share of a download received: received / total, clamped to 0...1; 0 without a
// positive total or when the quotient is not a number.
double modelDownloadFraction(const ModelDownloadProgress& progress);
// The whole percent of that share, the fraction dropped: 49.9 % shows 49.
int modelDownloadPercent(const ModelDownloadProgress& progress);

// One local model's status: a symbol for the phase, the model's name and a line that
// says how far it is: waiting, a progress bar with the bytes, loading, ready, or the
// failure with a "Retry" when the row was given one.
class ModelProgressRow final : public QWidget {
 public:
  ModelProgressRow(const QString& name, std::function<void()> onRetry, QWidget* parent = nullptr);

  void setPhase(const ModelDownloadPhase& phase);
  const ModelDownloadPhase& phase() const { return phase_; }

  SymbolImageView* statusSymbol() const { return symbol_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* transferLabel() const { return transferLabel_; }
  QPushButton* retryButton() const { return retryButton_; }  // nullptr without a retry

 private:
  QString name_;
  ModelDownloadPhase phase_;
  SymbolImageView* symbol_;
  QLabel* waitingLabel_;
  QProgressBar* progressBar_;
  QLabel* transferLabel_;
  QWidget* loadingLine_;
  QLabel* readyLabel_;
  QWidget* failedLine_;
  QLabel* errorLabel_;
  QPushButton* retryButton_ = nullptr;
};

// The overall download line: "Overall" with the percent, a bar, the bytes and, when one
// is known, the time left.
class OverallModelProgress final : public QWidget {
 public:
  explicit OverallModelProgress(QWidget* parent = nullptr);
  void setProgress(const ModelDownloadProgress& progress);

  QLabel* percentLabel() const { return percentLabel_; }
  QProgressBar* bar() const { return bar_; }
  QLabel* transferLabel() const { return transferLabel_; }
  QLabel* timeRemainingLabel() const { return timeRemainingLabel_; }

 private:
  QLabel* percentLabel_;
  QProgressBar* bar_;
  QLabel* transferLabel_;
  QLabel* timeRemainingLabel_;
};

}  // namespace murmurel
