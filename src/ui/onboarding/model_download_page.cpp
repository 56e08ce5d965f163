/*
 * Builds the model install page over a ModelSetupModel: two progress rows, an optional overall
 * bar, a failure notice, and one action area whose buttons depend on the lifecycle state. Model
 * changes and the end of each task call render, which reads everything from the model in one pass.
 * Work started by showing the page or by pressing the action counts in runningTasks_. Its end
 * callbacks reach the page only through self_, which the destructor clears.
 */
#include "ui/onboarding/model_download_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

#include "ui/kit/buttons.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/model_progress_row.h"
#include "ui/onboarding/model_setup_model.h"
#include "ui/onboarding/onboarding_page_layout.h"

namespace murmurel {
// The checks run in order, so the four settled states choose their area whether or not a task
// runs. Example: any other state with isRunning false gives actionButton, and with true gives
// empty.
ModelDownloadPage::ActionArea ModelDownloadPage::actionArea(LocalModelLifecycleState state, bool isRunning) {
  if (state == LocalModelLifecycleState::ready) return ActionArea::continueOnly;
  if (state == LocalModelLifecycleState::degraded) return ActionArea::actionAndContinue;
  if (state == LocalModelLifecycleState::needsRelaunch) return ActionArea::quitApp;
  if (state == LocalModelLifecycleState::blocked) return ActionArea::blocked;
  if (!isRunning) return ActionArea::actionButton;
  return ActionArea::empty;
}

std::string_view ModelDownloadPage::actionTitle(std::optional<LocalModelLifecycleActionKind> action,
                                                bool installAttempted) {
  // With no action from the model, the title shows Install until an action has ended on this page,
  // and Repair after that.
  if (!action) return installAttempted ? "Repair Local Models" : "Install Local Models";
  switch (*action) {
    case LocalModelLifecycleActionKind::install:
      return "Install Local Models";
    case LocalModelLifecycleActionKind::repair:
      return "Repair Local Models";
    case LocalModelLifecycleActionKind::resume:
      return "Resume Model Setup";
    case LocalModelLifecycleActionKind::retry:
      return "Try Again";
    case LocalModelLifecycleActionKind::recoverStorage:
      return "Set Aside and Re-download Models";
    case LocalModelLifecycleActionKind::relaunch:
      return "Quit and Reopen";
  }
  // Reached only for a value outside the listed enumerators.
  return "Install Local Models";
}

ModelDownloadPage::ModelDownloadPage(ModelSetupModel& model, Actions actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(std::move(actions)), self_(std::make_shared<ModelDownloadPage*>(this)) {
  setAccessibleName(QStringLiteral("Install Local Models"));
  QVBoxLayout* stack = makeOnboardingPageStack(*this);
  stack_ = stack;
  stack->addStretch(1);
  stack->addWidget(makeOnboardingHeading(
      "arrow.down.circle.fill", QStringLiteral("Install Local Models"),
      QStringLiteral("Downloads about 3.2GB of verified models from Hugging Face only when you click. Your recordings "
                     "and dictated text never leave this computer."),
      this));

  auto* card = new OnboardingCard(16, this);
  speechRow_ = new ModelProgressRow(QStringLiteral("Speech Recognition"), nullptr, card);
  card->rows()->addWidget(speechRow_);
  card->rows()->addWidget(makeOnboardingDivider(card));
  polishRow_ = new ModelProgressRow(QStringLiteral("Text Polish"), nullptr, card);
  card->rows()->addWidget(polishRow_);
  overallDivider_ = makeOnboardingDivider(card);
  card->rows()->addWidget(overallDivider_);
  overall_ = new OverallModelProgress(card);
  card->rows()->addWidget(overall_);
  stack->addWidget(card);

  // What the failure was and what to do, under the rows whose text says the state.
  failureNotice_ = new QWidget(this);
  auto* notice = new QHBoxLayout(failureNotice_);
  notice->setContentsMargins(16, 0, 16, 0);
  notice->setSpacing(8);
  notice->addWidget(new SymbolImageView("exclamationmark.triangle.fill", Design::Color::warning(), 14, failureNotice_),
                    0, Qt::AlignTop);
  failureText_ = makeLabel(QString(), TextStyle::caption(), Design::Color::primary(), failureNotice_);
  failureText_->setWordWrap(true);
  notice->addWidget(failureText_, 1);
  stack->addWidget(failureNotice_);

  // One area for every case; render() shows the buttons of the case that applies.
  actionArea_ = new QWidget(this);
  auto* area = new QVBoxLayout(actionArea_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(12);
  recoveryNote_ = makeLabel(toQString(kRecoveryNote), TextStyle::caption(), StandardColor::secondaryLabel(), actionArea_);
  recoveryNote_->setWordWrap(true);
  recoveryNote_->setAlignment(Qt::AlignHCenter);
  area->addWidget(recoveryNote_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // The title is left empty here; render sets it from the model's action.
  actionButton_ = makeButton(QString(), ButtonStyle::borderedProminent, ControlSize::large, actionArea_);
  connect(actionButton_, &QPushButton::clicked, this, [this] { pressModelAction(); });
  buttons->addWidget(actionButton_);
  continueButton_ = makeButton(QStringLiteral("Continue"), ButtonStyle::bordered, ControlSize::large, actionArea_);
  connect(continueButton_, &QPushButton::clicked, this, [this] {
    if (actions_.onComplete) actions_.onComplete();
  });
  buttons->addWidget(continueButton_);
  quitButton_ = makeButton(QStringLiteral("Quit App"), ButtonStyle::borderedProminent, ControlSize::large, actionArea_);
  connect(quitButton_, &QPushButton::clicked, this, [this] {
    if (actions_.quitApp) actions_.quitApp();
  });
  buttons->addWidget(quitButton_);
  buttons->addStretch(1);
  area->addLayout(buttons);
  storageButton_ =
      makeButton(QStringLiteral("Show Storage Location"), ButtonStyle::bordered, ControlSize::large, actionArea_);
  connect(storageButton_, &QPushButton::clicked, this, [this] {
    if (actions_.showStorageLocation) actions_.showStorageLocation();
  });
  area->addWidget(storageButton_, 0, Qt::AlignHCenter);
  stack->addWidget(actionArea_);

  // The updates button exists only when the callback was supplied, which is why its click calls
  // the callback without a check.
  if (actions_.checkForUpdates) {
    auto* updates =
        makeButton(QStringLiteral("Check for Updates"), ButtonStyle::plain, ControlSize::regular, this);
    QFont font = TextStyle::caption();
    updates->setFont(font);
    setTextColor(*updates, StandardColor::secondaryLabel());
    connect(updates, &QPushButton::clicked, this, [this] { actions_.checkForUpdates(); });
    stack->addWidget(updates, 0, Qt::AlignHCenter);
  }
  stack->addStretch(1);

  // From here on, any model change re-renders the page; the returned function is kept for the
  // destructor.
  unobserve_ = model_.observe([this] { render(); });
  render();
}

// Nulling the pointer makes any end callback still pending skip the page; unobserve_ then stops
// model changes from rendering it.
ModelDownloadPage::~ModelDownloadPage() {
  *self_ = nullptr;
  if (unobserve_) unobserve_();
}

void ModelDownloadPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  // The appear check: the start-up validation again, so the page shows a fresh state.
  taskStarted();
  std::weak_ptr<ModelDownloadPage*> self = self_;
  model_.checkModels([self] {
    // The page may be destroyed before the check ends; the lock and the null test make the
    // callback do nothing then.
    if (auto page = self.lock(); page && *page) (*page)->taskFinished();
  });
}

void ModelDownloadPage::pressModelAction() {
  // A press while any task runs, or with no action to take, is ignored; render also disables the
  // button in both cases.
  if (isRunning() || !model_.primaryAction()) return;
  taskStarted();
  std::weak_ptr<ModelDownloadPage*> self = self_;
  model_.performPrimaryAction([self] {
    if (auto page = self.lock(); page && *page) {
      (*page)->installAttempted_ = true;
      (*page)->taskFinished();
    }
  });
}

void ModelDownloadPage::taskStarted() {
  ++runningTasks_;
  render();
}

void ModelDownloadPage::taskFinished() {
  // Keeps the count at zero if an end arrives with nothing counted.
  if (runningTasks_ > 0) --runningTasks_;
  render();
}

void ModelDownloadPage::render() {
  const LocalModelLifecycleState state = model_.lifecycleState();
  const std::optional<LocalModelLifecycleActionKind> action = model_.primaryAction();
  speechRow_->setPhase(model_.speechRecognitionPhase());
  polishRow_->setPhase(model_.llmPhase());
  const QString explanation = toQString(model_.failureExplanation());
  failureText_->setText(explanation);
  failureText_->setAccessibleName(explanation);
  failureNotice_->setAccessibleName(explanation);
  failureNotice_->setVisible(!explanation.isEmpty());
  // The window's height is fixed: with the notice, the page's parts move closer so that
  // the longest case (a blocked store: rows whose text wraps, the notice, the recovery
  // note and two buttons) still fits.
  const bool compact = !explanation.isEmpty();
  stack_->setSpacing(compact ? 10 : 24);
  stack_->setContentsMargins(32, compact ? 16 : 32, 32, compact ? 16 : 32);
  const std::optional<ModelDownloadProgress> progress = model_.overallProgress();
  // The divider and the overall bar show only while the model reports a progress.
  overallDivider_->setVisible(progress.has_value());
  overall_->setVisible(progress.has_value());
  if (progress) overall_->setProgress(*progress);

  setButtonTitle(*actionButton_, toQString(actionTitle(action, installAttempted_)));
  // Enabled under the same condition that pressModelAction checks before it starts work.
  actionButton_->setEnabled(!isRunning() && action.has_value());

  const ActionArea area = actionArea(state, isRunning());
  // The action button shows in three areas, Continue in two, and quit and storage in one each.
  // Example: degraded gives actionAndContinue, so the action sits beside Continue.
  actionButton_->setVisible(area == ActionArea::actionAndContinue || area == ActionArea::blocked ||
                            area == ActionArea::actionButton);
  continueButton_->setVisible(area == ActionArea::continueOnly || area == ActionArea::actionAndContinue);
  quitButton_->setVisible(area == ActionArea::quitApp);
  storageButton_->setVisible(area == ActionArea::blocked);
  // The note needs both a blocked store and a recoverStorage action; a blocked store with another
  // action shows its buttons without the note.
  recoveryNote_->setVisible(area == ActionArea::blocked && action == LocalModelLifecycleActionKind::recoverStorage);
}

}  // namespace murmurel
