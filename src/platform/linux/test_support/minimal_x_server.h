#pragma once

#include <optional>
#include <string>
#include <thread>

namespace murmurel::testing {

// An X server that speaks just enough of the protocol for Xlib to connect, ask for
// extensions and close again: a display whose input extension is missing or too old, or
// that stops answering, which no real server here can be made to be. Requests it does
// not know get an error (when they expect a reply) or are accepted silently.
// Little-endian clients only.
class MinimalXServer {
 public:
  struct Options {
    // The version of the input extension it offers; nullopt: none at all.
    std::optional<int> inputExtensionMinorOfMajor2;
    // Whether it says it has XTEST (its requests are not served).
    bool offersXTest = false;
    // A server that hangs: once a client asks whether it has this extension, it reads on
    // and answers that client nothing more, or with `hangsUp` closes its connection.
    // Empty: it always answers.
    std::string stopsAtQueryOf = {};
    bool hangsUp = false;
  };

  explicit MinimalXServer(Options options);
  ~MinimalXServer();
  MinimalXServer(const MinimalXServer&) = delete;
  MinimalXServer& operator=(const MinimalXServer&) = delete;

  // ":N", or empty when no display number could be taken (then failure() says why).
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  void serve(std::stop_token token);

  Options options_;
  int listener_ = -1;
  int wake_ = -1;
  std::string display_;
  std::string failure_;
  std::jthread thread_;
};

}  // namespace murmurel::testing
