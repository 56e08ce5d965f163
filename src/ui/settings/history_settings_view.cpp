/*
 * Builds the History settings tab. It shows a scrolling list of dictations grouped by day, where
 * each row can expand into its Heard and Final texts with copy buttons, and it offers a Clear All
 * button guarded by a confirmation dialog. HistorySettingsView reads entries through the callbacks
 * in HistorySettingsServices and replaces its whole content widget on every load or clear. It then
 * adds rows in batches as the scroll bar nears the end. The id of the expanded entry outlives
 * rebuilds, and the batch that recreates that entry's row expands it again. HistoryEntryRow builds
 * its detail widget only while expanded and discards it when collapsed.
 */
#include "ui/settings/history_settings_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "session/clipboard.h"
#include "session/hotkey_display_names.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/settings_tab_parts.h"
#include "ui/settings/settings_widgets.h"

namespace murmurel {
namespace {

// The explicit byte length keeps the whole string, embedded NUL bytes included.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The small capsule beside a section's label ("unpolished").
class BadgeLabel final : public QLabel {
 public:
  // The badge uses a 9 px medium-weight font, muted, with 4 px side padding inside the capsule
  // drawn by paintEvent.
  BadgeLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    QFont badgeFont = font();
    badgeFont.setPixelSize(9);
    badgeFont.setWeight(QFont::Medium);
    setFont(badgeFont);
    setTextColor(*this, Design::Color::muted());
    setContentsMargins(4, 1, 4, 1);
    setAccessibleName(text);
  }

 protected:
  // The rectangle is inset by half a pixel so the antialiased edge stays inside the widget. A
  // radius of half the height makes the ends round. The painter ends before QLabel draws the text
  // on top.
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, Design::Color::divider());
    painter.end();
    QLabel::paintEvent(event);
  }
};

// The text of a collapsed row: wrapped, two lines at the most (the whole text is in the
// detail), and as high as its lines at the width it has, so a short text takes one.
class PreviewLabel final : public QLabel {
 public:
  // Expanding horizontally with Preferred height lets the layout ask heightForWidth how tall the
  // label should be.
  PreviewLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  int heightForWidth(int width) const override {
    // This caps the height at two lines. With a line spacing of 17 px, a long text gets 34 px
    // while a one-line text keeps its own height.
    return std::min(QLabel::heightForWidth(width), 2 * fontMetrics().lineSpacing());
  }
  QSize sizeHint() const override {
    const QSize natural = QLabel::sizeHint();
    // Before the first layout the width is 0, so the natural, unwrapped width stands in. The
    // result is one line high until the real width is known.
    return {natural.width(), heightForWidth(width() > 0 ? width() : natural.width())};
  }
  // The minimum is one line tall with no minimum width, so the row can narrow freely.
  QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }
};

// The row's header: the whole padded area is one button, which assistive tools can
// press as well as the mouse can.
class RowHeader final : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  // The header paints nothing of its own; its labels and chevron paint themselves over the row's
  // background.
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// The callbacks capture history by reference, and the clipboard and clock are kept as pointers.
// All of them must outlive the returned services.
HistorySettingsServices historyServicesFor(HistoryManager& history, Clipboard& clipboard, const Clock& wallClock,
                                           std::string localeId) {
  return {[&history] { return history.getEntries(); }, [&history] { history.clearAll(); }, &clipboard, &wallClock,
          std::move(localeId)};
}

