/*
 * Lays out the onboarding setup page: a card holding the microphone and Accessibility rows and two
 * model progress rows, a restart notice with its button, a "Ready!" area with Next, a waiting
 * area, and a trouble link. render() reads the permission manager and the model setup state and
 * recomputes every row and every area's visibility from them. It runs at construction, on show,
 * and after each change that either source reports through watchChanges. watchChanges also
 * compares the new state with the snapshot in seen_ to decide when to schedule the one-time
 * automatic advance on the main-thread timer. Showing the page starts polling and hiding stops it,
 * and a shared slot holding the page pointer tells the timer callback whether the page still
 * exists.
 */
#include "ui/onboarding/permissions_page.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

#include "session/permission_manager.h"
#include "ui/kit/buttons.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/main_thread_timer.h"
#include "ui/onboarding/model_progress_row.h"
#include "ui/onboarding/model_setup_model.h"
#include "ui/onboarding/onboarding_page_layout.h"
#include "ui/onboarding/permission_rows.h"

namespace murmurel {
namespace {

// The warning-tinted notice: radius 8, padded 12.
class Notice final : public QWidget {
 public:
  // The notice paints only its background; the children added through its layout draw on top of
  // it.
  explicit Notice(QWidget* parent) : QWidget(parent) {}

 protected:
  // Fills the whole rect with the warning color at alpha 0.1, with 8 px rounded corners and no
  // outline.
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Design::Color::warning();
    fill.setAlphaF(0.1F);
    painter.setBrush(fill);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

// Calls an optional callback. An empty std::function in Actions is skipped, where calling it
// directly would throw std::bad_function_call.
template <typename F>
void call(const F& f) {
  if (f) f();
}

}  // namespace

// self_ holds a pointer to this page; timer callbacks keep only a weak_ptr to it, and the
// destructor nulls the slot.
PermissionsPage::PermissionsPage(PermissionManager& permissions, ModelSetupModel& models, MainThreadTimer& timer,
                                 Actions actions, QWidget* parent)
    : QWidget(parent),
      permissions_(permissions),
      models_(models),
      timer_(timer),
      actions_(std::move(actions)),
      self_(std::make_shared<PermissionsPage*>(this)) {
  setAccessibleName(QStringLiteral("Setup"));
  QVBoxLayout* stack = makeOnboardingPageStack(*this);
  // Four rows, a notice and its button must fit the window's height together.
  stack->setContentsMargins(32, 20, 32, 20);
  stack->setSpacing(14);
  // This stretch and the one added after the attention area split the spare height, so the content
  // stays vertically centered.
  stack->addStretch(1);
  stack->addWidget(makeOnboardingHeading("lock.shield.fill", QStringLiteral("Setup"),
                                         QStringLiteral("Grant access for private, local dictation"), this));

  auto* card = new OnboardingCard(10, this);
  // After requesting the microphone, activate brings the setup window forward.
  microphoneRow_ = new MicrophonePermissionRow(
      [this] {
        permissions_.requestMicrophonePermission();
        call(actions_.activate);
      },
      [this] {
        // Checked by hand rather than through call(), because openSettings takes the pane name as
        // an argument.
        if (actions_.openSettings) actions_.openSettings("Privacy_Microphone");
      },
      card);
  card->rows()->addWidget(microphoneRow_);
  card->rows()->addWidget(makeOnboardingDivider(card));
  accessibilityRow_ = new AccessibilityPermissionRow(
      [this] {
        // Polling is started after the request so that later ticks report the state the request
        // produced.
        permissions_.requestAccessibility();
        permissions_.startPolling();
      },
      [this] {
        if (actions_.openSettings) actions_.openSettings("Privacy_Accessibility");
      },
      card);
  card->rows()->addWidget(accessibilityRow_);
  card->rows()->addWidget(makeOnboardingDivider(card));
  // The speech row gets no retry callback, so it has no retry button; only the Text Polish row's
  // retry leads to the model page.
  speechRow_ = new ModelProgressRow(QStringLiteral("Speech Recognition"), nullptr, card);
  card->rows()->addWidget(speechRow_);
  polishRow_ = new ModelProgressRow(QStringLiteral("Text Polish"), [this] { call(actions_.showModelPage); }, card);
  card->rows()->addWidget(polishRow_);
  stack->addWidget(card);

  restartNotice_ = new Notice(this);
  auto* notice = new QHBoxLayout(restartNotice_);
  notice->setContentsMargins(12, 12, 12, 12);
  notice->setSpacing(8);
  // Stretches on both sides center the icon and the message inside the notice.
  notice->addStretch(1);
  notice->addWidget(new SymbolImageView("arrow.clockwise", Design::Color::warning(), 13, restartNotice_));
  notice->addWidget(makeLabel(QStringLiteral("Accessibility granted but restart required"), TextStyle::caption(),
                              Design::Color::warning(), restartNotice_));
  notice->addStretch(1);
  restartNotice_->setAccessibleName(QStringLiteral("Accessibility granted but restart required"));
  stack->addWidget(restartNotice_);
  restartButton_ = makeButton(QStringLiteral("Restart App"), ButtonStyle::borderedProminent, ControlSize::regular, this);
  connect(restartButton_, &QPushButton::clicked, this, [this] { restartApp(); });
  stack->addWidget(restartButton_, 0, Qt::AlignHCenter);

  readyArea_ = new QWidget(this);
  auto* ready = new QVBoxLayout(readyArea_);
  ready->setContentsMargins(0, 0, 0, 0);
  ready->setSpacing(16);
  auto* readyLine = new QHBoxLayout;
  readyLine->setSpacing(8);
  readyLine->addStretch(1);
  readyLine->addWidget(new SymbolImageView("checkmark.circle.fill", Design::Color::success(), 16, readyArea_));
  readyLine->addWidget(makeLabel(QStringLiteral("Ready!"), withWeight(TextStyle::body(), QFont::Medium),
                                 Design::Color::primary(), readyArea_));
  readyLine->addStretch(1);
  ready->addLayout(readyLine);
  nextButton_ = makeButton(QStringLiteral("Next"), ButtonStyle::borderedProminent, ControlSize::large, readyArea_);
  connect(nextButton_, &QPushButton::clicked, this, [this] { call(actions_.onNext); });
  ready->addWidget(nextButton_, 0, Qt::AlignHCenter);
  stack->addWidget(readyArea_);

  attentionArea_ = new QWidget(this);
  auto* attention = new QHBoxLayout(attentionArea_);
  attention->setContentsMargins(0, 0, 0, 0);
  attention->setSpacing(8);
  attention->addStretch(1);
  auto* spinner = new QProgressBar(attentionArea_);
  // A range of 0 to 0 turns QProgressBar into an indeterminate busy indicator.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(40, 6);
  spinner->setAccessibleName(QStringLiteral("Waiting for the local models"));
  attention->addWidget(spinner, 0, Qt::AlignVCenter);
  attention->addWidget(makeLabel(QStringLiteral("Local models need attention"), TextStyle::subheadline(),
                                 StandardColor::secondaryLabel(), attentionArea_));
  attention->addStretch(1);
  stack->addWidget(attentionArea_);

  stack->addStretch(1);
  troubleButton_ = makeButton(QStringLiteral("Having trouble?"), ButtonStyle::plain, ControlSize::regular, this);
  troubleButton_->setFont(TextStyle::caption());
  setTextColor(*troubleButton_, StandardColor::accent());
  connect(troubleButton_, &QPushButton::clicked, this, [this] { call(actions_.onTroubleshoot); });
  stack->addWidget(troubleButton_, 0, Qt::AlignHCenter);

  // The observers are registered only after every row exists, because watchChanges calls render,
  // which touches all of them. The render that follows fills the page before it is first shown.
  permissionObserver_ = permissions_.observeChanges([this] { watchChanges(); });
  unobserveModels_ = models_.observe([this] { watchChanges(); });
  render();
}

// The slot is nulled first, so a timer callback that locks it sees null and returns. The pending
// advance is then cancelled and both observers are detached, so none of them reaches a destroyed
// page.
PermissionsPage::~PermissionsPage() {
  *self_ = nullptr;
  cancelAutoAdvance();
  permissions_.removeObserver(permissionObserver_);
  // unobserveModels_ may be empty, so it is checked before it is called.
  if (unobserveModels_) unobserveModels_();
}

bool PermissionsPage::mayContinue() const {
  return permissions_.allPermissionsGranted() && models_.allowsSetupContinuation();
}

// Every control is recomputed from the current state on each call; nothing depends on the previous
// render.
void PermissionsPage::render() {
  const AccessibilityPermissionState accessibility = permissions_.accessibilityState();
  microphoneRow_->setState(permissions_.microphoneState());
  accessibilityRow_->setState(accessibility);
  speechRow_->setPhase(models_.speechRecognitionPhase());
  polishRow_->setPhase(models_.llmPhase());
  // The restart notice and its button show only when Accessibility is granted but the event tap
  // failed.
  const bool tapFailed = accessibility == AccessibilityPermissionState::grantedButEventTapFailed;
  restartNotice_->setVisible(tapFailed);
  restartButton_->setVisible(tapFailed);
  // Ready and attention are mutually exclusive, and both stay hidden while any permission is
  // missing.
  const bool allGranted = permissions_.allPermissionsGranted();
  readyArea_->setVisible(allGranted && models_.allowsSetupContinuation());
  attentionArea_->setVisible(allGranted && !models_.allowsSetupContinuation());
}

// watchChanges runs for every reported change: it always re-renders, and it schedules the advance
// only on a transition.
void PermissionsPage::watchChanges() {
  render();
  const bool allGranted = permissions_.allPermissionsGranted();
  const ModelDownloadPhase whisper = models_.whisperPhase();
  const ModelDownloadPhase llm = models_.llmPhase();
  // There is no comparison before the first snapshot or while hidden, so a hidden page updates its
  // rows but never schedules anything.
  if (seen_ && shown_) {
    // Only the false-to-true edge counts. Example: permissions arrive while the models already
    // allow continuation, so the advance is scheduled. A model state change alone, such as
    // needsRepair to degraded, is neither this edge nor a phase change, so it shows "Ready!" but
    // schedules nothing.
    const bool becameGranted = allGranted && !seen_->allGranted;
    const bool phaseChanged = whisper != seen_->whisper || llm != seen_->llm;
    if ((becameGranted && models_.allowsSetupContinuation()) || (phaseChanged && mayContinue())) {
      scheduleAutoAdvance();
    }
  }
  // The snapshot is replaced on every call, shown or not, so the next comparison is always against
  // the latest state.
  seen_ = std::make_unique<Seen>(Seen{allGranted, whisper, llm});
}

void PermissionsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system and are ignored. shown_ keeps a repeated
  // show from running this setup twice.
  if (event->spontaneous() || shown_) return;
  shown_ = true;
  // The hold key is read on each show; with no callback, the subtitle keeps its current text.
  if (actions_.holdKeyName) accessibilityRow_->setHoldKeyName(actions_.holdKeyName());
  // The states are checked right away, before polling starts, so the first render already reflects
  // them.
  permissions_.checkMicrophonePermission();
  permissions_.checkAccessibilityPermission();
  permissions_.startPolling();
  render();
  // The snapshot taken at show becomes the baseline for later changes. If everything is already in
  // place, the advance is scheduled at once.
  seen_ = std::make_unique<Seen>(
      Seen{permissions_.allPermissionsGranted(), models_.whisperPhase(), models_.llmPhase()});
  if (mayContinue()) scheduleAutoAdvance();
}

void PermissionsPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Polling stops and a pending advance is cancelled, but autoAdvanceScheduled_ stays true, so
  // showing the page again schedules nothing.
  if (event->spontaneous() || !shown_) return;
  shown_ = false;
  permissions_.stopPolling();
  cancelAutoAdvance();
}

