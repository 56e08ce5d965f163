/*
 * Builds the General settings page as three framed sections (startup, hotkey, Chinese output)
 * stacked in a scroll page. Each control except the launch-at-login box writes its user-default
 * key when the user picks a value, then reads the defaults back to show them: the sound rows and
 * refreshHotkeys do this right away, and applyChineseDefault does it on every show. The
 * launch-at-login box instead calls the login item, and on failure it logs the error and puts the
 * box back with its signals blocked. The section builders create the widget pointers, so they must
 * run before the constructor touches those widgets.
 */
#include "ui/settings/general_settings_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

#include <nlohmann/json.hpp>

#include "base/user_defaults.h"
#include "diagnostics/logger.h"
#include "dictation/chinese_variant.h"
#include "session/hotkey_display_names.h"
#include "session/login_item.h"
#include "ui/kit/design.h"
#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"

namespace murmurel {

namespace {

// The minutes offered for auto-stop. refreshHotkeys uses the last entry, 30, as the upper bound
// for a stored value it will look up.
constexpr std::array<int, 5> kAutoStopChoices = {5, 10, 15, 20, 30};

}  // namespace

// Lays out the title, a menu of every hands-free sound and a preview button. Each menu item
// carries the sound's raw value as its data, and that text is what gets stored and what refresh
// looks up.
HandsFreeSoundPickerRow::HandsFreeSoundPickerRow(const QString& title, const settings::TextSetting& setting,
                                                 UserDefaults& defaults, CueSoundPlayer& player, QWidget* parent)
    : QWidget(parent), setting_(setting), defaults_(defaults), player_(player) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(captionLabel(title, this), 0, Qt::AlignVCenter);
  row->addStretch(1);

  picker_ = new QComboBox(this);
  picker_->setAccessibleName(title + QStringLiteral(" sound"));
  picker_->setFixedWidth(140);
  for (HandsFreeSound sound : allHandsFreeSounds()) picker_->addItem(qtText(displayName(sound)), qtText(rawValue(sound)));
  row->addWidget(picker_, 0, Qt::AlignVCenter);

  preview_ = new QToolButton(this);
  preview_->setAutoRaise(true);
  preview_->setIcon(symbolIcon("speaker.wave.2", Design::Color::primary(), 14));
  const QString previewName = QStringLiteral("Preview ") + title.toLower() + QStringLiteral(" sound");
  preview_->setToolTip(previewName);
  preview_->setAccessibleName(previewName);
  row->addWidget(preview_, 0, Qt::AlignVCenter);

  // activated fires only on user picks, not on setCurrentIndex. The raw value is stored first and
  // refresh then runs, so the preview button's enabled state follows the new choice.
  QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
    defaults_.set(setting_.key, stdText(picker_->itemData(index).toString()));
    refresh();
  });
  // Plays the effective sound, not the menu text. A stored name that matches no sound previews its
  // fallback, and the setting is not rewritten.
  QObject::connect(preview_, &QToolButton::clicked, this, [this] { play(effectiveSound(), player_); });
  refresh();
}

HandsFreeSound HandsFreeSoundPickerRow::effectiveSound() const { return storedSound(defaults_, setting_); }

// Called after construction and after each pick, so the menu and preview button always show what
// is stored.
void HandsFreeSoundPickerRow::refresh() {
  const HandsFreeSound sound = effectiveSound();
  // Keeps the menu's index-change signals quiet while the menu is set from the stored value.
  const QSignalBlocker blocker(picker_);
  // findData gives -1 when the raw value is in no item, which leaves the menu with no entry
  // chosen.
  picker_->setCurrentIndex(picker_->findData(qtText(rawValue(sound))));
  preview_->setEnabled(sound != HandsFreeSound::none);
}