HistoryEntryRow::HistoryEntryRow(const HistoryEntry& entry, const QString& time, QWidget* parent)
    : QWidget(parent), entry_(entry) {
  // Rows are found by this accessible name, as the copy system test does with "Dictation".
  setAccessibleName(QStringLiteral("Dictation"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  header_ = new RowHeader(this);
  // Assistive tools announce the header with the full text and describe it with the time.
  header_->setAccessibleName(fromUtf8(entry_.text));
  header_->setAccessibleDescription(time);
  header_->setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(makeTabLabel(time, Design::Font::caption(), Design::Color::muted(), header_));
  auto* preview = new PreviewLabel(fromUtf8(entry_.text), header_);
  preview->setFont(Design::Font::body());
  setTextColor(*preview, Design::Color::primary());
  texts->addWidget(preview);
  // A stretch of 1 gives the texts the spare width and keeps the chevron at its natural size on
  // the right.
  row->addLayout(texts, 1);
  chevron_ = new SymbolImageView("chevron.down", Design::Color::muted(), 10, header_);
  row->addWidget(chevron_, 0, Qt::AlignTop);
  stack->addWidget(header_);
}

void HistoryEntryRow::setExpanded(bool expanded, Clipboard& clipboard) {
  // This guard keeps a second expand from building another detail and a second collapse from
  // removing a null one.
  if (expanded == isExpanded()) return;
  chevron_->setSymbol(expanded ? "chevron.up" : "chevron.down", Design::Color::muted());
  if (expanded) {
    detail_ = makeDetail(clipboard);
    layout()->addWidget(detail_);
    detail_->show();
  } else {
    layout()->removeWidget(detail_);
    // deleteLater defers deletion until control returns to the event loop.
    detail_->deleteLater();
    detail_ = nullptr;
  }
}

// The detail is a divider followed by one or two text sections built by the lambda below.
QWidget* HistoryEntryRow::makeDetail(Clipboard& clipboard) {
  auto* detail = new QWidget(this);
  detail->setAccessibleName(QStringLiteral("Dictation detail"));
  auto* stack = new QVBoxLayout(detail);
  stack->setContentsMargins(0, 0, 0, 12);
  stack->setSpacing(8);
  stack->addWidget(dividerLine(detail));

  const auto section = [&](const QString& label, const std::string& text, const QColor& color,
                           const std::optional<QString>& badge) {
    auto* box = new QWidget(detail);
    box->setAccessibleName(label);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 0, 12, 0);
    column->setSpacing(4);
    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    top->addWidget(makeTabLabel(label, Design::Font::caption(), Design::Color::muted(), box));
    if (badge) top->addWidget(new BadgeLabel(*badge, box));
    top->addStretch(1);
    // The copy button has an icon and no text; its accessible name below is the only spoken label.
    QPushButton* copy = makeTabButton(QString(), ButtonStyle::plain, nullptr, box);
    copy->setIcon(symbolIcon("doc.on.doc", Design::Color::muted(), 12));
    copy->setToolTip(QStringLiteral("Copy to clipboard"));
    // The names become "Copy Heard" and "Copy Final", which the system test presses.
    copy->setAccessibleName(QStringLiteral("Copy ") + label);
    // The text is captured by value and the clipboard by reference, so the clipboard must outlive
    // this button. The system test checks that a click leaves only plain text on the selection.
    QObject::connect(copy, &QPushButton::clicked, copy, [&clipboard, text] { clipboard.setText(text, {}); });
    top->addWidget(copy);
    column->addLayout(top);
    QLabel* body = makeTabLabel(fromUtf8(text), Design::Font::body(), color, box);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body->setAccessibleName(label + QStringLiteral(" text"));
    column->addWidget(body);
    stack->addWidget(box);
  };

  // A polished entry shows its raw text as Heard, then an inset divider, then the polished text as
  // Final. Otherwise only Final appears, with an "unpolished" badge.
  if (entry_.llmPolished) {
    section(QStringLiteral("Heard"), entry_.rawText, Design::Color::secondary(), std::nullopt);
    // The divider is wrapped in a widget with 12 px side margins so it lines up with the sections'
    // margins.
    auto* padded = new QWidget(detail);
    auto* paddedLayout = new QHBoxLayout(padded);
    paddedLayout->setContentsMargins(12, 0, 12, 0);
    paddedLayout->addWidget(dividerLine(padded));
    stack->addWidget(padded);
    section(QStringLiteral("Final"), entry_.text, Design::Color::primary(), std::nullopt);
  } else {
    section(QStringLiteral("Final"), entry_.text, Design::Color::primary(), QStringLiteral("unpolished"));
  }
  return detail;
}

// The row fills its whole area with a rounded background, which shows through the header that
// paints nothing.
void HistoryEntryRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath background;
  background.addRoundedRect(QRectF(rect()), 6, 6);
  painter.fillPath(background, Design::Color::hoverBackground());
}