void PermissionsPage::scheduleAutoAdvance() {
  // The flag is never reset, which limits each page to one scheduled advance even if that advance
  // was cancelled.
  if (autoAdvanceScheduled_) return;
  autoAdvanceScheduled_ = true;
  // Only a weak_ptr is captured, so the closure does not keep the slot alive. A page that has been
  // destroyed shows up either as a failed lock or as a null pointer inside the slot.
  std::weak_ptr<PermissionsPage*> self = self_;
  cancelAutoAdvance_ = timer_.scheduleAfter(kAutoAdvanceDelay, [self] {
    const auto page = self.lock();
    if (!page || *page == nullptr) return;
    PermissionsPage& p = **page;
    // The cancel handle is cleared before onNext runs, so a hide caused by onNext finds nothing
    // left to cancel for a timer that has already fired.
    p.cancelAutoAdvance_ = nullptr;
    call(p.actions_.onNext);
  });
}

void PermissionsPage::restartApp() {
  if (!actions_.restartApp) return;
  // The shell logs why; the user is told to do it by hand, and this instance stays.
  if (!actions_.restartApp()) return;
  // The title string serves as both the window title and the main text.
  auto* alert = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kRestartFailedTitle),
                                QString::fromUtf8(kRestartFailedTitle), QMessageBox::Ok, this);
  alert->setInformativeText(QString::fromUtf8(kRestartFailedText));
  alert->setAccessibleName(QString::fromUtf8(kRestartFailedTitle));
  // open() shows the box without blocking, and WA_DeleteOnClose deletes it once it closes.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->open();
}

void PermissionsPage::cancelAutoAdvance() {
  // std::exchange clears the handle before calling it, so a second or nested cancel does nothing.
  if (auto cancel = std::exchange(cancelAutoAdvance_, nullptr)) cancel();
}

}  // namespace murmurel
