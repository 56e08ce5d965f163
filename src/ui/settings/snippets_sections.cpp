/*
 * Builds the widgets of the Snippets tab's three sections, each a titled card over a
 * SnippetsViewModel. A section's constructor wires its fields and buttons to the model. Model
 * changes come back through refreshEntry, refreshList or refreshSwitch, which the owning view
 * calls when the model reports them; "Show more" is the one control that rebuilds its own list
 * directly. Every list refresh builds a whole new list widget and swaps it in below the section's
 * fixed part. The chip and row widgets take an onRemove callback, which the sections bind to the
 * model's removal of that item. ClampedLabel cuts a shortcut's expansion to a set number of lines.
 */
#include "ui/settings/snippets_sections.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <tuple>

#include "ui/kit/design.h"
#include "ui/kit/empty_state_view.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/settings_widgets.h"
#include "ui/settings/snippets_view_model.h"

namespace murmurel {

namespace {

// Drawing a symbol costs far more than a button: a list draws each one once.
QIcon cachedSymbolIcon(std::string_view symbol, const QColor& color, int size) {
  // Lives for the whole program and is never trimmed, holding one entry per distinct symbol,
  // colour and size. The colour enters the key as its RGBA value, so colours that differ only in
  // alpha get separate icons.
  static std::map<std::tuple<std::string, QRgb, int>, QIcon> icons;
  const auto key = std::make_tuple(std::string(symbol), color.rgba(), size);
  auto found = icons.find(key);
  // On a miss the icon is drawn and stored, so later buttons with the same key reuse it.
  if (found == icons.end()) found = icons.emplace(key, symbolIcon(symbol, color, size)).first;
  // Returning a QIcon copies a handle to implicitly shared data, not the drawing itself.
  return found->second;
}

QToolButton* symbolButton(std::string_view symbol, const QColor& color, int size, const QString& name,
                          QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setIcon(cachedSymbolIcon(symbol, color, size));
  button->setIconSize(QSize(size, size));
  // Accessible name and tooltip both carry `name`, and lookups by name find the buttons through
  // it, e.g. "Remove Word3".
  button->setAccessibleName(name);
  button->setToolTip(name);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Wraps a section's content in its titled card, inside the section widget itself.
void placeInCard(QWidget* section, const QString& title, std::string icon, QWidget* content) {
  // The layout is installed on the section itself with no margins, so the card fills the section;
  // adding the card to it makes the section the card's parent.
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new FrostedSectionView(title, std::move(icon), content));
}

// Replaces what `holder` shows below the section's fixed part.
void replaceList(QVBoxLayout* holder, QWidget*& current, QWidget* next) {
  // Null on the first refresh, when there is no list yet.
  if (current != nullptr) {
    current->hide();
    // hide() takes the old list off screen at once, while deleteLater() waits for the event loop.
    // A refresh can run inside the click handler of a button in the old list, as the "Show more"
    // button's does, and deleting that button during its own signal would destroy it while Qt
    // still uses it.
    current->deleteLater();
  }
  current = next;
  // addWidget reparents the new list into the holder's widget, so the section ends up owning it.
  holder->addWidget(next);
}

}  // namespace

QString singleLineText(const std::string& text) {
  QString shown = qtText(text);
  // The two-character CR LF break is replaced first, so "a\r\nb" becomes "a↵b" and not "a↵↵b".
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("↵"));
  // The remaining characters that end a line are LF, CR, the line and paragraph separators,
  // vertical tab, form feed and next-line. Each becomes its own ↵.
  for (QChar breakCharacter : {QChar(u'\n'), QChar(u'\r'), QChar(u'\u2028'), QChar(u'\u2029'), QChar(u'\v'),
                               QChar(u'\f'), QChar(u'\u0085')}) {
    shown.replace(breakCharacter, QStringLiteral("↵"));
  }
  return shown;
}

