#pragma once

// A PulseAudio server of the test's own: started in a private runtime folder with only
// the modules the tests need (the native protocol on a private socket, a null sink and
// a FIFO-fed 48 kHz source as the default source), stopped by its process id. Sources
// are fed by writing float samples into their FIFO; the server is driven with pactl.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/temp_home.h"

namespace murmurel::testing {

class PulseTestServer {
 public:
  struct PipeSource {
    std::string name;
    std::filesystem::path fifo;
    std::uint32_t module = 0;
    std::uint32_t rate = 0;
  };

  // Why no server can be started here, or nullopt when one can.
  static std::optional<std::string> unavailableReason();

  PulseTestServer();  // started and ready
  ~PulseTestServer();
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // "unix:<socket>", for clients.
  std::string address() const;
  pid_t pid() const { return pid_; }
  // The source the server starts with: "murmurel_test_source", 48 kHz, the default.
  const PipeSource& defaultSource() const { return defaultSource_; }

  // SIGKILL, as a crash would; start() brings it back on the same socket.
  void kill();
  void start();

  PipeSource addPipeSource(const std::string& name, std::uint32_t rate);
  void unloadModule(std::uint32_t module);
  void setDefaultSource(const std::string& name);

  // Writes the samples (float32, little-endian) into the source's FIFO; throws when the
  // server takes none for several seconds.
  static void feed(const PipeSource& source, std::span<const float> samples);

 private:
  std::string pactl(const std::vector<std::string>& arguments);
  void stop();

  TempDir dir_;
  std::filesystem::path runtime_;
  pid_t pid_ = -1;
  PipeSource defaultSource_;
};

}  // namespace murmurel::testing
