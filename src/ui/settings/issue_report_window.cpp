/*
 * Builds the "Report Issue" window. The content widget shows the last dictation's heard and final
 * texts from an IssueReportSource, asks for consent and passes the full texts to an
 * IssueReportUpload. It shows a sending state and then a result banner. The controller keeps at
 * most one top-level window, brings a visible one forward, and numbers each new window so that a
 * delayed dismissal closes only the window it was made for. Both classes hand callbacks a weak
 * pointer to a shared cell that their destructors null, so an upload reply or timer arriving after
 * destruction does nothing.
 */
#include "ui/settings/issue_report_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/main_thread_timer.h"

namespace murmurel {
namespace {

// Plain text format keeps dictated text from being read as rich text; `secondary` gives the dimmer
// label colour.
QLabel* reportLabel(const QString& text, const QFont& font, QWidget* parent, bool secondary = false) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  if (secondary) setTextColor(*label, StandardColor::secondaryLabel());
  return label;
}

// A rounded box behind its children.
class RoundedBox final : public QWidget {
 public:
  // Paints an antialiased rounded rectangle with no outline across the whole widget; children are
  // drawn on top.
  RoundedBox(QColor fill, double radius, QWidget* parent) : QWidget(parent), fill_(std::move(fill)), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }

 private:
  QColor fill_;
  double radius_;
};

// Adds a heading row (symbol and title) and a rounded box to `column` and returns the empty text
// label inside the box. The caller fills that label later, and its accessible name is the section
// title.
QLabel* transcriptionSection(const QString& title, const char* symbol, QVBoxLayout* column, QWidget* parent) {
  auto* heading = new QHBoxLayout;
  heading->setSpacing(4);
  heading->addWidget(new SymbolImageView(symbol, StandardColor::secondaryLabel(), 12, parent));
  heading->addWidget(reportLabel(title, TextStyle::subheadline(), parent, true));
  heading->addStretch();
  column->addLayout(heading);
  auto* box = new RoundedBox(StandardColor::controlBackground(), 6, parent);
  auto* inside = new QVBoxLayout(box);
  inside->setContentsMargins(8, 8, 8, 8);
  auto* text = reportLabel({}, TextStyle::body(), box);
  text->setAccessibleName(title);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long dictation stays inside the window.
  text->setMaximumHeight(96);
  inside->addWidget(text);
  column->addWidget(box);
  return text;
}

// An empty text is shown as "(empty)" rather than a blank box.
QString shownText(const std::string& text) { return text.empty() ? QStringLiteral("(empty)") : toQString(text); }

// A dictation can be long: the box shows its beginning.
constexpr std::size_t kShownBytes = 4096;