ClampedLabel::ClampedLabel(QString text, int maxLines, QWidget* parent)
    : QLabel(parent), text_(std::move(text)), maxLines_(maxLines) {
  // Expanding horizontally, so the layout hands it the spare width, and that width decides how
  // many lines it needs.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // QLabel's own wrapping stays off: clamped() does the breaking and hands QLabel text already
  // split with '\n'.
  setWordWrap(false);
  // Until the first resize the label shows the raw text; resizeEvent() then replaces it with the
  // clamped form.
  setText(text_);
  // The tooltip keeps the whole text, so what the clamp cut off can still be read.
  setToolTip(text_);
}

QString ClampedLabel::clamped(int width, int* lines) const {
  const QFontMetrics metrics(font());
  // Line breaks of the text force new lines: the layout knows them as line separators.
  QString text = text_;
  text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font());
  QTextOption option;
  // Breaks at word boundaries where it can and anywhere inside a word otherwise, so a long run
  // with no spaces still splits into lines.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList shown;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // A width of zero or less, as before the first layout, is raised to 1 so every line gets a
    // positive width.
    line.setLineWidth(std::max(1, width));
    QString part = text.mid(line.textStart(), line.textLength());
    // This is the last line allowed: with maxLines_ of 2 it is reached once one line is already in
    // `shown`. With maxLines_ of zero or less the test never matches and every line is kept.
    if (static_cast<int>(shown.size()) + 1 == maxLines_) {
      // Only when text remains past this line does it get the ellipsis; a text that ends exactly
      // here shows unchanged.
      if (line.textStart() + line.textLength() < text.size()) {
        QString rest = text.mid(line.textStart());
        // The rest is flattened onto one line, with forced breaks turned into spaces, so "b\nc"
        // after the cut reads "b c".
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        // Wider than the line, so that the ellipsis always shows that more follows.
        part = metrics.elidedText(rest + QStringLiteral("  …"), Qt::ElideRight, std::max(1, width));
      }
      // Separator characters are dropped from what is shown, because the visible breaks come from
      // the '\n' join below.
      part.remove(QChar::LineSeparator);
      shown.push_back(part);
      break;
    }
    part.remove(QChar::LineSeparator);
    shown.push_back(part);
  }
  layout.endLayout();
  // Reports at least one line, so even an empty text takes one line of height.
  if (lines != nullptr) *lines = std::max<int>(1, static_cast<int>(shown.size()));
  // QLabel shows '\n' as a line break even with word wrap off. Example at maxLines_ 2: "a\nb\nc"
  // gives "a", then "b c  …" elided to the width.
  return shown.join(QLatin1Char('\n'));
}

QSize ClampedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  // The preferred width is the text's one-line advance, capped at 400 pixels, and the height is
  // one line. The real height comes from heightForWidth(), which layouts ask for because
  // hasHeightForWidth() is true.
  return QSize(std::min(metrics.horizontalAdvance(text_), 400), metrics.lineSpacing());
}

// At least 40 pixels wide, so the label can shrink in a crowded row and clamp instead.
QSize ClampedLabel::minimumSizeHint() const { return QSize(40, QFontMetrics(font()).lineSpacing()); }

int ClampedLabel::heightForWidth(int width) const {
  int lines = 1;
  // Runs the same clamping as resizeEvent(), so the height asked for matches the lines shown: at
  // most maxLines_ times the line spacing.
  clamped(width, &lines);
  return lines * QFontMetrics(font()).lineSpacing();
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const QString shown = clamped(width(), nullptr);
  // Only a changed result is set, so a resize that moves no break leaves the label as it is.
  if (shown != text()) setText(shown);
}

