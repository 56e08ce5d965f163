#pragma once

// The small window the tray icon opens: one column whose content (the status menu)
// is built by a factory and built anew whenever its identity (menuRebuildId) changes,
// so that content made for missing permissions or models never lingers once they are
// there. On a desktop without a tray it is an ordinary small window instead, shown at
// launch and raised when the application is started again.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QVBoxLayout;

namespace murmurel {

class TrayWindow final : public QWidget {
 public:
  using ContentFactory = std::function<std::unique_ptr<QWidget>()>;
  // The width of the column, in device-independent pixels.
  static constexpr int kWidth = 260;

  // `asPopup`: a frameless popup beside the tray icon that closes when it loses the
  // focus; otherwise an ordinary window with a title.
  TrayWindow(ContentFactory factory, bool asPopup);
  ~TrayWindow() override;

  // Builds the content anew when `identity` differs from the one it was built for.
  // Returns whether it did.
  bool refresh(const std::string& identity);
  // How many times the content was built, and the identity of the current one.
  int buildCount() const { return buildCount_; }
  const std::string& identity() const { return identity_; }
  QWidget* content() const { return content_; }

  // Opens the window: beside `anchor` (the tray icon's place) when it is valid, else
  // where the window manager puts it; then raises it and gives it the focus.
  void present(const QRect& anchor = {});

  // Becomes the popup of a tray, or an ordinary window when the desktop's tray went
  // away; either way it is hidden until presented again.
  void setAsPopup(bool asPopup);
  bool isPopup() const { return asPopup_; }

 private:
  ContentFactory factory_;
  bool asPopup_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  std::string identity_;
  int buildCount_ = 0;
};

}  // namespace murmurel