// Cuts at 4096 bytes but backs up past UTF-8 continuation bytes so no character is split. For
// example, a three-byte character at bytes 4094 to 4096 makes `cut` step from 4096 to 4094,
// keeping 4094 bytes plus the ellipsis.
std::string shortened(const std::string& text) {
  if (text.size() <= kShownBytes) return text;
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace

// alive_ holds a pointer to this view for callbacks that may outlive it; the destructor nulls it.
IssueReportView::IssueReportView(IssueReportSource& source, IssueReportUpload upload, std::function<void()> onDismiss,
                                 std::function<void()> onSent, std::optional<std::string> uploadUnavailable,
                                 QWidget* parent)
    : QWidget(parent),
      source_(source),
      upload_(std::move(upload)),
      onDismiss_(std::move(onDismiss)),
      onSent_(std::move(onSent)),
      alive_(std::make_shared<IssueReportView*>(this)),
      uploadUnavailable_(std::move(uploadUnavailable)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);

  auto* header = new QVBoxLayout;
  header->setSpacing(4);
  header->addWidget(reportLabel(QStringLiteral("Report Issue"), TextStyle::headline(), this));
  auto* subtitle = reportLabel(QStringLiteral("This will send your last dictation to help improve Murmurel."),
                               TextStyle::subheadline(), this, true);
  subtitle->setWordWrap(true);
  header->addWidget(subtitle);
  column->addLayout(header);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  setTextColor(*line, Design::Color::divider());
  column->addWidget(line);

  auto* heard = new QVBoxLayout;
  heard->setSpacing(4);
  // Both text labels start empty; refresh() at the end of construction fills them.
  rawText_ = transcriptionSection(QStringLiteral("What Whisper heard:"), "waveform", heard, this);
  column->addLayout(heard);
  auto* output = new QVBoxLayout;
  output->setSpacing(4);
  finalText_ = transcriptionSection(QStringLiteral("Final output:"), "text.quote", output, this);
  column->addLayout(output);

  // The consent box is tinted with the accent colour at 10% opacity.
  QColor accent = StandardColor::accent();
  accent.setAlphaF(0.1f);
  auto* consentBox = new RoundedBox(accent, 8, this);
  auto* consentColumn = new QVBoxLayout(consentBox);
  consentColumn->setContentsMargins(12, 12, 12, 12);
  consentColumn->setSpacing(8);
  consentColumn->addWidget(
      reportLabel(QStringLiteral("Data you're about to send:"), withWeight(TextStyle::subheadline(), QFont::Medium),
                  consentBox));
  auto* list = new QVBoxLayout;
  list->setSpacing(4);
  for (const auto& [text, symbol] : {std::pair{"The dictated text shown above", "waveform"},
                                     std::pair{"The formatted output shown above", "text.quote"},
                                     std::pair{"App version and system version", "info.circle"}}) {
    auto* item = new QHBoxLayout;
    item->setSpacing(6);
    item->addWidget(new SymbolImageView(symbol, StandardColor::secondaryLabel(), 10, consentBox));
    item->addWidget(reportLabel(QString::fromUtf8(text), TextStyle::caption(), consentBox, true));
    item->addStretch();
    list->addLayout(item);
  }
  consentColumn->addLayout(list);
  auto* promise = reportLabel(
      QStringLiteral("This data helps us improve transcription accuracy. It will not be shared with third parties."),
      TextStyle::caption(), consentBox, true);
  promise->setWordWrap(true);
  promise->setContentsMargins(0, 4, 0, 0);
  consentColumn->addWidget(promise);
  consent_ = new QCheckBox(QStringLiteral("I consent to sending this data"), consentBox);
  consent_->setAccessibleName(consent_->text());
  consent_->setFont(TextStyle::subheadline());
  consentColumn->addWidget(consent_);
  column->addWidget(consentBox);
  // Ticking or unticking recomputes whether Send is enabled.
  QObject::connect(consent_, &QCheckBox::toggled, this, [this] { updateControls(); });

  // The banner stays hidden until a send gives a result; updateControls shows it and picks its
  // symbol and colour.
  banner_ = new QWidget(this);
  banner_->setAccessibleName(QStringLiteral("Report result"));
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(0, 0, 0, 0);
  bannerRow->setSpacing(6);
  bannerSymbol_ = new SymbolImageView("checkmark.circle.fill", Design::Color::success(), 14, banner_);
  bannerRow->addWidget(bannerSymbol_);
  bannerText_ = reportLabel({}, TextStyle::subheadline(), banner_);
  bannerText_->setWordWrap(true);
  bannerRow->addWidget(bannerText_, 1);
  banner_->hide();
  column->addWidget(banner_);
  // A build that cannot send says so before anything is ticked.
  if (uploadUnavailable_) {
    auto* unavailable = new QWidget(this);
    unavailable->setAccessibleName(QStringLiteral("Report unavailable"));
    auto* row = new QHBoxLayout(unavailable);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new SymbolImageView("info.circle", StandardColor::secondaryLabel(), 14, unavailable));
    QLabel* text = reportLabel(toQString(*uploadUnavailable_), TextStyle::subheadline(), unavailable, true);
    text->setAccessibleName(QStringLiteral("Report unavailable text"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    column->addWidget(unavailable);
    consent_->setEnabled(false);
  }
  column->addStretch();

  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  QObject::connect(cancel, &QPushButton::clicked, this, [this] {
    if (onDismiss_) onDismiss_();
  });
  buttons->addWidget(cancel);
  buttons->addStretch();
  // Shown in the Send button's place while an upload runs; updateControls switches between the
  // two.
  sending_ = reportLabel(QStringLiteral("Sending…"), TextStyle::caption(), this, true);
  sending_->setAccessibleName(QStringLiteral("Sending"));
  buttons->addWidget(sending_);
  send_ = new QPushButton(QStringLiteral("Send Report"), this);
  send_->setAccessibleName(QStringLiteral("Send Report"));
  send_->setDefault(true);
  QObject::connect(send_, &QPushButton::clicked, this, [this] { sendReport(); });
  buttons->addWidget(send_);
  column->addLayout(buttons);

  // Escape always cancels; Return sends only while sending is possible.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  QObject::connect(escape, &QShortcut::activated, this, [this] {
    if (onDismiss_) onDismiss_();
  });
  // Both the main Return key and the keypad Enter send, and only while the button is enabled, so
  // the same rules apply as for a click.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* enter = new QShortcut(QKeySequence(key), this);
    QObject::connect(enter, &QShortcut::activated, this, [this] {
      if (send_->isEnabled()) sendReport();
    });
  }

  // Texts follow the session while the view lives; the returned function is kept so the destructor
  // can end the observation.
  unsubscribe_ = source_.observe([this] { refresh(); });
  refresh();
  updateControls();
}