CustomWordChip::CustomWordChip(const std::string& word, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent) {
  // The accessible name is the word as stored, line breaks included, so the chip can be found by
  // the exact word even though it shows on one line.
  setAccessibleName(qtText(word));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 5, 12, 5);
  row->setSpacing(4);
  const QString shown = singleLineText(word);
  auto* label = new QLabel(this);
  label->setFont(Design::Font::body());
  // Cut in the middle to at most kMaxTextWidth (360 pixels), so a 300-character word keeps its
  // start and end.
  label->setText(QFontMetrics(label->font()).elidedText(shown, Qt::ElideMiddle, kMaxTextWidth));
  label->setTextFormat(Qt::PlainText);
  // A tooltip is added only when the text was cut; the comparison is against the one-line form,
  // not the raw word.
  if (label->text() != shown) label->setToolTip(shown);
  row->addWidget(label, 0, Qt::AlignVCenter);
  // The remove button's name uses the one-line form, e.g. "Remove Word3", so the name itself holds
  // no line break.
  remove_ = symbolButton("xmark.circle.fill", Design::Color::secondary(), 11, QStringLiteral("Remove ") + shown, this);
  // No border or padding, so the 11-pixel icon sits close to the text inside the pill.
  remove_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; }"));
  row->addWidget(remove_, 0, Qt::AlignVCenter);
  // The callback is moved into the lambda. With `this` as context, the connection ends when the
  // chip is deleted.
  QObject::connect(remove_, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
}

void CustomWordChip::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The accent colour at 10% opacity fills a rounded rectangle with 12-pixel corners over the
  // whole chip; the label and button draw themselves on top.
  QColor fill = StandardColor::accent();
  fill.setAlphaF(0.1F);
  QPainterPath pill;
  pill.addRoundedRect(QRectF(rect()), 12, 12);
  painter.fillPath(pill, fill);
}