FnTipRow::FnTipRow(const QString& text, std::function<void()> action, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* bullet = new QLabel(QStringLiteral("•"), this);
  setTextColor(*bullet, Design::Color::secondary());
  row->addWidget(bullet, 0, Qt::AlignTop);
  row->addWidget(captionLabel(text, this), 1, Qt::AlignTop);
  auto* open = new QPushButton(QStringLiteral("Open"), this);
  open->setAccessibleName(QStringLiteral("Open"));
  open->setAccessibleDescription(text);
  QFont mini = open->font();
  // The button uses the caption's point size, so it matches the tip text beside it.
  mini.setPointSizeF(Design::Font::caption().pointSizeF());
  open->setFont(mini);
  row->addWidget(open, 0, Qt::AlignTop);
  // The action is moved into the lambda. An empty std::function is checked, so a row with no
  // action has a button that does nothing.
  QObject::connect(open, &QPushButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

// services_ is copied, and defaults_ refers to the user defaults it points to, which must outlive
// the view.
GeneralSettingsView::GeneralSettingsView(const SettingsServices& services, bool launchAtLogin, QWidget* parent)
    : QWidget(parent), services_(services), defaults_(*services.userDefaults) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new SettingsScrollPage(this);
  layout->addWidget(page);
  // Each section builder assigns member widget pointers, so these calls must come before the
  // blocked setChecked and refreshHotkeys below.
  page->addSection(startupSection());
  page->addSection(hotkeySection());
  page->addSection(chineseSection());
  {
    // Blocks the toggled signal so the first state only shows what the caller passed. Opening the
    // page never registers or unregisters the login item.
    const QSignalBlocker blocker(launchAtLogin_);
    launchAtLogin_->setChecked(launchAtLogin);
  }
  // Shows the stored trigger, chord and auto-stop. The Chinese picker is set later, in showEvent.
  refreshHotkeys();
}

QWidget* GeneralSettingsView::startupSection() {
  auto* content = new QWidget;
  auto* column = columnOf(content, 12);
  // Assigned here and dereferenced by the constructor right after startupSection returns.
  launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at login"), content);
  launchAtLogin_->setAccessibleName(QStringLiteral("Launch at login"));
  column->addWidget(launchAtLogin_);
  // Only the user's changes reach here: the first state and every reset are set with
  // the signal blocked, so a failed change is tried once, not again by its own reset.
  QObject::connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) { setLaunchAtLogin(on); });
  return new FrostedSectionView(QStringLiteral("Startup"), "power", content);
}