// Nulls the shared cell first, so an upload reply arriving later finds no view and returns.
IssueReportView::~IssueReportView() {
  *alive_ = nullptr;
  if (unsubscribe_) unsubscribe_();
}

// Clears the tick and the banner on every show, so a reopened window starts unticked and without a
// banner.
void IssueReportView::showEvent(QShowEvent* event) {
  // A new opening starts unticked and without a banner.
  consent_->setChecked(false);
  result_.reset();
  updateControls();
  QWidget::showEvent(event);
}

bool IssueReportView::consent() const { return consent_->isChecked(); }

// Only the display is shortened; sendReport reads the full texts from the source again.
void IssueReportView::refresh() {
  rawText_->setText(shownText(shortened(source_.lastRawText())));
  finalText_->setText(shownText(shortened(source_.lastTranscription())));
}

// Send is enabled only when nothing is sending, consent is ticked and uploading is available. The
// banner is visible exactly when a result exists, green on success and red on failure.
void IssueReportView::updateControls() {
  send_->setEnabled(!isSending_ && consent_->isChecked() && !uploadUnavailable_);
  send_->setVisible(!isSending_);
  sending_->setVisible(isSending_);
  banner_->setVisible(result_.has_value());
  if (result_) {
    if (result_->first) {
      bannerSymbol_->setSymbol("checkmark.circle.fill", Design::Color::success());
    } else {
      bannerSymbol_->setSymbol("xmark.circle.fill", Design::Color::error());
    }
    bannerText_->setText(toQString(result_->second));
  }
}

void IssueReportView::sendReport() {
  // Only from a ticked box; the button is disabled otherwise.
  if (isSending_ || !consent_->isChecked() || uploadUnavailable_) return;
  const std::optional<std::string> sessionId = source_.lastDictationSessionId();
  // Without a session there is nothing to report, so a failure banner is shown and upload_ is
  // never called.
  if (!sessionId) {
    result_ = std::pair{false, std::string(kNoSessionMessage)};
    updateControls();
    return;
  }
  // Marked as sending before the upload starts, so a second click or Return is stopped by the
  // guard until the reply comes. The consent value passed is always true here, because the guard
  // returned otherwise.
  isSending_ = true;
  result_.reset();
  updateControls();
  std::weak_ptr<IssueReportView*> alive = alive_;
  upload_(*sessionId, source_.lastRawText(), source_.lastTranscription(), consent_->isChecked(),
          [alive](bool success, std::optional<std::string> message) {
            // Returns if the shared cell is gone or the view nulled it in its destructor; either
            // way there is no view to update.
            auto view = alive.lock();
            if (!view || *view == nullptr) return;
            IssueReportView& self = **view;
            self.isSending_ = false;
            if (success) {
              // The uploader's message wins; otherwise the class's default text for success or
              // failure is used.
              self.result_ = std::pair{true, message.value_or(kSentMessage)};
            } else {
              self.result_ = std::pair{false, message.value_or(kFailedMessage)};
            }
            self.updateControls();
            // onSent_ runs after the banner is updated, so the success message is on screen when
            // the delayed close is scheduled.
            if (success && self.onSent_) self.onSent_();
          });
}