ShortcutRow::ShortcutRow(const ShortcutEntry& entry, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent) {
  // Named by the raw trigger, which is how the row for a newly added shortcut is looked up.
  setAccessibleName(qtText(entry.trigger));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QWidget(this);
  auto* column = columnOf(texts, 2);
  // The trigger shows line breaks as ↵ and wraps at its width instead of being clamped.
  auto* trigger = new QLabel(singleLineText(entry.trigger), texts);
  trigger->setTextFormat(Qt::PlainText);
  trigger->setFont(Design::Font::bodyMedium());
  trigger->setWordWrap(true);
  column->addWidget(trigger);
  // The expansion keeps its raw line breaks: ClampedLabel turns them into forced lines and cuts
  // the whole text at two lines.
  auto* expansion = new ClampedLabel(qtText(entry.expansion), 2, texts);
  expansion->setTextFormat(Qt::PlainText);
  expansion->setFont(Design::Font::caption());
  setTextColor(*expansion, Design::Color::secondary());
  expansion->setAccessibleName(QStringLiteral("Expansion"));
  column->addWidget(expansion);
  // Stretch 1 gives the texts all the width the button does not take; both align to the top, so
  // the button stays beside the first line.
  row->addWidget(texts, 1, Qt::AlignTop);
  auto* remove = symbolButton("trash", Design::Color::error(), 14,
                              QStringLiteral("Remove shortcut ") + singleLineText(entry.trigger), this);
  row->addWidget(remove, 0, Qt::AlignTop);
  QObject::connect(remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
}

CorrectionRow::CorrectionRow(const LearnedCorrection& correction, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent) {
  // Named by the correction's id, which the tests expect to read like "teh→the".
  setAccessibleName(qtText(correction.id()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QWidget(this);
  auto* column = columnOf(texts, 2);

  auto* first = new QHBoxLayout;
  first->setSpacing(4);
  auto* incorrect = new QLabel(singleLineText(correction.incorrectForm), texts);
  incorrect->setTextFormat(Qt::PlainText);
  // Starts from the label's current font, so strike-out is the only change.
  QFont struck = incorrect->font();
  struck.setStrikeOut(true);
  incorrect->setFont(struck);
  setTextColor(*incorrect, Design::Color::secondary());
  first->addWidget(incorrect);
  first->addWidget(new QLabel(QStringLiteral("→"), texts));
  auto* correct = new QLabel(singleLineText(correction.correctForm), texts);
  correct->setTextFormat(Qt::PlainText);
  correct->setFont(Design::Font::bodyMedium());
  first->addWidget(correct);
  // The stretch keeps the pair at the left instead of spreading it across the row.
  first->addStretch(1);
  column->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  // Each caption label is parented to `texts` and gets the caption font and the given colour.
  auto caption = [texts](const QString& text, const QColor& color) {
    auto* label = new QLabel(text, texts);
    label->setFont(Design::Font::caption());
    setTextColor(*label, color);
    return label;
  };
  second->addWidget(caption(qtText(toString(correction.type)), Design::Color::secondary()));
  // Occurrences as a count followed by "x", e.g. 3 gives "3x".
  second->addWidget(caption(QString::number(correction.occurrences) + QStringLiteral("x"), Design::Color::secondary()));
  // The percent and its colour come from separate calls on the raw confidence. The tests expect
  // 0.7999999999999999 to read "80%" yet take the warning colour, while 0.8 takes success.
  confidence_ = caption(QString::number(confidencePercent(correction.confidence)) + QStringLiteral("%"),
                        isConfidentCorrection(correction.confidence) ? Design::Color::success() : Design::Color::warning());
  confidence_->setAccessibleName(QStringLiteral("Confidence"));
  second->addWidget(confidence_);
  second->addStretch(1);
  column->addLayout(second);

  row->addWidget(texts, 1, Qt::AlignTop);
  auto* remove = symbolButton("trash", Design::Color::error(), 14,
                              QStringLiteral("Remove correction ") + singleLineText(correction.id()), this);
  row->addWidget(remove, 0, Qt::AlignTop);
  QObject::connect(remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
}

CustomWordsSection::CustomWordsSection(SnippetsViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  // Content starts without a parent and is handed to the card in placeInCard().
  auto* content = new QWidget;
  auto* column = columnOf(content, 12);
  column->addWidget(
      captionLabel(QStringLiteral("Add words the AI might mishear. It'll use context to apply them correctly."), content));
  auto* entry = new QHBoxLayout;
  entry->setSpacing(8);
  field_ = new QLineEdit(content);
  field_->setPlaceholderText(QStringLiteral("Add word (e.g. Context7, MLX)"));
  field_->setAccessibleName(QStringLiteral("New custom word"));
  entry->addWidget(field_, 1);
  add_ = symbolButton("plus.circle.fill", StandardColor::accent(), 18, QStringLiteral("Add custom word"), content);
  entry->addWidget(add_);
  column->addLayout(entry);
  // The holder is a zero-spacing column on its own widget. That widget sits at the bottom of the
  // card and receives each new list from refreshList().
  listHolder_ = columnOf(new QWidget(content), 0);
  column->addWidget(listHolder_->parentWidget());
  placeInCard(this, QStringLiteral("Custom Words"), "textformat.abc", content);

  // textEdited fires only on user edits, not on setText(), so refreshEntry() writing the model's
  // text back does not loop into the model.
  QObject::connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.setNewCustomWord(stdText(text));
    // The add button follows the model's verdict on the text just typed; the tests expect blank
    // text to leave it disabled.
    add_->setEnabled(model_.canAddCustomWord());
  });
  // Return adds whatever the field holds; the view model ignores blank text.
  QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { model_.addCustomWord(); });
  QObject::connect(add_, &QToolButton::clicked, this, [this] { model_.addCustomWord(); });
  // Both refreshes run once here so the section opens showing the model's state.
  refreshEntry();
  refreshList();
}

void CustomWordsSection::refreshEntry() {
  const QString text = qtText(model_.newCustomWord());
  // Set only when different, because QLineEdit::setText() clears undo history and moves the cursor
  // to the end, which would disturb someone still typing.
  if (field_->text() != text) field_->setText(text);
  add_->setEnabled(model_.canAddCustomWord());
}

void CustomWordsSection::refreshList() {
  auto* list = new QWidget;
  auto* column = columnOf(list, 12);
  // Reset before building, since the old chips leave with the old list.
  chips_ = nullptr;
  if (model_.customWords().empty()) {
    column->addWidget(new EmptyStateView(QStringLiteral("No custom words yet"), list));
  } else {
    column->addWidget(dividerLine(list));
    chips_ = new QWidget(list);
    chips_->setAccessibleName(QStringLiteral("Custom words"));
    auto* flow = new FlowLayout(8, chips_);
    flow->setContentsMargins(0, 0, 0, 0);
    const std::vector<std::string>& words = model_.customWords();
    // At most shownLimit_ words, taken from the front of the list: with 700 words and a limit of
    // 300, that is w0 to w299.
    const std::size_t shown = std::min(words.size(), shownLimit_);
    for (std::size_t i = 0; i < shown; ++i) {
      const std::string& word = words[i];
      // The word is copied into the lambda, so removal still names the right word after the
      // model's list has changed.
      flow->addWidget(new CustomWordChip(word, [this, word] { model_.removeCustomWord(word); }, chips_));
    }
    column->addWidget(chips_);
    // The "Show more" row appears only while some words stay hidden.
    if (shown < words.size()) {
      auto* more = new QWidget(list);
      auto* row = new QHBoxLayout(more);
      row->setContentsMargins(0, 0, 0, 0);
      row->addWidget(captionLabel(QStringLiteral("Showing %1 of %2 words").arg(shown).arg(words.size()), more), 1);
      auto* button = new QPushButton(QStringLiteral("Show more"), more);
      button->setAccessibleName(QStringLiteral("Show more custom words"));
      QObject::connect(button, &QPushButton::clicked, this, [this] {
        // The limit only grows and survives every rebuild. With 700 words, 300 show, then 600;
        // after one removal, 600 of the 699 still show; the next click raises the limit to 900,
        // all 699 show and the button goes.
        shownLimit_ += kChipPage;
        refreshList();
      });
      row->addWidget(button);
      column->addWidget(more);
    }
  }
  // The new list takes the old one's place; chips_ already points into the new list.
  replaceList(listHolder_, list_, list);
}

ShortcutsSection::ShortcutsSection(SnippetsViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* content = new QWidget;
  auto* column = columnOf(content, 12);
  column->addWidget(
      captionLabel(QStringLiteral("Define exact substitutions for personal info like email, signature, etc."), content));
  auto* fields = new QVBoxLayout;
  fields->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  trigger_ = new QLineEdit(content);
  trigger_->setPlaceholderText(QStringLiteral("Trigger (e.g. my email)"));
  trigger_->setAccessibleName(QStringLiteral("Shortcut trigger"));
  first->addWidget(trigger_, 1);
  add_ = symbolButton("plus.circle.fill", StandardColor::accent(), 18, QStringLiteral("Add shortcut"), content);
  first->addWidget(add_);
  fields->addLayout(first);
  expansion_ = new QLineEdit(content);
  expansion_->setPlaceholderText(QStringLiteral("Expansion (e.g. ada.lovelace@example.com)"));
  expansion_->setAccessibleName(QStringLiteral("Shortcut expansion"));
  fields->addWidget(expansion_);
  column->addLayout(fields);
  listHolder_ = columnOf(new QWidget(content), 0);
  column->addWidget(listHolder_->parentWidget());
  placeInCard(this, QStringLiteral("Personal Shortcuts"), "text.quote", content);

  // Neither field adds on Return: a shortcut is added only with the button.
  QObject::connect(trigger_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.setNewShortcutTrigger(stdText(text));
    // Both fields feed the same check, and the tests expect the button to stay disabled until the
    // expansion has text too.
    add_->setEnabled(model_.canAddShortcut());
  });
  QObject::connect(expansion_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.setNewShortcutExpansion(stdText(text));
    add_->setEnabled(model_.canAddShortcut());
  });
  QObject::connect(add_, &QToolButton::clicked, this, [this] { model_.addShortcut(); });
  refreshEntry();
  refreshList();
}

