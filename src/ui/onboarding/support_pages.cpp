/*
 * Builds the setup window's two refusal pages and the uninstall confirmation dialog. Both pages
 * use the same vertical stack: a stretch above, an orange symbol, a title and an explanation,
 * their buttons, and a stretch below. On the memory page, the uninstall button first asks the
 * cleanup manager for a plan. It then shows that plan in a window-modal dialog and posts the
 * deletion to the event loop only once the dialog is accepted. Each change of state ends in
 * showState, which derives the button's title and enabled state, the indicator and the error label
 * from isCleaningUp_ and cleanupError_.
 */
#include "ui/onboarding/support_pages.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "application/uninstall/app_cleanup_manager.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/settings_tab_parts.h"

namespace murmurel {
namespace {

// QString::fromStdString reads the bytes of path::string() as UTF-8.
QString fromPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The page owns the new layout. The leading stretch only centres the content if the caller also
// ends the stack with addStretch(1), as both page constructors do.
QVBoxLayout* makeRefusalStack(QWidget& page) {
  auto* stack = new QVBoxLayout(&page);
  stack->setContentsMargins(32, 32, 32, 32);
  stack->setSpacing(24);
  stack->addStretch(1);
  return stack;
}

// The large orange symbol, the title and the explanation of a refusal page.
void addRefusalHeading(QVBoxLayout& stack, QWidget& page, const char* symbol, const QString& title,
                       const QString& message) {
  // The title is also set as the heading's accessible name, so tests and the screenshot checks can
  // find a page by its title.
  stack.addWidget(new SymbolImageView(symbol, Design::Color::warning(), 48, &page), 0, Qt::AlignHCenter);
  QLabel* heading = makeTabLabel(title, withWeight(TextStyle::title2(), QFont::DemiBold), Design::Color::primary(), &page);
  heading->setAccessibleName(title);
  stack.addWidget(heading, 0, Qt::AlignHCenter);
  QLabel* body = makeTabLabel(message, TextStyle::body(), StandardColor::secondaryLabel(), &page);
  body->setAlignment(Qt::AlignCenter);
  body->setWordWrap(true);
  body->setAccessibleName(QStringLiteral("Explanation"));
  stack.addWidget(body);
}

// The quit function is moved into the lambda. An empty function makes the click do nothing instead
// of throwing std::bad_function_call.
QPushButton* makeQuitButton(QWidget& page, std::function<void()> quit) {
  QPushButton* button = makeTabButton(QStringLiteral("Quit"), ButtonStyle::borderedProminent, nullptr, &page);
  QObject::connect(button, &QPushButton::clicked, &page, [quit = std::move(quit)] {
    if (quit) quit();
  });
  return button;
}

}  // namespace

// Apart from the texts, this page has nothing but the Quit button; the tests check that it offers
// no other button.
UnsupportedPage::UnsupportedPage(std::function<void()> quit, QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Unsupported processor"));
  QVBoxLayout* stack = makeRefusalStack(*this);
  addRefusalHeading(*stack, *this, "exclamationmark.triangle.fill", QStringLiteral("64-bit Processor Required"),
                    QStringLiteral("Murmurel needs a 64-bit x86 or ARM processor.\n\nOther processors are not "
                                   "supported because the speech and text models are built for these two."));
  stack->addWidget(makeQuitButton(*this, std::move(quit)), 0, Qt::AlignHCenter);
  stack->addStretch(1);
}

// WindowModal blocks only the parent's window. The dialog lists what the plan will delete before
// anything is deleted.
UninstallConfirmationDialog::UninstallConfirmationDialog(const UninstallPlan& plan, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Uninstall Murmurel?"));
  setAccessibleName(QStringLiteral("Uninstall Murmurel?"));
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(380);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(12);
  stack->addWidget(makeTabLabel(QStringLiteral("Uninstall Murmurel?"), TextStyle::headline(), Design::Color::primary(), this));
  QLabel* intro = makeTabLabel(QStringLiteral("These folders are deleted with everything in them. This cannot be undone."),
                               TextStyle::subheadline(), StandardColor::secondaryLabel(), this);
  intro->setWordWrap(true);
  stack->addWidget(intro);

  // Each folder becomes one bullet line, followed by one line per model target, for example "•
  // Model files: <path>".
  QString list;
  for (const UninstallPlan::Folder& folder : plan.folders()) {
    list += QStringLiteral("• ") + QString::fromStdString(folder.description) + QStringLiteral(": ") +
            fromPath(folder.path) + QLatin1Char('\n');
  }
  for (const ModelStorageCleanup::CleanupTarget& target : plan.modelTargets()) {
    list += QStringLiteral("• Model files: ") + fromPath(target.url) + QLatin1Char('\n');
  }
  // trimmed() drops the last newline. A plan with no folders and no model targets leaves this
  // label empty.
  QLabel* folders = makeTabLabel(list.trimmed(), TextStyle::caption(), Design::Color::primary(), this);
  folders->setWordWrap(true);
  // The paths can be selected with the mouse so the user can copy them.
  folders->setTextInteractionFlags(Qt::TextSelectableByMouse);
  folders->setAccessibleName(QStringLiteral("Folders to delete"));
  stack->addWidget(folders);
  QLabel* note = makeTabLabel(QString::fromStdString(plan.installedFilesNote()), TextStyle::caption(),
                              StandardColor::secondaryLabel(), this);
  note->setWordWrap(true);
  note->setAccessibleName(QStringLiteral("Installed program"));
  stack->addWidget(note);

  auto* buttons = new QHBoxLayout();
  QPushButton* cancel = makeTabButton(QStringLiteral("Cancel"), ButtonStyle::bordered, nullptr, this);
  cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  // Cancel is the default button and also answers Escape, so both Enter and Escape cancel. Only a
  // click on Uninstall accepts.
  cancel->setDefault(true);
  QPushButton* confirm = makeTabButton(QStringLiteral("Uninstall"), ButtonStyle::bordered, nullptr, this);
  // The Uninstall button is tinted with the error colour to mark it as the destructive choice.
  tintTabButton(*confirm, Design::Color::error(), nullptr);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(confirm);
  stack->addSpacing(8);
  stack->addLayout(buttons);
  // Closing the dialog window also rejects it, so every way out except Uninstall deletes nothing.
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
}

// Formats whatever whole number it is given; any rounding is the caller's job, so 8 gives "Your
// computer has 8GB RAM.". The cast selects QString::arg's qlonglong overload explicitly.
QString InsufficientRAMPage::memoryMessage(std::int64_t detectedRAM) {
  return QStringLiteral("Your computer has %1GB RAM.\n\nThe AI models require at least 16GB to run without "
                        "performance issues.")
      .arg(static_cast<qlonglong>(detectedRAM));
}

InsufficientRAMPage::InsufficientRAMPage(std::int64_t detectedRAM, AppCleanupManager* cleanup,
                                         std::function<void()> quit, QWidget* parent)
    : QWidget(parent), cleanup_(cleanup) {
  setAccessibleName(QStringLiteral("Insufficient memory"));
  QVBoxLayout* stack = makeRefusalStack(*this);
  addRefusalHeading(*stack, *this, "memorychip.fill", QStringLiteral("16GB RAM Required"), memoryMessage(detectedRAM));

  auto* buttons = new QVBoxLayout();
  buttons->setSpacing(12);
  buttons->addWidget(makeQuitButton(*this, std::move(quit)), 0, Qt::AlignHCenter);
  // While the uninstall runs the button is disabled, reads "Cleaning up..." and has a
  // small indicator beside it.
  auto* uninstallRow = new QHBoxLayout();
  uninstallRow->setSpacing(8);
  auto* spinner = new QProgressBar(this);
  // A range of 0 to 0 turns the QProgressBar into a busy indicator with no percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(16, 8);
  spinner->setAccessibleName(QStringLiteral("Progress"));
  // Stays hidden until showState sees a cleanup running.
  spinner->hide();
  // Only its visibility is ever changed, so it is kept as a plain QWidget pointer.
  progress_ = spinner;
  uninstall_ = makeTabButton(QStringLiteral("Uninstall & Clean Up"), ButtonStyle::bordered, nullptr, this);
  // A click only starts the planning step; the deletion waits for the confirmation dialog.
  connect(uninstall_, &QPushButton::clicked, this, [this] { performCleanup(); });
  uninstallRow->addStretch(1);
  uninstallRow->addWidget(spinner, 0, Qt::AlignVCenter);
  uninstallRow->addWidget(uninstall_);
  uninstallRow->addStretch(1);
  buttons->addLayout(uninstallRow);
  stack->addLayout(buttons);

  // Starts empty and hidden; showState fills it from cleanupError_.
  error_ = makeTabLabel(QString(), TextStyle::caption(), StandardColor::red(), this);
  error_->setAccessibleName(QStringLiteral("Cleanup error"));
  error_->setWordWrap(true);
  error_->setAlignment(Qt::AlignCenter);
  error_->hide();
  stack->addWidget(error_);

  QLabel* note = makeTabLabel(QStringLiteral("Note: Accessibility stays turned on in your desktop's settings; turn it "
                                             "off there if no other program needs it."),
                              TextStyle::caption(), StandardColor::secondaryLabel(), this);
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignCenter);
  note->setContentsMargins(12, 0, 12, 0);
  stack->addWidget(note);
  stack->addStretch(1);
  // Applies the initial state, which disables the uninstall button when there is no cleanup
  // manager.
  showState();
}

