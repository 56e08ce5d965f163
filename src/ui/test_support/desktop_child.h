#pragma once

// Another program on the test desktop (the text field application, xclip), with its
// standard input and output on pipes. Stopped by its process id, and with the test
// process however that ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testing/tied_child.h"

namespace murmurel::testing {

class DesktopChild {
 public:
  // `input` is written at once; without `keepInputOpen` the input then ends.
  explicit DesktopChild(const std::vector<std::string>& argv, const std::string& input = {},
                        bool keepInputOpen = true) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    try {
      pid_ = spawnTiedChild(
          {argv, {TiedChildDescriptor::from(in[0], STDIN_FILENO), TiedChildDescriptor::from(out[1], STDOUT_FILENO)}});
    } catch (const std::system_error&) {
      pid_ = -1;
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
    if (!input.empty()) (void)!::write(input_, input.data(), input.size());
    if (!keepInputOpen) closeInput();
  }
  ~DesktopChild() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  DesktopChild(const DesktopChild&) = delete;
  DesktopChild& operator=(const DesktopChild&) = delete;

  bool started() const { return pid_ > 0 || status_.has_value(); }
  pid_t pid() const { return pid_; }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Everything the child has written so far.
  const std::string& output() {
    char buffer[65536];
    for (ssize_t got; (got = ::read(output_, buffer, sizeof buffer)) > 0;) {
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return text_;
  }
  bool said(const std::string& line) { return output().find(line + "\n") != std::string::npos; }

  // The text field application's text after its last change ("text:" lines).
  std::optional<std::string> lastText() {
    const std::string& out = output();
    const auto at = out.rfind("text:");
    if (at == std::string::npos) return std::nullopt;
    const auto end = out.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return percentDecoded(out.substr(at + 5, end - at - 5));
  }

  // How many changes of its text the text field application has reported ("text:" lines).
  std::size_t textChanges() {
    const std::string& out = output();
    std::size_t count = out.starts_with("text:") ? 1 : 0;
    for (auto at = out.find("\ntext:"); at != std::string::npos; at = out.find("\ntext:", at + 1)) ++count;
    return count;
  }

  // Whether it has ended; its exit status is then in status().
  bool exited() {
    if (pid_ <= 0) return status_.has_value();
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    output();
    return true;
  }
  std::optional<int> status() const { return status_; }

  static std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (std::size_t n = 0; n < text.size(); ++n) {
      if (text[n] == '%' && n + 2 < text.size()) {
        decoded += static_cast<char>(std::stoi(text.substr(n + 1, 2), nullptr, 16));
        n += 2;
      } else {
        decoded += text[n];
      }
    }
    return decoded;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string text_;
  std::optional<int> status_;
};

}  // namespace murmurel::testing