// The scroll area and the confirmation dialog are made once and survive every rebuild.
HistorySettingsView::HistorySettingsView(HistorySettingsServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  // Range changes are watched as well as scrolling. When rows are added or the view grows, the end
  // is checked again without the user scrolling.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { maybeShowMoreRows(); });
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { maybeShowMoreRows(); });

  // NoButton leaves the dialog with only the two buttons added below. Cancel is the default, so
  // accepting by default never clears.
  confirmation_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear All History?"),
                                  QStringLiteral("This cannot be undone."), QMessageBox::NoButton, this);
  confirmation_->setAccessibleName(QStringLiteral("Clear All History?"));
  confirmation_->setWindowModality(Qt::WindowModal);
  QPushButton* cancel = confirmation_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  QPushButton* clearAll = confirmation_->addButton(QStringLiteral("Clear All"), QMessageBox::DestructiveRole);
  clearAll->setAccessibleName(QStringLiteral("Clear All"));
  confirmation_->setDefaultButton(cancel);
  // Only the Clear All button clears. Cancel just closes the dialog.
  connect(clearAll, &QPushButton::clicked, this, [this] { clearHistory(); });

  // entries_ starts empty, so the first build shows the empty state until loadEntries runs on
  // show.
  rebuild();
}

HistorySettingsView::~HistorySettingsView() = default;

void HistorySettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each appearance reads the store anew; nothing else refreshes the list.
  QTimer::singleShot(0, this, [this] { loadEntries(); });
}

void HistorySettingsView::loadEntries() {
  // Without an entries callback, the current list stays as it is.
  if (!services_.entries) return;
  entries_ = services_.entries();
  rebuild();
}

void HistorySettingsView::clearHistory() {
  // The store is cleared first, then the local copy, so the rebuilt view shows the empty state.
  if (services_.clearAll) services_.clearAll();
  entries_.clear();
  rebuild();
}

void HistorySettingsView::rebuild() {
  // The scroll position is saved here and restored after the new content replaces the old.
  const int scrollValue = scroll_->verticalScrollBar()->value();
  // rows_ points into the content that setWidget is about to delete, so it is emptied first.
  rows_.clear();
  // The batch cursor restarts at the first entry of the first group.
  next_ = {0, 0};
  list_ = nullptr;
  listLayout_ = nullptr;
  content_ = new QWidget();
  stack_ = new QVBoxLayout(content_);
  stack_->setContentsMargins(20, 20, 20, 20);
  stack_->setSpacing(16);

  if (entries_.empty()) {
    groups_.clear();
    stack_->addWidget(makeEmptyState());
  } else {
    // The formatting is made on first need and kept for later rebuilds.
    if (!formatting_) formatting_ = std::make_unique<HistoryDateFormatting>(services_.localeId);
    // The injected wall clock decides "today" when one is given; otherwise the system clock does.
    const SystemTime now = services_.wallClock != nullptr ? WallClock::toTimePoint(services_.wallClock->now())
                                                          : std::chrono::system_clock::now();
    groups_ = groupHistoryByDay(entries_, now, *formatting_);
    list_ = new QWidget(content_);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    stack_->addWidget(list_);
    // The first batch is added now. Later batches come from maybeShowMoreRows.
    showMoreRows();

    auto* clearRow = new QHBoxLayout();
    clearRow->setContentsMargins(0, 12, 0, 0);
    QPushButton* clear = makeTabButton(QStringLiteral("Clear All History"), ButtonStyle::plain, nullptr, content_);
    tintTabButton(*clear, Design::Color::error(), "trash");
    // The button only opens the dialog; clearHistory runs from the dialog's Clear All.
    connect(clear, &QPushButton::clicked, this, [this] { confirmation_->open(); });
    clearRow->addStretch(1);
    clearRow->addWidget(clear);
    clearRow->addStretch(1);
    stack_->addLayout(clearRow);
    stack_->addStretch(1);
  }
  // Replacing the widget deletes the old content with its rows.
  scroll_->setWidget(content_);
  // Qt clamps the restored value to the new content's range.
  scroll_->verticalScrollBar()->setValue(scrollValue);
}

