#pragma once

// The small window the tray icon opens: one column whose content (the status menu)
// is built by a factory and built anew whenever its identity (menuRebuildId) changes,
// so that content made for missing permissions or models never lingers once they are
// there. On a desktop without a tray it is an ordinary small window instead, shown at
// launch and raised when the application is started again. Ctrl+Q, which its "Quit"
// row shows, quits while it has the keyboard, whatever content it holds.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QVBoxLayout;

namespace murmurel {

// Where the popup of a tray icon at `anchor` goes, all of it inside `area` (the screen's
// free area): below the icon when it fits there, else above it, then moved sideways
// and up as far as needed. A window larger than `area` keeps its top-left corner in it.
QPoint trayPopupPosition(const QRect& anchor, const QSize& size, const QRect& area);

// Where the window of a desktop without a tray first goes: the top-right corner of
// `area`, a margin inside it (for the window manager's frame), where a tray would
// stand; the setup window, centred on the screen, then leaves it in view.
QPoint statusWindowPosition(const QSize& size, const QRect& area);

// Opens a small window of its own (an answer, a notice) raised and focused: in the
// middle of the primary screen when it comes up, where the user left it while it stays
// open. Left to itself such a window comes up at the screen's corner with its title
// bar above the screen.
void presentInMiddleOfScreen(QWidget& window);

class TrayWindow final : public QWidget {
 public:
  using ContentFactory = std::function<std::unique_ptr<QWidget>()>;
  // The width of the column, in device-independent pixels.
  static constexpr int kWidth = 260;

  // `asPopup`: a frameless popup beside the tray icon that closes when it loses the
  // focus; otherwise an ordinary window with a title. `quit`: the application's quit,
  // the one every content's "Quit" row asks for, run by Ctrl+Q.
  TrayWindow(ContentFactory factory, bool asPopup, std::function<void()> quit = {});
  ~TrayWindow() override;

  // Builds the content anew when `identity` differs from the one it was built for.
  // Returns whether it did.
  bool refresh(const std::string& identity);
  // How many times the content was built, and the identity of the current one.
  int buildCount() const { return buildCount_; }
  const std::string& identity() const { return identity_; }
  QWidget* content() const { return content_; }

  static constexpr int kScreenMargin = 12;

  // Opens the window, raised and focused: as a popup beside `anchor` (the tray icon's
  // place) when it is valid; as a window, at the top-right corner of the screen the
  // first time and where the user left it afterwards. Either way all of it on screen,
  // and kept there while its content grows or shrinks.
  void present(const QRect& anchor = {});

  // Becomes the popup of a tray, or an ordinary window when the desktop's tray went
  // away; either way it is hidden until presented again.
  void setAsPopup(bool asPopup);
  bool isPopup() const { return asPopup_; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Moves the window where present() says, for its size now.
  void place();

  ContentFactory factory_;
  std::function<void()> quit_;
  bool asPopup_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  std::string identity_;
  int buildCount_ = 0;
  QRect anchor_;
  bool placedOnce_ = false;
};

}  // namespace murmurel
