/*
 * Builds the About page of the settings: a branding section with the application icon, name and
 * version, then a frosted card with the description and a "Powered by" capsule naming the engines,
 * plus the helpers behind an Open Logs Folder button. appVersion trims the build's version text
 * and falls back to kFallbackVersion when that text is empty or not valid UTF-8. The version and
 * engines labels are kept in members and given fixed accessible names.
 */
#include "ui/settings/about_settings_view.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <system_error>
#include <utility>

#include "base/build_info.h"
#include "base/unicode.h"
#include "ui/kit/design.h"
#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/settings_tab_parts.h"

namespace murmurel {
namespace {

// The "Powered by" label: a capsule filled with the brand colour at 0.15.
class CapsuleLabel final : public QWidget {
 public:
  CapsuleLabel(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(new SymbolImageView("waveform", Design::Color::brand(), 12, this), 0, Qt::AlignVCenter);
    label_ = new QLabel(text, this);
    label_->setFont(withWeight(Design::Font::caption(), QFont::Medium));
    setTextColor(*label_, Design::Color::brand());
    row->addWidget(label_, 0, Qt::AlignVCenter);
    // A fixed size makes the capsule hug its symbol and text instead of stretching across the
    // card.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Design::Color::brand();
    fill.setAlphaF(0.15F);
    QPainterPath capsule;
    // Inset by half a pixel so the antialiased edge stays inside the widget. A radius of half the
    // height gives fully round ends: a 30-pixel-high capsule becomes 29 high with a radius of
    // 14.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, fill);
  }

 private:
  QLabel* label_ = nullptr;
};

// Uses the application's window icon when one is set, and otherwise the waveform symbol in the
// brand colour at the same size.
QPixmap applicationIcon(int size) {
  const QIcon icon = QGuiApplication::windowIcon();
  if (!icon.isNull()) return icon.pixmap(size, size);
  return symbolPixmap("waveform", Design::Color::brand(), size);
}

}  // namespace

void openLogsFolder(const std::filesystem::path& supportLogFolder, const OpenPathFunction& openPath) {
  std::error_code error;
  // The error_code overload does not throw, so a path that is missing, is not a folder or cannot
  // be checked just returns without opening anything.
  if (!std::filesystem::is_directory(supportLogFolder, error)) return;
  if (openPath) openPath(supportLogFolder);
}

QPushButton* makeOpenLogsFolderButton(std::filesystem::path supportLogFolder, OpenPathFunction openPath,
                                      QWidget* parent) {
  QPushButton* button = makeFullWidthTabButton(QStringLiteral("Open Logs Folder"), ButtonStyle::bordered, "folder", parent);
  // The folder and the open function are moved into the lambda, and the button is the context, so
  // the connection ends with the button.
  QObject::connect(button, &QPushButton::clicked, button,
                   [folder = std::move(supportLogFolder), open = std::move(openPath)] { openLogsFolder(folder, open); });
  return button;
}

QString AboutSettingsView::appVersion(std::string_view buildVersion) {
  // Spaces and newlines around the build's version text are dropped, so text that is nothing but
  // whitespace ends up empty and takes the fallback.
  const std::string_view trimmed = trimWhitespaceAndNewlines(buildVersion);
  if (trimmed.empty() || !isValidUtf8(trimmed)) return QString::fromUtf8(kFallbackVersion.data(), kFallbackVersion.size());
  return QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size()));
}

QString AboutSettingsView::appVersion() { return appVersion(build_info::versionText()); }

AboutSettingsView::AboutSettingsView(QWidget* parent) : SettingsScrollPage(parent) {
  // Spacing is only set when the content's layout really is a vertical box.
  if (auto* stack = qobject_cast<QVBoxLayout*>(content().layout())) stack->setSpacing(20);

  // The branding, below a gap of 12: icon, name and version.
  auto* branding = new QWidget();
  auto* brandingStack = new QVBoxLayout(branding);
  // The top margin of 12 gives the gap above the branding.
  brandingStack->setContentsMargins(0, 12, 0, 0);
  brandingStack->setSpacing(8);
  auto* icon = new QLabel(branding);
  icon->setPixmap(applicationIcon(64));
  icon->setFixedSize(64, 64);
  // With a fixed 64-by-64 size and scaled contents, an icon pixmap of another size still fills the
  // same square.
  icon->setScaledContents(true);
  icon->setAccessibleName(QStringLiteral("Application icon"));
  auto* name = new QLabel(QStringLiteral("Murmurel"), branding);
  name->setFont(withWeight(TextStyle::title2(), QFont::DemiBold));
  name->setAccessibleName(QStringLiteral("Application name"));
  version_ = makeTabLabel(QStringLiteral("Version ") + appVersion(), Design::Font::caption(), Design::Color::secondary(),
                          branding);
  version_->setAccessibleName(QStringLiteral("Version"));
  brandingStack->addWidget(icon, 0, Qt::AlignHCenter);
  brandingStack->addWidget(name, 0, Qt::AlignHCenter);
  brandingStack->addWidget(version_, 0, Qt::AlignHCenter);
  addSection(branding);

  // What it does and what does it.
  auto* card = new QWidget();
  auto* cardStack = new QVBoxLayout(card);
  cardStack->setContentsMargins(0, 0, 0, 0);
  cardStack->setSpacing(8);
  QLabel* description = makeTabLabel(toQString(kDescription), Design::Font::body(),
                                     Design::Color::primary(), card);
  description->setAccessibleName(QStringLiteral("Description"));
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  cardStack->addWidget(description);
  auto* capsule = new CapsuleLabel(toQString(kEngines), card);
  // Kept as the capsule's inner label, so the engines text can be found under the name "Engines".
  runtime_ = capsule->label();
  runtime_->setAccessibleName(QStringLiteral("Engines"));
  cardStack->addWidget(capsule, 0, Qt::AlignHCenter);
  // The card is wrapped in a frosted section and added below the branding.
  addSection(new FrostedSectionView(std::nullopt, std::nullopt, card));
}

}  // namespace murmurel