// This adds up to kRowsPerBatch rows from the cursor and returns false when nothing is left to
// add. A batch can stop mid-group, and the next one continues that group without a second heading,
// since headings go in only at index 0.
bool HistorySettingsView::showMoreRows() {
  if (listLayout_ == nullptr || next_.group >= groups_.size()) return false;
  Clipboard* clipboard = services_.clipboard;
  std::size_t added = 0;
  while (added < kRowsPerBatch && next_.group < groups_.size()) {
    const HistoryDayGroup& group = groups_[next_.group];
    if (next_.indexInGroup == 0) {
      // Sections sit 16 apart, rows inside a section 8.
      if (next_.group > 0) listLayout_->addSpacing(8);
      listLayout_->addWidget(makeHeading(group));
    }
    const HistoryEntry& entry = entries_[group.entries[next_.indexInGroup]];
    auto* row = new HistoryEntryRow(entry, fromUtf8(formatting_->shortTime(entry.timestamp)), list_);
    // This restores the remembered expansion on whichever batch creates that entry's row. It needs
    // a clipboard.
    if (expandedEntryId_ && *expandedEntryId_ == entry.id && clipboard != nullptr) row->setExpanded(true, *clipboard);
    // The connection lives on the row's header, so it disappears together with the row.
    connect(&row->header(), &QAbstractButton::clicked, this, [this, row] { toggle(*row); });
    listLayout_->addWidget(row);
    rows_.push_back(row);
    ++added;
    // After a group's last entry, the cursor moves to the start of the next group.
    if (++next_.indexInGroup == group.entries.size()) next_ = {next_.group + 1, 0};
  }
  return true;
}

void HistorySettingsView::maybeShowMoreRows() {
  const QScrollBar* bar = scroll_->verticalScrollBar();
  // Within a page of the end: the next batch comes before the user gets there.
  if (bar->maximum() - bar->value() <= bar->pageStep()) {
    // Resizing the content changes the scroll range, and rangeChanged checks again. Batches
    // continue until the end is more than a page away or every row is shown.
    if (showMoreRows()) content_->adjustSize();
  }
}

void HistorySettingsView::toggle(HistoryEntryRow& row) {
  // Without a clipboard, no row ever expands.
  if (services_.clipboard == nullptr) return;
  // Clicking the expanded row again collapses it and forgets its id.
  if (expandedEntryId_ && *expandedEntryId_ == row.entryId()) {
    expandedEntryId_.reset();
    row.setExpanded(false, *services_.clipboard);
    return;
  }
  // Any other open row is collapsed first, so at most one detail is open at a time.
  for (HistoryEntryRow* other : rows_) {
    if (other->isExpanded()) other->setExpanded(false, *services_.clipboard);
  }
  expandedEntryId_ = row.entryId();
  row.setExpanded(true, *services_.clipboard);
}

QWidget* HistorySettingsView::makeEmptyState() {
  auto* empty = new QWidget(content_);
  empty->setAccessibleName(QStringLiteral("No transcriptions yet"));
  empty->setMinimumHeight(200);
  auto* column = new QVBoxLayout(empty);
  column->setSpacing(12);
  column->addStretch(1);
  column->addWidget(new SymbolImageView("clock.arrow.circlepath", Design::Color::muted(), 32, empty), 0, Qt::AlignHCenter);
  column->addWidget(makeTabLabel(QStringLiteral("No transcriptions yet"), Design::Font::body(), Design::Color::secondary(), empty),
                    0, Qt::AlignHCenter);
  // The hint names the user's configured hold key when user defaults are available, and otherwise
  // the name of the fn modifier.
  const std::string key = services_.userDefaults != nullptr ? holdKeyDisplayName(*services_.userDefaults)
                                                             : hotkeyModifierDisplayName("fn");
  QLabel* hint = makeTabLabel(fromUtf8("Hold " + key + " to record, release to transcribe"), Design::Font::caption(),
                              Design::Color::muted(), empty);
  hint->setAccessibleName(hint->text());
  column->addWidget(hint, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return empty;
}

QWidget* HistorySettingsView::makeHeading(const HistoryDayGroup& group) {
  auto* heading = new QWidget(list_);
  const QString title = fromUtf8(group.title);
  // Headings are announced as "Day " plus the title, for example "Day Today".
  heading->setAccessibleName(QStringLiteral("Day ") + title);
  auto* row = new QHBoxLayout(heading);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new SymbolImageView("calendar", Design::Color::muted(), 12, heading));
  QLabel* label = makeTabLabel(title, Design::Font::headline(), Design::Color::secondary(), heading);
  label->setAccessibleName(title);
  row->addWidget(label);
  row->addStretch(1);
  return heading;
}

}  // namespace murmurel