void ShortcutsSection::refreshEntry() {
  const QString trigger = qtText(model_.newShortcutTrigger());
  const QString expansion = qtText(model_.newShortcutExpansion());
  // Each field is set only when it differs, for the same reason as in
  // CustomWordsSection::refreshEntry().
  if (trigger_->text() != trigger) trigger_->setText(trigger);
  if (expansion_->text() != expansion) expansion_->setText(expansion);
  add_->setEnabled(model_.canAddShortcut());
}

void ShortcutsSection::refreshList() {
  auto* list = new QWidget;
  auto* column = columnOf(list, 12);
  if (model_.shortcuts().empty()) {
    column->addWidget(new EmptyStateView(QStringLiteral("No shortcuts yet"), list));
  } else {
    column->addWidget(dividerLine(list));
    for (const ShortcutEntry& entry : model_.shortcuts()) {
      // The trigger is copied for the lambda, which removes the shortcut by its trigger.
      const std::string trigger = entry.trigger;
      column->addWidget(new ShortcutRow(entry, [this, trigger] { model_.removeShortcut(trigger); }, list));
    }
  }
  replaceList(listHolder_, list_, list);
}

CorrectionLearningSection::CorrectionLearningSection(SnippetsViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* content = new QWidget;
  auto* column = columnOf(content, 12);
  switch_ = new QCheckBox(QStringLiteral("Learn from corrections"), content);
  switch_->setAccessibleName(QStringLiteral("Learn from corrections"));
  column->addWidget(switch_);
  column->addWidget(captionLabel(QStringLiteral("When you edit text after dictation, the app learns your corrections "
                                                "and applies them next time."),
                                 content));
  listHolder_ = columnOf(new QWidget(content), 0);
  column->addWidget(listHolder_->parentWidget());
  placeInCard(this, QStringLiteral("Correction Learning"), "lightbulb", content);

  // The switch shows what the store holds after the save: the view model reports the
  // switch back either way, and refreshSwitch() sets it without coming here again.
  QObject::connect(switch_, &QCheckBox::toggled, this, [this](bool on) { model_.setCorrectionLearningEnabled(on); });
  // The switch and the list are read from the model once, before any change report arrives.
  refreshSwitch();
  refreshList();
}