// Defined here so that unique_ptr<UninstallPlan> is destroyed where UninstallPlan is a complete
// type; the header only forward-declares it.
InsufficientRAMPage::~InsufficientRAMPage() = default;

// Ignores clicks while a cleanup runs or when there is no manager. Clearing the old error first
// means the showState calls below hide the previous message as soon as a new attempt starts.
void InsufficientRAMPage::performCleanup() {
  if (isCleaningUp_ || cleanup_ == nullptr) return;
  cleanupError_.reset();
  // Nothing is deleted yet: the plan only looks. A HOME that is unset, empty or relative
  // (or a data folder that is not Murmurel's) refuses here, before anything is asked.
  try {
    // Each press builds a new plan that replaces the earlier one.
    plan_ = std::make_unique<UninstallPlan>(cleanup_->plan());
  } catch (const UninstallRefusedError& refusal) {
    // A refusal shows its text in the error label and opens no dialog, so nothing is asked and
    // nothing is deleted.
    cleanupError_ = QString::fromUtf8(refusal.what());
    showState();
    return;
  }
  showState();
  confirmation_ = new UninstallConfirmationDialog(*plan_, this);
  // The dialog deletes itself once closed, so each press builds a fresh one. open() returns at
  // once, and the answer arrives through the accepted signal; a rejection changes nothing on the
  // page.
  confirmation_->setAttribute(Qt::WA_DeleteOnClose);
  connect(confirmation_, &QDialog::accepted, this, [this] { startConfirmedCleanup(); });
  confirmation_->open();
}

