#pragma once

// A null sink of a test's own on the private sound server (scripts/with-desktop), and a
// recorder that reports how loud what the sink plays is, 10 ms at a time. Sounds other
// tests play go to other sinks, so they cannot be taken for the test's own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testing/child_process.h"
#include "testing/tied_child.h"

namespace murmurel::testing {

inline constexpr int kSinkRate = 48000;
inline constexpr std::size_t kSinkChunkFrames = kSinkRate / 100;  // 10 ms
inline constexpr float kSinkSilence = 1e-4f;

inline std::optional<std::string> runSinkCommand(const std::vector<std::string>& command) {
  try {
    ChildProcess child(command);
    std::string output = child.readUntil();
    const int status = child.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// A null sink of this test's own on the private sound server, so that sounds other
// tests play cannot be taken for ours. Cue sounds go to it through PULSE_SINK.
class PrivateSink {
 public:
  PrivateSink() : name_("murmurel_cue_test_" + std::to_string(::getpid())) {
    const auto index = runSinkCommand({"pactl", "load-module", "module-null-sink", "sink_name=" + name_});
    if (index && !index->empty()) module_ = std::stoi(*index);
  }
  ~PrivateSink() {
    if (module_ >= 0) runSinkCommand({"pactl", "unload-module", std::to_string(module_)});
  }
  bool ok() const { return module_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int module_ = -1;
};

// Reads what the sink plays, 10 ms at a time, as it is played. A separate recorder
// process (parec) listens, so this process talks to the sound server only through
// the player under test.
class SinkMonitor {
 public:
  explicit SinkMonitor(const std::string& sink) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    std::vector<std::string> arguments = {"parec",          "--device=" + sink + ".monitor", "--raw",
                                          "--format=float32le", "--rate=" + std::to_string(kSinkRate), "--channels=1",
                                          "--latency-msec=10"};
    try {
      pid_ = spawnTiedChild({arguments, {TiedChildDescriptor::from(output[1], STDOUT_FILENO)}});
    } catch (const std::system_error&) {
      ::close(output[0]);
      ::close(output[1]);
      pid_ = -1;
      failure_ = "parec could not be started (scripts/bootstrap installs pulseaudio-utils)";
      return;
    }
    ::close(output[1]);
    samples_ = output[0];
  }
  ~SinkMonitor() {
    if (samples_ >= 0) ::close(samples_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  const std::string& failure() const { return failure_; }

  // The loudest sample of the next 10 ms; -1 when the recorder ended.
  float nextPeak() {
    std::array<float, kSinkChunkFrames> samples{};
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t have = 0;
    while (have < sizeof samples) {
      const ssize_t n = ::read(samples_, bytes + have, sizeof samples - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      have += static_cast<std::size_t>(n);
    }
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
  }

  // Reads until a chunk louder than silence, within `chunks`; false if none came.
  bool waitForSound(int chunks) {
    for (int i = 0; i < chunks; ++i) {
      const float peak = nextPeak();
      if (peak < 0) return false;
      if (peak > kSinkSilence) return true;
    }
    return false;
  }

  // Reads until `quietChunks` silent chunks in a row, within `chunks`.
  bool waitForSilence(int quietChunks, int chunks) {
    int quiet = 0;
    for (int i = 0; i < chunks; ++i) {
      const float peak = nextPeak();
      if (peak < 0) return false;
      quiet = peak <= kSinkSilence ? quiet + 1 : 0;
      if (quiet >= quietChunks) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int samples_ = -1;
  std::string failure_;
};

}  // namespace murmurel::testing