void CorrectionLearningSection::refreshSwitch() {
  // Signals stay blocked until the blocker leaves scope, so setChecked() does not emit toggled and
  // call the model again.
  const QSignalBlocker blocker(switch_);
  switch_->setChecked(model_.correctionLearningEnabled());
}

void CorrectionLearningSection::refreshList() {
  auto* list = new QWidget;
  auto* column = columnOf(list, 12);
  if (model_.learnedCorrections().empty()) {
    column->addWidget(new EmptyStateView(QStringLiteral("No corrections learned yet"), list));
  } else {
    column->addWidget(dividerLine(list));
    for (const LearnedCorrection& correction : model_.learnedCorrections()) {
      // The id is copied, since the lambda can run after the model's list has been replaced.
      const std::string id = correction.id();
      column->addWidget(new CorrectionRow(correction, [this, id] { model_.removeLearnedCorrection(id); }, list));
    }
    // Clear All exists only while there are rows, and it goes away with the list it lives in.
    auto* clear = new QPushButton(QStringLiteral("Clear All"), list);
    clear->setAccessibleName(QStringLiteral("Clear All"));
    setTextColor(*clear, Design::Color::error());
    QObject::connect(clear, &QPushButton::clicked, this, [this] { model_.clearLearnedCorrections(); });
    column->addWidget(clear, 0, Qt::AlignRight);
  }
  replaceList(listHolder_, list_, list);
}

}  // namespace murmurel