QWidget* GeneralSettingsView::hotkeySection() {
  auto* content = new QWidget;
  auto* column = columnOf(content, 12);

  column->addWidget(captionLabel(QStringLiteral("Hold-to-talk"), content));
  // The stored values stay those of every other platform; the segments name the keys.
  trigger_ = new SegmentedPicker(
      QStringLiteral("Trigger key"),
      {{qtText(hotkeyModifierDisplayName("fn")), "fn", QStringLiteral("The Super (Windows logo) key")},
       {qtText(hotkeyModifierDisplayName("option")), "option", QStringLiteral("The Alt key")},
       {qtText(hotkeyModifierDisplayName("control")), "control", QStringLiteral("The Ctrl key")}},
      content);
  // Stores the value, then refreshes all hotkey widgets because the hands-free chord text depends
  // on the trigger. For example, picking the Ctrl segment stores "control" and the chord label
  // becomes "Ctrl+Space".
  trigger_->chosen = [this](const std::string& value) {
    defaults_.set(settings::kHotkeyModifier.key, value);
    refreshHotkeys();
  };
  column->addWidget(trigger_);
  column->addWidget(captionLabel(QStringLiteral("Hold the key to record, release to transcribe"), content));
  column->addWidget(dividerLine(content));

  column->addWidget(captionLabel(QStringLiteral("Hands-free"), content));
  auto* chordRow = new QHBoxLayout;
  chord_ = new QLabel(content);
  chord_->setAccessibleName(QStringLiteral("Hands-free shortcut"));
  // The chord label uses a monospace font at body size, on a rounded control-coloured background.
  QFont mono = QFont(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(Design::Font::body().pointSizeF());
  chord_->setFont(mono);
  chord_->setContentsMargins(8, 4, 8, 4);
  chord_->setAutoFillBackground(true);
  chord_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; }")
                            .arg(StandardColor::controlBackground().name()));
  chordRow->addWidget(chord_);
  chordRow->addStretch(1);
  column->addLayout(chordRow);
  column->addWidget(captionLabel(QStringLiteral("Press to start recording, press again to stop"), content));
  column->addWidget(dividerLine(content));

  auto* autoStopRow = new QHBoxLayout;
  autoStopRow->addWidget(captionLabel(QStringLiteral("Auto-stop after"), content));
  autoStop_ = new QComboBox(content);
  autoStop_->setAccessibleName(QStringLiteral("Auto-stop after"));
  autoStop_->setFixedWidth(100);
  // Each entry's data is its minute count as an int, so 15 min carries 15.
  for (int minutes : kAutoStopChoices) autoStop_->addItem(QStringLiteral("%1 min").arg(minutes), minutes);
  QObject::connect(autoStop_, &QComboBox::activated, this, [this](int index) {
    // Stored as a 64-bit integer to match the integer setting. Nothing else on the page depends on
    // it, so no refresh follows.
    defaults_.set(settings::kHandsFreeAutoStopMinutes.key, static_cast<std::int64_t>(autoStop_->itemData(index).toInt()));
  });
  autoStopRow->addWidget(autoStop_);
  autoStopRow->addStretch(1);
  column->addLayout(autoStopRow);
  column->addWidget(dividerLine(content));

  column->addWidget(captionLabel(QStringLiteral("Sounds"), content));
  // A single player is shared by all three sound rows.
  CueSoundPlayer& player = *services_.sounds;
  column->addWidget(new HandsFreeSoundPickerRow(QStringLiteral("Start"), settings::kHandsFreeStartSound, defaults_,
                                                player, content));
  column->addWidget(new HandsFreeSoundPickerRow(QStringLiteral("End"), settings::kHandsFreeEndSound, defaults_,
                                                player, content));
  column->addWidget(new HandsFreeSoundPickerRow(QStringLiteral("Cancel"), settings::kDictationCancelSound, defaults_,
                                                player, content));
  column->addWidget(
      captionLabel(QStringLiteral("Cancel also plays when you press Esc during a hold-to-talk recording."), content));
  column->addWidget(dividerLine(content));

  // A checkable button acts as a disclosure. Its toggled state switches both the arrow and the
  // tips' visibility, and the tips start hidden (set below).
  auto* disclosure = new QToolButton(content);
  disclosure->setText(QStringLiteral("Super key tips"));
  disclosure->setAccessibleName(QStringLiteral("Super key tips"));
  disclosure->setCheckable(true);
  disclosure->setAutoRaise(true);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setArrowType(Qt::RightArrow);
  disclosure->setFont(Design::Font::caption());
  column->addWidget(disclosure);
  auto* tips = new QWidget(content);
  tips->setAccessibleName(QStringLiteral("Super key tips text"));
  auto* tipColumn = columnOf(tips, 8);
  tipColumn->addWidget(captionLabel(QStringLiteral("For the best experience with the Super key:"), tips));
  // The "fn" setting listens to the Super key, since X servers see no Fn key on most
  // keyboards.
  tipColumn->addWidget(new FnTipRow(
      QStringLiteral("Keep the Super (Windows logo) key free of a held-key action in Settings → Keyboard"),
      services_.openKeyboardSettings, tips));
  tipColumn->addWidget(new FnTipRow(
      QStringLiteral("Alt and Ctrl serve on every keyboard. Check that no shortcut uses the key alone in "
                     "Settings → Keyboard → Shortcuts"),
      services_.openShortcutSettings, tips));
  tips->setVisible(false);
  column->addWidget(tips);
  QObject::connect(disclosure, &QToolButton::toggled, this, [disclosure, tips](bool open) {
    disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    tips->setVisible(open);
  });

  return new FrostedSectionView(QStringLiteral("Hotkey"), "keyboard", content);
}

