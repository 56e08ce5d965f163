#pragma once

// One running application per user: the first start holds an exclusive lock on a file
// in the runtime folder and listens on a Unix socket beside it; a later start finds
// the lock held and knocks at the socket. The knock is a line ("raise\n"); the running
// instance brings its window to the front and only then answers with a line
// ("raised\n"), so that the later start says so only when it happened. An instance that
// quits stops listening at its quit's first step but keeps the lock until its process
// ends: a start that finds the lock held with nobody listening waits, bounded, for
// that process to end and then becomes the one instance itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/environment_variables.h"
#include "base/file_system.h"

namespace murmurel {

class SingleInstance {
 public:
  static constexpr const char* kLockFileName = "murmurel.lock";
  static constexpr const char* kSocketFileName = "murmurel.sock";
  static constexpr std::string_view kRaiseRequest = "raise\n";
  static constexpr std::string_view kRaisedAnswer = "raised\n";
  // What a knock reads of an answer at most; an answer is one short line.
  static constexpr std::size_t kMaxAnswerBytes = 64;

  // $XDG_RUNTIME_DIR/murmurel when the runtime folder is set and absolute in
  // `variables`, else /tmp/murmurel-<uid>.
  static std::filesystem::path defaultFolder(const EnvironmentVariables& variables);

  // Becomes the one instance: makes `folder` (0700; an existing one must be a folder of
  // this user that nobody else may write), takes the lock and listens. nullptr when
  // another instance holds the lock. Never waits. Throws std::system_error when the
  // folder, the lock or the socket cannot be had.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& folder);

  // What a knock at the socket in a folder learnt.
  enum class Answer {
    raised,      // the instance brought its window to the front
    unanswered,  // it took the knock but gave no (known) answer within the wait: it runs, busy
    nobody,      // nobody listens there
    closed,      // the connection closed without an answer
  };
  // Knocks at the instance listening in `folder` and waits up to `answerWait` for its
  // answer.
  static Answer knock(const std::filesystem::path& folder, std::chrono::milliseconds answerWait);

  struct Waits {
    // How long a knock waits for the running instance's answer.
    std::chrono::milliseconds answer;
    // How long a start waits for an instance that holds the lock without answering
    // (starting, before it listens, or quitting) to answer or end.
    Clock::Duration quit;
    // How often the lock is tried meanwhile.
    Clock::Duration poll = std::chrono::milliseconds(50);
    const Clock* clock = &MonotonicClock::instance();
    // Told once, when the start begins to wait for such an instance.
    std::function<void()> waiting;
    // A descriptor whose becoming readable (a termination signal waiting to be read)
    // ends the wait early; -1: none.
    int stopFd = -1;
  };

  enum class Outcome {
    acquired,       // this start is the one instance
    raised,         // another runs and brought its window to the front
    running,        // another runs but did not say that it did
    stillStartingOrQuitting,  // another held the lock and had neither answered nor ended when the wait ran out
    stopped,        // the wait ended early through `stopFd`
  };
  struct Start {
    Outcome outcome = Outcome::acquired;
    std::unique_ptr<SingleInstance> instance;  // with `acquired` only
  };
  // A start: becomes the one instance, or knocks at the one that runs. An instance that
  // holds the lock with nobody listening is starting (it listens once its windows are
  // up) or quitting; one that closes the knock without an answer and unlinks its socket
  // is quitting. The start then knocks and tries the lock every `waits.poll` until it
  // has the lock, or its knock is answered, or `waits.quit` has passed. An instance that closes the knock
  // without an answer but keeps listening is one that answers no knock (an older
  // build): it runs. Throws as acquire().
  static Start acquireOrKnock(const std::filesystem::path& folder, const Waits& waits);

  // Unlinks the socket and lets the lock go.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Readable when another start knocked; -1 once listening stopped. Non-blocking,
  // closed on exec.
  int listenFd() const { return listenFd_; }
  // Takes the knocks waiting (at most a few at a time: more stay readable); each
  // knocker waits for answerRaised(). Returns how many were taken.
  int takeRequests();
  // Tells every knocker taken that the window was brought to the front, and lets them go.
  void answerRaised();
  // Takes the knocks waiting, runs `raise` (which brings the window to the front) and
  // then answers them. Once a quit was asked for, nothing is raised or answered:
  // listening stops and the knocks are closed unanswered, so that those starts wait for
  // this process to end. `quitAskedFor` is asked before the knocks are taken and again
  // before they are answered, since a quit asked for while the window came up is still
  // one that ends this instance. Returns whether the window was raised.
  bool answerKnocks(const std::function<bool()>& quitAskedFor, const std::function<void()>& raise);
  // Another start no longer reaches this instance: the socket goes, and a knocker still
  // waiting for an answer finds its connection closed. The lock stays until the object
  // goes, so that a start meanwhile waits for this process to end. Once the quit has
  // begun; later calls do nothing.
  void stopListening();

 private:
  SingleInstance(int lockFd, int listenFd, std::filesystem::path socketPath)
      : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {}

  int lockFd_;
  int listenFd_;
  std::filesystem::path socketPath_;
  std::vector<UniqueFd> knocks_;  // taken, waiting for their answer
};

}  // namespace murmurel