// ---- IssueReportWindowController ----

IssueReportWindowController::IssueReportWindowController(IssueReportSource& source, IssueReportUpload upload,
                                                         MainThreadTimer& timer,
                                                         std::optional<std::string> uploadUnavailable)
    : source_(source),
      upload_(std::move(upload)),
      timer_(timer),
      uploadUnavailable_(std::move(uploadUnavailable)),
      alive_(std::make_shared<IssueReportWindowController*>(this)) {}

// Nulls the shared cell so dismissals queued by windows or timers find no controller.
IssueReportWindowController::~IssueReportWindowController() { *alive_ = nullptr; }

QWidget* IssueReportWindowController::window() const { return window_.get(); }

IssueReportView* IssueReportWindowController::view() const { return view_; }

// A visible window is only brought forward. Otherwise a new one is made; a window the user closed
// is only hidden, and it is destroyed when window_ is replaced.
void IssueReportWindowController::show() {
  if (window_ && window_->isVisible()) {
    window_->raise();
    window_->activateWindow();
    return;
  }
  // A window the user closed is dropped for a fresh one.
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                       Qt::CustomizeWindowHint);
  window->setWindowTitle(QStringLiteral("Report Issue"));
  window->setAccessibleName(QStringLiteral("Report Issue"));
  window->setFixedSize(kWidth, kHeight);
  // Windows are told apart by their number, never by their address, which a later
  // window may reuse.
  const std::uint64_t which = ++windowNumber_;
  std::weak_ptr<IssueReportWindowController*> alive = alive_;
  auto onDismiss = [alive, which] {
    if (auto controller = alive.lock(); controller && *controller) (*controller)->dismiss(which);
  };
  // The close after a success belongs to this window: one opened meanwhile stays.
  auto onSent = [alive, which, this] {
    // The close waits kCloseAfterSuccess (1500 ms), so the success banner can be read first.
    timer_.scheduleAfter(kCloseAfterSuccess, [alive, which] {
      if (auto controller = alive.lock(); controller && *controller) (*controller)->dismiss(which);
    });
  };
  // The view is a child of the window, so it is deleted together with it.
  auto* view = new IssueReportView(source_, upload_, onDismiss, onSent, uploadUnavailable_, window.get());
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  window_ = std::move(window);
  view_ = view;
  // Centred on the screen of the pointer, or the primary one.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Offsets the centre by half the fixed size. For example, 450×520 moves the window's corner
    // 225 left of and 260 above the centre of the free area.
    const QRect free = screen->availableGeometry();
    window_->move(free.center() - QPoint(kWidth / 2, kHeight / 2));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// A number from an older window no longer matches windowNumber_, so its timer or button leaves the
// current window open.
void IssueReportWindowController::dismiss(std::uint64_t which) {
  // Only the window it was meant for: a later one is not closed by an earlier send.
  if (!window_ || which != windowNumber_) return;
  // Hidden at once, while its deletion is deferred until its pending events are done. Release
  // hands ownership to deleteLater, so window_ becomes null.
  window_->close();
  view_ = nullptr;
  // Deleted once its events are done: the dismissal may come from one of its buttons.
  window_.release()->deleteLater();
}

}  // namespace murmurel
