// A window with one text field, as another application on the desktop: the delivery's
// tests paste into it and read it through the accessibility bus.
//
//   murmurel_text_field_app [--password] [--keys] [--text TEXT] [--clipboard FORMAT=HEXBYTES...]
//
// Prints "ready" once the field has the focus, and "text:" with the field's text in
// percent-encoding after every change; with --keys also "key:" and every key it gets
// other than a modifier, with the modifiers held ("key:Ctrl+C"). With --clipboard it takes the clipboard with
// those formats and prints "owner" once it holds it. Ends on "quit" or end of input.

#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void say(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Tells every key the application gets, before the field acts on it.
class KeyReporter final : public QObject {
 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      const bool modifier = key->key() == Qt::Key_Control || key->key() == Qt::Key_Shift ||
                            key->key() == Qt::Key_Alt || key->key() == Qt::Key_Meta;
      if (!modifier && !key->isAutoRepeat()) {
        say("key:" + QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText).toUtf8());
      }
    }
    return QObject::eventFilter(target, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  // Qt 6.4 connects to a bus named in AT_SPI_BUS_ADDRESS before its bridge listens for
  // the connection, and then never registers the application; asked through the session
  // bus it does.
  qunsetenv("AT_SPI_BUS_ADDRESS");
  QApplication app(argc, argv);
  QLineEdit field;
  auto* clipboardData = new QMimeData;
  bool ownClipboard = false;
  KeyReporter keys;
  const QStringList arguments = app.arguments();
  for (int n = 1; n < arguments.size(); ++n) {
    if (arguments[n] == "--password") {
      field.setEchoMode(QLineEdit::Password);
    } else if (arguments[n] == "--keys") {
      field.installEventFilter(&keys);
    } else if (arguments[n] == "--text" && n + 1 < arguments.size()) {
      field.setText(arguments[++n]);
    } else if (arguments[n] == "--clipboard" && n + 1 < arguments.size()) {
      // "<type>=<bytes in hex>"
      const QString typeAndBytes = arguments[++n];
      const auto split = typeAndBytes.indexOf('=');
      clipboardData->setData(typeAndBytes.left(split), QByteArray::fromHex(typeAndBytes.mid(split + 1).toLatin1()));
      ownClipboard = true;
    }
  }
  field.setAccessibleName("murmurel test field");
  field.resize(400, 40);
  QObject::connect(&field, &QLineEdit::textChanged,
                   [](const QString& text) { say("text:" + text.toUtf8().toPercentEncoding()); });

  // An owner of the clipboard shows no window, so that it never holds the focus.
  if (!ownClipboard) {
    field.show();
    field.activateWindow();
    field.setFocus();
    field.setCursorPosition(static_cast<int>(field.text().size()));
  }

  // "ready" once the window really has the keyboard focus.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!ownClipboard && (!field.hasFocus() || !field.isActiveWindow())) {
      field.activateWindow();
      return;
    }
    poll.stop();
    if (ownClipboard) {
      QApplication::clipboard()->setMimeData(clipboardData, QClipboard::Clipboard);
      say("owner");
    } else {
      delete clipboardData;
    }
    say("ready");
  });
  poll.start(20);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0 || std::string(buffer, static_cast<std::size_t>(got)).find("quit") != std::string::npos) app.quit();
  });
  return app.exec();
}
