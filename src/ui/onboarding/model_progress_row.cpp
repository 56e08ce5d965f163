/*
 * Draws one model's download status and the overall download line. ModelProgressRow builds the
 * line for every phase once, in its constructor; setPhase then only switches which line is visible
 * and fills in its text, so changing phase never rebuilds widgets. Both widgets turn a
 * ModelDownloadProgress into a bar value through modelDownloadFraction scaled to kBarSteps.
 * OverallModelProgress also shows the whole percent and a time-left text when
 * formattedTimeRemaining gives one.
 */
#include "ui/onboarding/model_progress_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "session/session_presentation.h"
#include "ui/kit/buttons.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/onboarding_page_layout.h"

namespace murmurel {
namespace {

// A bar range of 1000 resolves tenths of a percent: a fraction of 0.4 becomes 400, and one third
// becomes 333.
constexpr int kBarSteps = 1000;

// Shared by the rows and the overall line: a thin bar with no text, told apart by its accessible
// name.
QProgressBar* makeBar(QWidget* parent, const QString& name) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, kBarSteps);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setAccessibleName(name);
  return bar;
}

}  // namespace

// Checks the total first, so {0, 0} gives 0 rather than dividing by zero.
double modelDownloadFraction(const ModelDownloadProgress& progress) {
  if (progress.totalBytes <= 0) return 0;
  const double fraction = static_cast<double>(progress.receivedBytes) / static_cast<double>(progress.totalBytes);
  // A negative count is pushed to 0: {-5, 1000} gives -0.005, which becomes 0.
  if (!std::isfinite(fraction) || fraction < 0) return 0;
  // More received than the total is capped: {5000, 1000} gives 5.0, which becomes 1.0.
  return std::min(fraction, 1.0);
}

int modelDownloadPercent(const ModelDownloadProgress& progress) {
  // Uses floor, not rounding: 0.499 × 100 = 49.9 shows as 49. The bar uses lround instead, so
  // 0.4996 reads 49% next to a bar at 500.
  return static_cast<int>(std::floor(modelDownloadFraction(progress) * 100));
}

ModelProgressRow::ModelProgressRow(const QString& name, std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent), name_(name) {
  setAccessibleName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // The symbol starts as the download arrow. The setPhase call at the end sets it again anyway.
  symbol_ = new SymbolImageView("arrow.down.circle", Design::Color::brand(), 22, this);
  symbol_->setFixedWidth(32);
  row->addWidget(symbol_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  column->addWidget(makeLabel(name, TextStyle::headline(), Design::Color::primary(), this));

  // Every phase line is created here and stays in the column. Which ones show is decided only by
  // setPhase.
  waitingLabel_ = makeLabel(QStringLiteral("Waiting..."), TextStyle::caption(), StandardColor::secondaryLabel(), this);
  column->addWidget(waitingLabel_);

  progressBar_ = makeBar(this, name + QStringLiteral(" download"));
  column->addWidget(progressBar_);
  transferLabel_ = makeLabel(QString(), TextStyle::caption(), StandardColor::secondaryLabel(), this);
  column->addWidget(transferLabel_);

  loadingLine_ = new QWidget(this);
  auto* loading = new QHBoxLayout(loadingLine_);
  loading->setContentsMargins(0, 0, 0, 0);
  loading->setSpacing(4);
  auto* spinner = new QProgressBar(loadingLine_);
  // A range of 0 to 0 makes QProgressBar show an indeterminate busy animation instead of a value.
  spinner->setRange(0, 0);  // busy
  spinner->setTextVisible(false);
  spinner->setFixedSize(40, 6);
  spinner->setAccessibleName(QStringLiteral("Loading"));
  loading->addWidget(spinner, 0, Qt::AlignVCenter);
  loading->addWidget(
      makeLabel(QStringLiteral("Loading..."), TextStyle::caption(), StandardColor::secondaryLabel(), loadingLine_));
  loading->addStretch(1);
  column->addWidget(loadingLine_);

  readyLabel_ = makeLabel(QStringLiteral("Ready"), TextStyle::caption(), Design::Color::success(), this);
  column->addWidget(readyLabel_);

  failedLine_ = new QWidget(this);
  auto* failed = new QHBoxLayout(failedLine_);
  failed->setContentsMargins(0, 0, 0, 0);
  failed->setSpacing(4);
  errorLabel_ = makeLabel(QString(), TextStyle::caption(), StandardColor::red(), failedLine_);
  errorLabel_->setWordWrap(true);
  failed->addWidget(errorLabel_, 1);
  // A retry button is made only when a callback is given. Otherwise retryButton_ stays nullptr,
  // and the failed line holds only the error text.
  if (onRetry) {
    retryButton_ = makeButton(QStringLiteral("Retry"), ButtonStyle::bordered, ControlSize::mini, failedLine_);
    // The callback is moved into the lambda, so the row owns it for as long as the connection
    // lasts.
    connect(retryButton_, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] { onRetry(); });
    failed->addWidget(retryButton_, 0, Qt::AlignVCenter);
  }
  column->addWidget(failedLine_);

  row->addLayout(column, 1);
  // Sets the starting visibility: only "Waiting..." shows, next to the download arrow.
  setPhase(ModelDownloadPhase::notStarted());
}