QWidget* GeneralSettingsView::chineseSection() {
  auto* content = new QWidget;
  auto* column = columnOf(content, 12);
  column->addWidget(captionLabel(QStringLiteral("When polishing Chinese dictation, output:"), content));
  // Segments carry the stored values "simplified" and "traditional", with no description.
  chinese_ = new SegmentedPicker(QStringLiteral("Chinese variant"),
                                 {{QStringLiteral("Simplified (简体)"), "simplified", {}},
                                  {QStringLiteral("Traditional (繁體)"), "traditional", {}}},
                                 content);
  // Only stores the value. The picker already shows the clicked segment, so no refresh is needed.
  chinese_->chosen = [this](const std::string& value) { defaults_.set(settings::kChineseVariant.key, value); };
  column->addWidget(chinese_);
  column->addWidget(captionLabel(QStringLiteral("Custom words are used exactly as you typed them, even if they're in "
                                                "a different Chinese variant. English-only output is not affected."),
                                 content));
  return new FrostedSectionView(QStringLiteral("Chinese Output"), "character", content);
}

// Runs the default check on every show, not once. A variant removed while the page was hidden is
// stored again the next time it appears.
void GeneralSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  applyChineseDefault();
}

void GeneralSettingsView::applyChineseDefault() {
  // A missing key and an empty stored string both count as unset.
  std::string stored = defaults_.string(settings::kChineseVariant.key).value_or("");
  if (stored.empty()) {
    // The services' localeId callback wins when it is present and returns non-empty text.
    // Otherwise the process's current locale is used. For example, "zh_CN" resolves to simplified.
    const std::string locale = services_.localeId ? services_.localeId() : std::string();
    const ChineseVariant variant = ChineseVariantResolution::resolveDefault(
        locale.empty() ? ChineseVariantResolution::currentLocaleId() : locale);
    // The resolved variant is written back, so later shows and other readers find it stored.
    stored = std::string(toString(variant));
    defaults_.set(settings::kChineseVariant.key, stored);
  }
  // A stored value that is not empty is shown as-is, even one that names no segment. Such a value
  // leaves neither segment checked.
  chinese_->setValue(stored);
}

void GeneralSettingsView::refreshHotkeys() {
  const std::string hotkey = defaults_.value(settings::kHotkeyModifier);
  // A stored modifier that names no segment, such as "hyper", leaves every segment unchecked.
  trigger_->setValue(hotkey);
  chord_->setText(qtText(handsFreeChordDisplayName(defaults_)));
  const std::int64_t minutes = defaults_.value(settings::kHandsFreeAutoStopMinutes);
  const QSignalBlocker blocker(autoStop_);
  // The range check runs before the cast to int. Without it, 4294967301 would be cut to 5 and
  // wrongly select "5 min". An out-of-range value shows no entry.
  const bool offered = minutes > 0 && minutes <= kAutoStopChoices.back();
  // findData also gives -1 for values in range that are not offered, such as 7.
  autoStop_->setCurrentIndex(offered ? autoStop_->findData(static_cast<int>(minutes)) : -1);
}

void GeneralSettingsView::setLaunchAtLogin(bool enabled) {
  LoginItem& item = *services_.loginItem;
  Logger& logger = *services_.logger;
  try {
    if (enabled) {
      // Register or unregister may throw LoginItemError. Only that error type is caught here.
      item.registerItem();
    } else {
      item.unregisterItem();
    }
  } catch (const LoginItemError& error) {
    logger.log(Logger::Level::error, Logger::Component::app,
               enabled ? "Failed to enable launch at login" : "Failed to disable launch at login",
               std::string_view(error.what()), nlohmann::json());
    // The box goes back to its former state. Since the reset blocks signals, setLaunchAtLogin is
    // not entered again, and the login item is tried once per click.
    resetLaunchAtLogin(!enabled);
  }
}

void GeneralSettingsView::resetLaunchAtLogin(bool on) {
  const QSignalBlocker blocker(launchAtLogin_);
  launchAtLogin_->setChecked(on);
}

}  // namespace murmurel