void InsufficientRAMPage::startConfirmedCleanup() {
  // Guards against a second acceptance and against running without a plan.
  if (isCleaningUp_ || !plan_) return;
  isCleaningUp_ = true;
  showState();
  // The deletion runs after this event, so "Cleaning up..." is on screen while it does.
  QTimer::singleShot(0, this, [this] {
    // true means the application has been asked to quit, so the page stays as it is. false
    // restores the button and shows kCleanupFailedMessage so the user can try again.
    if (cleanup_->performFullCleanup(*plan_)) return;  // the application is quitting
    isCleaningUp_ = false;
    cleanupError_ = QString::fromUtf8(kCleanupFailedMessage);
    showState();
  });
}

// For example, while cleaning with no error the title is "Cleaning up...", the button is disabled,
// the indicator shows and the error label is empty and hidden.
void InsufficientRAMPage::showState() {
  const QString title = isCleaningUp_ ? QStringLiteral("Cleaning up...") : QStringLiteral("Uninstall & Clean Up");
  setTabButtonTitle(*uninstall_, title);
  uninstall_->setEnabled(!isCleaningUp_ && cleanup_ != nullptr);
  progress_->setVisible(isCleaningUp_);
  error_->setText(cleanupError_.value_or(QString()));
  error_->setVisible(cleanupError_.has_value());
}

}  // namespace murmurel