void ModelProgressRow::setPhase(const ModelDownloadPhase& phase) {
  phase_ = phase;
  using Kind = ModelDownloadPhase::Kind;
  // Complete gets a green check and failed gets a red cross. Every other kind keeps the
  // brand-coloured download arrow.
  switch (phase.kind) {
    case Kind::complete:
      symbol_->setSymbol("checkmark.circle.fill", Design::Color::success());
      break;
    case Kind::failed:
      symbol_->setSymbol("xmark.circle.fill", StandardColor::red());
      break;
    default:
      symbol_->setSymbol("arrow.down.circle", Design::Color::brand());
      break;
  }
  // Each line is tied to one kind, so one phase line shows at a time, except downloading, which
  // shows both the bar and its byte text.
  waitingLabel_->setVisible(phase.kind == Kind::notStarted);
  progressBar_->setVisible(phase.kind == Kind::downloading);
  transferLabel_->setVisible(phase.kind == Kind::downloading);
  loadingLine_->setVisible(phase.kind == Kind::loading);
  readyLabel_->setVisible(phase.kind == Kind::complete);
  failedLine_->setVisible(phase.kind == Kind::failed);
  // The bar and the byte text are written only while downloading. Later phases hide them but leave
  // their old values, so a row that went from {40, 100} to failed still holds 400.
  if (phase.kind == Kind::downloading) {
    progressBar_->setValue(static_cast<int>(std::lround(modelDownloadFraction(phase.progress) * kBarSteps)));
    const QString transfer = toQString(formattedTransfer(phase.progress));
    transferLabel_->setText(transfer);
    transferLabel_->setAccessibleName(transfer);
  }
  // The error text, and its accessible name, change only when a failure is set.
  if (phase.kind == Kind::failed) {
    const QString error = toQString(phase.error);
    errorLabel_->setText(error);
    errorLabel_->setAccessibleName(error);
  }
}

OverallModelProgress::OverallModelProgress(QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Overall"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->addWidget(makeLabel(QStringLiteral("Overall"), withWeight(TextStyle::subheadline(), QFont::Medium),
                           Design::Color::primary(), this));
  top->addStretch(1);
  percentLabel_ = makeLabel(QString(), TextStyle::caption(), StandardColor::secondaryLabel(), this);
  top->addWidget(percentLabel_);
  stack->addLayout(top);
  bar_ = makeBar(this, QStringLiteral("Overall download"));
  stack->addWidget(bar_);
  auto* bottom = new QHBoxLayout;
  transferLabel_ = makeLabel(QString(), TextStyle::caption(), StandardColor::secondaryLabel(), this);
  // The byte text and the time left share a baseline, so the two captions line up at either end.
  bottom->addWidget(transferLabel_, 0, Qt::AlignBaseline);
  bottom->addStretch(1);
  timeRemainingLabel_ = makeLabel(QString(), TextStyle::caption(), StandardColor::secondaryLabel(), this);
  bottom->addWidget(timeRemainingLabel_, 0, Qt::AlignBaseline);
  stack->addLayout(bottom);
}

void OverallModelProgress::setProgress(const ModelDownloadProgress& progress) {
  // {1'000'000, 3'000'000} gives 33%, and the bar gets lround(333.3) = 333.
  const QString percent = QString::number(modelDownloadPercent(progress)) + QLatin1Char('%');
  percentLabel_->setText(percent);
  percentLabel_->setAccessibleName(percent);
  bar_->setValue(static_cast<int>(std::lround(modelDownloadFraction(progress) * kBarSteps)));
  const QString transfer = toQString(formattedTransfer(progress));
  transferLabel_->setText(transfer);
  transferLabel_->setAccessibleName(transfer);
  // With no estimate, the label is hidden and emptied. The accessible name is copied after
  // setText, so it always matches what is shown.
  const auto remaining = formattedTimeRemaining(progress);
  timeRemainingLabel_->setVisible(remaining.has_value());
  timeRemainingLabel_->setText(remaining ? toQString(*remaining) : QString());
  timeRemainingLabel_->setAccessibleName(timeRemainingLabel_->text());
}

}  // namespace murmurel
